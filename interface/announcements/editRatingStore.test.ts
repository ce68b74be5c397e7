import { describe, expect, it, vi } from "vitest";
import type { ReviewComment } from "../changes/records";
import { PrivacyLeakError } from "../privacy/masking/privacyErrors";
import { PrivacyVault } from "../privacy/masking/privacyVault";
import { tableDetector } from "../privacy/screening/testDetector";
import { EditRatingStore, PRIVACY_CONTEXT_REFUSED, type RatingPrivacyGate } from "./editRatingStore";
import { ratingPrivacyGate } from "./privacyScreens";
import { accountKeyOf, type EditRatingInput } from "./editRatings";

const P1 = "11111111-1111-4111-8111-111111111111";
const P2 = "22222222-2222-4222-8222-222222222222";
const G1 = "33333333-3333-4333-8333-333333333333";
const G2 = "44444444-4444-4444-8444-444444444444";
const NOW = Date.parse("2026-12-16T10:00:00Z");

function comment(proposalId: string, generationId: string, extra: Partial<ReviewComment> = {}, receipt: Record<string, string> = { receipt: "r-1", receiptExpiresAt: "2026-12-17T10:00:00Z" }): ReviewComment {
  return {
    id: `c-${proposalId.slice(0, 4)}`,
    mode: "edit",
    status: "proposed",
    liveProposalId: proposalId,
    spanTextAsSent: "The old sentence.",
    messages: [
      { role: "user", text: "Tighten this.", ts: 1 },
      { role: "agent", kind: "proposal", text: "The new sentence.", rendered: "The new sentence.", ts: 2, proposalId, generation: { id: generationId, ...receipt } },
    ],
    ...extra,
  };
}

function row(input: EditRatingInput, revision: number, previous?: { score: number; outcome: string }) {
  return {
    proposal_id: input.proposal_id, generation_id: input.generation_id, proposal_revision: input.proposal_revision, revision,
    score: input.score ?? previous?.score ?? 0, outcome: input.outcome ?? previous?.outcome ?? "pending", has_feedback: typeof input.feedback === "string",
    attachments: input.attachment_consent,
  };
}

function setup({ gate = null as RatingPrivacyGate | null, storage = new Map<string, string>(), privacyGate = () => gate } = {}) {
  const sent: { input: EditRatingInput; account: string; answer(value: unknown): void; fail(error: unknown): void }[] = [];
  const signals: [string, Record<string, string>][] = [];
  let ids = 0;
  const store = new EditRatingStore({
    submit: (input, account) => new Promise((answer, fail) => sent.push({ input, account, answer, fail })),
    getAccount: async () => ({ email: "ada@example.com" }),
    storage: { getItem: (key) => storage.get(key) ?? null, setItem: (key, value) => void storage.set(key, value) },
    privacyGate,
    signal: (type, payload) => void signals.push([type, payload]),
    now: () => NOW,
    randomId: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}`,
  });
  store.observe({ email: "ada@example.com" });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  /** Answers the oldest open send as saved at the next revision. */
  let revision = 0;
  const save = async (previous?: { score: number; outcome: string }) => {
    const next = sent.find((s) => !(s as { done?: boolean }).done)!;
    (next as { done?: boolean }).done = true;
    next.answer({ status: "saved", rating: row(next.input, ++revision, previous) });
    await settle();
  };
  return { store, sent, signals, storage, save, settle };
}

describe("the edit rating store", () => {
  it("sends a first score with the outcome and receipt, then an accept as an outcome update on the saved revision", async () => {
    const t = setup();
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 4);
    expect(t.sent.map((s) => s.input)).toEqual([
      expect.objectContaining({ score: 4, outcome: "pending", generation_receipt: "r-1", base_revision: 0, proposal_revision: 1 }),
    ]);
    expect(t.sent[0]!.account).toBe(accountKeyOf("ada@example.com"));
    expect(t.store.view(c)).toMatchObject({ status: "saving" });
    await t.save();
    expect(t.store.view(c)).toMatchObject({ status: "saved", score: 4 });

    // The same score again sends nothing and stays saved.
    t.store.rate(c, 4);
    expect(t.sent).toHaveLength(1);
    expect(t.store.view(c)!.status).toBe("saved");

    t.store.setInputs([{ ...c, status: "accepted" }], "doc-1");
    expect(t.sent[1]!.input).toEqual(expect.objectContaining({ outcome: "accepted", update_kind: "outcome", base_revision: 1 }));
    expect(t.sent[1]!.input).not.toHaveProperty("generation_receipt");
    expect(t.sent[1]!.input).not.toHaveProperty("score");
  });

  it("holds a second quick score until the first settles and sends it on the new revision", async () => {
    const t = setup();
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 2);
    t.store.rate(c, 5);
    expect(t.sent).toHaveLength(1);
    expect(t.store.view(c)!.score).toBe(5);
    await t.save();
    expect(t.sent[1]!.input).toEqual(expect.objectContaining({ score: 5, base_revision: 1 }));
  });

  it("blocks a proposal without a usable receipt, and after a limit answer every unsaved proposal shows the limit", async () => {
    const t = setup();
    const expired = comment(P2, G2, {}, { receipt: "r-2", receiptExpiresAt: "2026-12-15T10:00:00Z" });
    const c = comment(P1, G1);
    t.store.setInputs([c, expired], "doc-1");
    expect(t.store.view(expired)).toMatchObject({ status: "blocked", message: "This edit's rating receipt is unavailable or expired. Generate a new edit to rate it." });
    t.store.rate(expired, 3);
    expect(t.sent).toHaveLength(0);

    t.store.rate(c, 3);
    t.sent[0]!.answer({ status: "limitReached", resets_at: "2026-12-17T00:00:00Z" });
    await t.settle();
    expect(t.store.view(c)).toMatchObject({ status: "limited", message: "You've rated the most edits allowed today.", reopensAt: "2026-12-17T00:00:00.000Z" });
    const fresh = comment("55555555-5555-4555-8555-555555555555", G2);
    t.store.setInputs([c, expired, fresh], "doc-1");
    expect(t.store.view(fresh)!.status).toBe("limited");
  });

  it("puts a note back in the box after a connection failure and resends a text-free send with the same id", async () => {
    const t = setup();
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 4);
    await t.save();
    t.store.sendFeedback(c, "Much clearer", { rewritten_sentence: true });
    expect(t.sent[1]!.input).toEqual(
      expect.objectContaining({ feedback: "Much clearer", attachments: { rewritten_sentence: "The new sentence." }, attachment_consent: { original_sentence: false, rewritten_sentence: true, conversation: false } }),
    );
    const key = t.store.view(c)!.key;
    t.sent[1]!.fail({ code: "io", message: "offline" });
    await t.settle();
    expect(t.store.view(c)!.message).toContain("Your note may not have been sent. It's back in the box: send it again, or remove it.");
    expect(t.store.noteDraft(P1)).toBe("Much clearer");
    expect(t.store.view(c)!.key).not.toBe(key);

    const u = setup();
    u.store.setInputs([c], "doc-1");
    u.store.rate(c, 2);
    u.sent[0]!.fail({ code: "io", message: "offline" });
    await u.settle();
    expect(u.store.view(c)).toMatchObject({ status: "failed", message: "Not saved. Check your connection and retry.", canRetry: true });
    u.store.retry(c);
    expect(u.sent[1]!.input.submission_id).toBe(u.sent[0]!.input.submission_id);
  });

  it.each([
    ["forbidden", "Ratings aren't enabled for this account."],
    ["unauthorized", "Sign in again to save ratings."],
    ["rateLimited", "Too many ratings at once. Retry in a minute."],
  ])("shows the %s answer as %j", async (code, message) => {
    const t = setup();
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 1);
    t.sent[0]!.fail({ code, message: "x" });
    await t.settle();
    expect(t.store.view(c)!.message).toBe(message);
  });

  it("with privacy mode on refuses context, keeps the note as a draft, and masks a note sent alone", async () => {
    const masked: string[] = [];
    const gate: RatingPrivacyGate = { mask: async (text) => (masked.push(text), text.replace("Acme", "[ORG]")), guard: () => undefined };
    const t = setup({ gate });
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 4);
    await t.save();
    t.store.sendFeedback(c, "Acme liked it", { original_sentence: true });
    expect(t.sent).toHaveLength(1);
    expect(t.store.view(c)).toMatchObject({ status: "failed", message: PRIVACY_CONTEXT_REFUSED });
    expect(t.store.noteDraft(P1)).toBe("Acme liked it");
    expect(t.signals).toEqual([["Privacy.blocked", { path: "rating", reason: "attachments" }]]);

    t.store.sendNote(c, "Acme liked it");
    await t.settle();
    await t.settle();
    expect(t.sent[1]!.input.feedback).toBe("[ORG] liked it");

    // A guard that refuses stops the send with the privacy error's message.
    const refusing = setup({ gate: { mask: async (text) => text, guard: () => { throw new PrivacyLeakError(); } } });
    refusing.store.setInputs([c], "doc-1");
    refusing.store.rate(c, 3);
    await refusing.save();
    refusing.store.sendNote(c, "fine");
    await refusing.settle();
    await refusing.settle();
    expect(refusing.sent).toHaveLength(1);
    expect(refusing.store.view(c)!.status).toBe("failed");
    expect(refusing.signals.at(-1)).toEqual(["Privacy.blocked", { path: "rating", reason: "leak" }]);
  });

  it("screens a note with the open document's masker while privacy mode is on, and not once it is off", async () => {
    let policy = true;
    const detector = tableDetector({ "Ada Lovelace": "PERSON" });
    const mode = { policy: () => policy, detector: () => detector, getState: () => ({ kind: "ready" as const, loadMs: 1 }) };
    const session = { privacyVault: new PrivacyVault(), read: () => ({ privacyTerms: [{ value: "Quill" }] }) };
    const t = setup({ privacyGate: ratingPrivacyGate(session, mode) });
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 4);
    await t.save();
    t.store.sendNote(c, "Ada Lovelace liked Quill");
    await vi.waitFor(() => expect(t.sent).toHaveLength(2));
    expect(t.sent[1]!.input.feedback).toMatch(/^<PII type="PERSON" id="\d+"\/> liked <PII type="MANUAL" id="\d+"\/>$/);
    await t.save({ score: 4, outcome: "pending" });

    policy = false;
    t.store.sendNote(c, "Ada Lovelace again");
    await vi.waitFor(() => expect(t.sent).toHaveLength(3));
    expect(t.sent[2]!.input.feedback).toBe("Ada Lovelace again");
  });

  it("keeps confirmed ratings per account across a restart, and an account switch drops late answers", async () => {
    const storage = new Map<string, string>();
    const t = setup({ storage });
    const c = comment(P1, G1);
    t.store.setInputs([c], "doc-1");
    t.store.rate(c, 5);
    await t.save();
    const again = setup({ storage });
    again.store.setInputs([c], "doc-1");
    expect(again.store.view(c)).toMatchObject({ status: "saved", score: 5 });

    again.store.rate(c, 2);
    again.store.observe({ email: "bob@example.com" });
    await again.save({ score: 5, outcome: "pending" });
    // Bob has no rating of this edit, and Ada's late answer changed nothing for him.
    expect(again.store.view(c)).toMatchObject({ status: "idle", score: null });
    expect(storage.has(`korvel.editRatings.${accountKeyOf("bob@example.com")}`)).toBe(false);
  });
});
