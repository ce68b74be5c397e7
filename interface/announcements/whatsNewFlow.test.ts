import { describe, expect, it } from "vitest";
import { WhatsNewFlow, whatsNewUnseen, type Announcement, type AnnouncementsReply, type MarkStatus } from "./whatsNewFlow";

const MINUTE = 60_000;

function item(id: string, change: Partial<Announcement> = {}): Announcement {
  return {
    id, kind: "serverFeature", appVersion: null, revision: 1, publishedAt: "2026-03-01T10:00:00Z", title: `Title ${id}`,
    summary: "Summary", howToTry: [], learnMoreUrl: null, seenAt: null, dismissedAt: null, autoPresent: true, ...change,
  };
}

function reply(change: Partial<AnnouncementsReply> = {}): AnnouncementsReply {
  return { account: "7", source: "network", items: [item("a"), item("b")], fetchedAt: 1000, failure: null, ...change };
}

/** A flow on a hand-driven clock and timers, with a host that answers from a queue. */
function harness() {
  let now = Date.UTC(2026, 2, 1);
  const timers: { at: number; run: () => void; cancelled: boolean }[] = [];
  const answers: (AnnouncementsReply | Error)[] = [];
  const marks: { account: string; ids: string[]; status: MarkStatus }[] = [];
  let fetches = 0;
  const flow = new WhatsNewFlow({
    now: () => now,
    setTimer: (ms, run) => {
      const timer = { at: now + ms, run, cancelled: false };
      timers.push(timer);
      return () => (timer.cancelled = true);
    },
    transport: {
      fetch: async () => {
        fetches++;
        const next = answers.shift() ?? reply();
        if (next instanceof Error) throw next;
        return structuredClone(next);
      },
      mark: async (account, ids, status) => {
        marks.push({ account, ids, status });
        return null;
      },
    },
  });
  const advance = (ms: number) => {
    now += ms;
    for (const timer of timers.filter((t) => !t.cancelled && t.at <= now)) {
      timer.cancelled = true;
      timer.run();
    }
  };
  return { flow, answers, marks, advance, fetches: () => fetches, state: () => flow.getSnapshot() };
}

describe("WhatsNewFlow", () => {
  it("presents auto items once per run and dismisses them on close", async () => {
    const h = harness();
    await h.flow.refresh();
    expect(h.flow.pending().map((i) => i.id)).toEqual(["a", "b"]);
    expect(whatsNewUnseen(h.state())).toBe(true);
    h.flow.present();
    expect(h.state().open).toEqual({ mode: "auto", account: "7", ids: ["a", "b"] });
    h.flow.close();
    expect(h.marks).toEqual([{ account: "7", ids: ["a", "b"], status: "dismissed" }]);
    expect(whatsNewUnseen(h.state())).toBe(false);
    // The next answer still says autoPresent: nothing is presented again, and the local marks stay laid over.
    await h.flow.refresh();
    expect(h.flow.pending()).toEqual([]);
    expect(h.state().items[0]!.dismissedAt).not.toBeNull();
    expect(h.state().items[0]!.autoPresent).toBe(false);
  });

  it("sends seen marks 1.5 s after they are reported, and only dismissals when closed sooner", async () => {
    const h = harness();
    h.answers.push(reply({ items: [item("a"), item("b"), item("c"), item("d", { seenAt: "2026-01-01T00:00:00Z" })] }));
    await h.flow.refresh();
    h.flow.openManual();
    h.flow.seen(["a", "b", "c", "d", "unknown"]);
    h.advance(1000);
    h.flow.close();
    // Everything seen in this opening is dismissed, "d" too; no seen call goes.
    expect(h.marks).toEqual([{ account: "7", ids: ["a", "b", "c", "d"], status: "dismissed" }]);

    const later = harness();
    await later.flow.refresh();
    later.flow.openManual();
    later.flow.seen(["a"]);
    later.flow.seen(["b"]);
    expect(later.marks).toEqual([]);
    later.advance(1500);
    expect(later.marks).toEqual([{ account: "7", ids: ["a", "b"], status: "seen" }]);
    later.flow.close();
    expect(later.marks[1]).toEqual({ account: "7", ids: ["a", "b"], status: "dismissed" });
    // The seen mark was local before the host's answer carried it.
    expect(later.state().items[0]!.seenAt).toMatch(/^2026-03-01T00:00:0\d\.\d{3}Z$/);
  });

  it("backs off after failures and waits 30 min on focus, 3 h on the timer otherwise", async () => {
    const h = harness();
    expect(h.flow.refreshDue("timer")).toBe(true);
    for (let i = 0; i < 3; i++) {
      h.answers.push(new Error("down"));
      await h.flow.refresh();
    }
    h.advance(20 * MINUTE - 1);
    expect(h.flow.refreshDue("timer")).toBe(false);
    h.advance(1);
    expect(h.flow.refreshDue("timer")).toBe(true);
    for (let i = 0; i < 2; i++) {
      h.answers.push(reply({ source: "cache", failure: "http" }));
      await h.flow.refresh();
    }
    h.advance(59 * MINUTE);
    expect(h.flow.refreshDue("focus")).toBe(false);
    h.advance(MINUTE);
    expect(h.flow.refreshDue("focus")).toBe(true);
    await h.flow.refresh();
    h.advance(30 * MINUTE);
    expect([h.flow.refreshDue("focus"), h.flow.refreshDue("timer")]).toEqual([true, false]);
    h.advance(150 * MINUTE);
    expect(h.flow.refreshDue("timer")).toBe(true);
  });

  it("shares a running fetch and runs once more when asked again", async () => {
    const h = harness();
    const first = h.flow.refresh();
    expect(h.flow.refresh()).toBe(first);
    expect(h.flow.refreshDue("timer")).toBe(false);
    void h.flow.refresh(true);
    await first;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(h.fetches()).toBe(2);
    expect(h.state().loading).toBe(false);
  });

  it("resets for another account and keeps the list through an answer without identity", async () => {
    const h = harness();
    await h.flow.refresh();
    h.flow.present();
    h.flow.close();
    h.answers.push(reply({ account: null, source: "unavailable", items: [], failure: "timeout" }));
    await h.flow.refresh();
    expect(h.state()).toMatchObject({ account: "7", source: "network", failure: "timeout" });
    expect(h.state().items).toHaveLength(2);

    // Signed out: the flow starts over, and the next account's items may be presented again.
    h.answers.push(reply({ account: null, source: "signedOut", items: [], fetchedAt: null }));
    h.flow.accountObserved(null);
    await Promise.resolve();
    await h.flow.refresh();
    expect(h.state()).toMatchObject({ account: null, source: "signedOut", items: [] });
    h.answers.push(reply({ account: "8" }));
    h.flow.accountObserved("bo@example.com");
    await h.flow.refresh();
    expect(h.state().account).toBe("8");
    expect(h.flow.pending().map((i) => i.id)).toEqual(["a", "b"]);

    // A slow answer of the old account is dropped once the account changed.
    let release!: (value: AnnouncementsReply) => void;
    const slow = new WhatsNewFlow({
      now: () => 0,
      setTimer: () => () => {},
      transport: {
        fetch: () => new Promise((resolve) => (release = resolve)),
        mark: async () => null,
      },
    });
    void slow.refresh();
    const stale = release;
    slow.accountChanged();
    stale(reply({ account: "1" }));
    release(reply({ account: "2" }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(slow.getSnapshot().account).toBe("2");
  });

  it("opens the manual dialog over an auto one and fetches when the list is not fresh", async () => {
    const h = harness();
    h.answers.push(reply({ source: "cache", failure: "http" }));
    await h.flow.refresh();
    expect(h.flow.pending()).toEqual([]); // only a network list presents itself
    h.flow.openManual();
    expect(h.state().open).toEqual({ mode: "manual", account: "7", ids: null });
    expect(h.fetches()).toBe(2);
    expect(h.flow.openItems().map((i) => i.id)).toEqual(["a", "b"]);
  });
});
