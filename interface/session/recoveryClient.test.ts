import { afterEach, expect, it } from "vitest";
import { createReviewController, type ReviewController } from "../review/reviewController";
import { RecoveryClient, type RecoveryPorts, type RecoveryRecord } from "./recoveryClient";

// The client alone, over ports that record what reaches the store and a clock
// the test turns by hand.

const made: ReviewController[] = [];
afterEach(() => {
  for (const controller of made.splice(0)) controller.destroy();
});

function setup({ failCheckpoints = false } = {}) {
  const review = createReviewController();
  made.push(review);
  const session = review.session;
  session.replaced(null, "Untitled");
  const timers: { run: () => void; ms: number; live: boolean }[] = [];
  const written: RecoveryRecord[] = [];
  const discarded: string[] = [];
  const ports: RecoveryPorts = {
    save: async () => false,
    checkpoint: async (record) => {
      if (failCheckpoints) throw { code: "io", message: "Disk full" };
      written.push(record);
    },
    discard: async (id) => void discarded.push(id),
    hold: async () => true,
    discardOnClose: async () => null,
    closeDiscarding: async () => null,
    signal: () => {},
    now: () => 1_000,
    setTimer: (run, ms) => {
      const timer = { run, ms, live: true };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => void ((timer as { live: boolean }).live = false),
  };
  const client = new RecoveryClient(session, ports);
  session.persistence = client;
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  /** Fires the first live timer and lets the flush finish. */
  const fire = async () => {
    const timer = timers.find((candidate) => candidate.live)!;
    timer.live = false;
    timer.run();
    for (let i = 0; i < 5; i++) await settle();
    return timer.ms;
  };
  const live = () => timers.filter((timer) => timer.live).map((timer) => timer.ms);
  return { review, session, client, written, discarded, fire, live, settle };
}

it("a failing checkpoint is retried after 2, 4, 8, 16, 32 and then every 60 s", async () => {
  const { review, session, fire, settle } = setup({ failCheckpoints: true });
  review.editor.commands.insertContent("words");
  await settle();
  expect(await fire()).toBe(2_000);
  expect(session.read().error).toBe("Recovery checkpoint failed: Disk full");
  const delays: number[] = [];
  for (let i = 0; i < 7; i++) delays.push(await fire());
  expect(delays).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]);
  // A new change starts over at 2 s.
  review.editor.commands.insertContent(" more");
  await settle();
  expect(await fire()).toBe(2_000);
});

it("drafts: a reply draft alone is kept, form settings alone are not; undoing to the saved state discards", async () => {
  const { review, session, written, discarded, live, fire, settle } = setup();
  session.setDraft("review-filing", "x");
  session.setDraft("composer-choices", "{}");
  await settle();
  expect(live()).toEqual([]);
  session.setDraft("reply:c1", "Not yet sent");
  await settle();
  expect(live()).toEqual([2_000, 10_000]);
  await fire();
  expect(written.map((record) => record.drafts)).toEqual([{ "review-filing": "x", "composer-choices": "{}", "reply:c1": "Not yet sent" }]);

  session.setDraft("reply:c1", "");
  review.editor.commands.insertContent("typed");
  await settle();
  await fire();
  expect(written).toHaveLength(2);
  review.editor.commands.undo();
  session.setDirty(false);
  await settle();
  await fire();
  expect(discarded).toEqual([session.read().id]);
  expect(session.read().recoveryRevision).toBe(-1);
});
