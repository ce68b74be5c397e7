import { describe, expect, it } from "vitest";
import type { CommentMessage, ReviewComment } from "../changes/records";
import {
  accountKeyOf, buildRatingInput, cleanNote, freshEntry, mergeChange, nextSend, ratingTargetOf, ratingView, readStoredRatings, reopenTime,
  selectedContext, settleRating, shareableContext, shareableSentence, writeStoredRatings, type EditRatingRow, type RatingEntry, type RatingResult,
  type RatingTarget,
} from "./editRatings";

const P = "0f8fad5b-d9cb-469f-a165-70867728950e";
const G = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const G2 = "8c9e6679-7425-40de-944b-e07fc1f90ae7";
const S1 = "16fd2706-8baf-433b-82eb-8c7fada847da";

const proposal = (proposalId: string, change: Partial<CommentMessage> = {}): CommentMessage => ({
  role: "agent", text: "", ts: 0, kind: "proposal", proposalId, rendered: "The report is short.", generation: { id: G, receipt: "rcpt.v1", receiptExpiresAt: "2030-01-01T00:00:00Z" }, ...change,
});
const comment = (change: Partial<ReviewComment> = {}): ReviewComment => ({
  id: "c1", mode: "edit", status: "proposed", spanTextAsSent: "The report is long.",
  messages: [{ role: "user", text: "Shorter", ts: 0 }, proposal("11111111-1111-4111-8111-111111111111"), { role: "user", text: "Even shorter", ts: 0 }, proposal("22222222-2222-4222-8222-222222222222"), { role: "user", text: "Once more", ts: 0 }, proposal(P)],
  liveProposalId: P, ...change,
});
const target: RatingTarget = { proposalId: P, generationId: G, generationReceipt: "rcpt.v1", proposalRevision: 1, outcome: "pending" };
const row = (change: Partial<EditRatingRow> = {}): EditRatingRow => ({
  proposal_id: P, generation_id: G, proposal_revision: 1, revision: 1, score: 4, outcome: "pending", has_feedback: false, ...change,
});
const ids = () => {
  let n = 0;
  return () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`;
};
/** An entry with `change` sent and in flight. */
function sending(entry: RatingEntry, change: RatingEntry["queued"]): RatingEntry {
  return nextSend({ ...entry, queued: change }, ids()).entry;
}

describe("edit rating rules", () => {
  it("finds the rateable proposal of a comment", () => {
    expect(ratingTargetOf(comment())).toEqual({ proposalId: P, generationId: G, generationReceipt: "rcpt.v1", receiptExpiresAt: "2030-01-01T00:00:00Z", proposalRevision: 3, outcome: "pending" });
    expect(ratingTargetOf(comment({ status: "accepted" }))?.outcome).toBe("accepted");
    const none: Partial<ReviewComment>[] = [{ status: "working" }, { status: "stale" }, { liveProposalId: "p1" }, { liveProposalId: undefined }, { messages: [proposal(P, { generation: { id: "g" } })] }, { messages: [proposal(P, { generation: undefined })] }];
    for (const change of none) expect(ratingTargetOf(comment(change))).toBeNull();
    for (const receipt of ["", "has space", "x".repeat(4097), "caf\u00e9"]) {
      expect(ratingTargetOf(comment({ messages: [proposal(P, { generation: { id: G, receipt } })] }))?.generationReceipt).toBeUndefined();
    }
  });

  it("keys the account like the host", () => {
    expect(accountKeyOf("u1@example.com")).toMatch(/^[0-9a-f]{32}$/);
    expect(accountKeyOf("  U1@Example.COM\t")).toBe(accountKeyOf("u1@example.com"));
    expect(accountKeyOf("")).toBe("6c62272e07bb014262b821756295c58d"); // the offset basis
    expect(accountKeyOf("ÄDA@x")).not.toBe(accountKeyOf("äda@x")); // only A-Z fold
  });

  it("merges changes, sending attachments with one submission only", () => {
    const cases: [Parameters<typeof mergeChange>[0], Parameters<typeof mergeChange>[1], ReturnType<typeof mergeChange>][] = [
      [null, { score: 4 }, { score: 4 }],
      [{ score: 4, attachments: { rewritten_sentence: "x" } }, { score: 5 }, { score: 5 }],
      [{ outcome: "accepted", updateKind: "outcome" }, { outcome: "rejected", updateKind: "outcome" }, { outcome: "rejected", updateKind: "outcome" }],
      [{ outcome: "accepted", updateKind: "outcome" }, { score: 2 }, { outcome: "accepted", score: 2 }],
      [{ feedback: "a" }, { feedback: null }, { feedback: null }],
    ];
    for (const [queued, change, merged] of cases) expect(mergeChange(queued, change)).toEqual(merged);
  });

  it("sends the difference against the saved rating", () => {
    const saved = freshEntry(target, { revision: 2, score: 4, outcome: "pending", hasFeedback: false });
    const cases: [RatingEntry, RatingEntry["queued"], object | null, string][] = [
      [freshEntry(target, null), { score: 4 }, null, "idle"], // waits for an outcome
      [freshEntry(target, null), { score: 4, outcome: "pending" }, { baseRevision: 0, change: { score: 4, outcome: "pending" } }, "saving"],
      [saved, { score: 4 }, null, "saved"], // the score already saved
      [saved, { outcome: "accepted" }, { baseRevision: 2, change: { outcome: "accepted", updateKind: "outcome" } }, "saving"],
      [saved, { feedback: null }, null, "saved"], // no note to remove
      [{ ...saved, noteUncertain: true }, { feedback: null }, { baseRevision: 2, change: { feedback: null } }, "saving"],
      [saved, { score: 5, outcome: "accepted" }, { baseRevision: 2, change: { score: 5, outcome: "accepted" } }, "saving"],
    ];
    for (const [entry, queued, sent, status] of cases) {
      const next = nextSend({ ...entry, queued }, ids());
      expect(next.submission && { baseRevision: next.submission.baseRevision, change: next.submission.change }).toEqual(sent);
      expect(next.entry.status).toBe(status);
    }
    const busy = sending(freshEntry(target, null), { score: 3, outcome: "pending" });
    expect(nextSend({ ...busy, queued: { score: 5 } }, ids()).submission).toBeNull(); // one in flight at a time
  });

  it("builds the argument, with the receipt only for a new rating", () => {
    const fresh = freshEntry(target, null);
    const first = buildRatingInput(fresh, { submissionId: S1, baseRevision: 0, change: { score: 4, outcome: "pending", feedback: "Good", attachments: { rewritten_sentence: "The report is short.", conversation: [{ role: "user", content: "Shorter", extra: 1 } as never] } } });
    expect(first).toEqual({
      proposal_id: P, generation_id: G, generation_receipt: "rcpt.v1", proposal_revision: 1, base_revision: 0, submission_id: S1, score: 4, outcome: "pending", feedback: "Good",
      attachment_consent: { original_sentence: false, rewritten_sentence: true, conversation: true },
      attachments: { rewritten_sentence: "The report is short.", conversation: [{ role: "user", content: "Shorter" }] },
    });
    const update = buildRatingInput(fresh, { submissionId: S1, baseRevision: 1, change: { outcome: "accepted", updateKind: "outcome" } });
    expect(update).toEqual({ proposal_id: P, generation_id: G, proposal_revision: 1, base_revision: 1, submission_id: S1, outcome: "accepted", update_kind: "outcome", attachment_consent: { original_sentence: false, rewritten_sentence: false, conversation: false } });
  });

  it("reopens at the service's time, else the next midnight UTC", () => {
    const now = Date.UTC(2026, 2, 14, 18, 30);
    expect(reopenTime("2026-03-15T08:00:00+01:00", now)).toBe("2026-03-15T07:00:00.000Z");
    for (const unreadable of [1760000000, "soon", null]) expect(reopenTime(unreadable, now)).toBe("2026-03-15T00:00:00.000Z");
  });

  it("settles an entry by the host's answer", () => {
    const withNote = sending(freshEntry(target, null), { score: 4, outcome: "pending", feedback: "Good edit", attachments: { rewritten_sentence: "x" } });
    const textFree = sending(freshEntry(target, null), { score: 4, outcome: "pending" });
    const id = (entry: RatingEntry) => entry.inflight!.submissionId;
    const cases: [RatingEntry, RatingResult, Partial<RatingEntry>, string | undefined][] = [
      [textFree, { kind: "saved", row: row() }, { status: "saved", unsettled: null, queued: null }, undefined],
      [textFree, { kind: "saved", row: row({ generation_id: G2 }) }, { status: "failed", unsettled: textFree.inflight }, "Not saved. Check your connection and retry."],
      [withNote, { kind: "conflict", row: row({ revision: 5 }) }, { status: "conflict", returnedNote: "Good edit", queued: null }, "This rating changed since this app last saw it. Showing the saved rating; choose again to change it. Your note wasn't sent. It's back in the box to send again."],
      [withNote, { kind: "limited", reopensAt: "2026-03-15T00:00:00.000Z" }, { status: "limited", reopensAt: "2026-03-15T00:00:00.000Z" }, "You've rated the most edits allowed today. Your note wasn't sent; it's kept in the box until then."],
      [textFree, { kind: "refused", message: "The rating was refused: bad score" }, { status: "failed", retryable: false }, "The rating was refused: bad score"],
      [textFree, { kind: "error", code: "forbidden" }, { status: "blocked", blockedBy: "forbidden" }, "Ratings aren't enabled for this account."],
      [textFree, { kind: "error", code: "revisionConflict" }, { status: "conflict" }, "This rating changed somewhere else. Reopen the document to see it."],
      [withNote, { kind: "error", code: "parse" }, { status: "failed", retryable: false, queued: { score: 4, outcome: "pending" } }, "This rating couldn't be saved. Your note wasn't sent. It's back in the box to send again."],
      [withNote, { kind: "error", code: "timeout" }, { status: "failed", retryable: true, unsettled: null, queued: { score: 4, outcome: "pending" }, noteUncertain: true, attachmentsUncertain: true, returnedNote: "Good edit" },
        "Not saved. Check your connection and retry. Your note may not have been sent. It's back in the box: send it again, or remove it. Attachments may not have been sent. Select them again and press Send feedback to share them."],
      [textFree, { kind: "error", code: "rateLimited" }, { status: "failed", retryable: true, unsettled: textFree.inflight }, "Too many ratings at once. Retry in a minute."],
      [textFree, { kind: "error", code: "unauthorized" }, { status: "failed" }, "Sign in again to save ratings."],
    ];
    for (const [entry, result, expected, message] of cases) {
      const settled = settleRating(entry, id(entry), result);
      expect(settled).toMatchObject({ inflight: null, ...expected });
      expect(ratingView(settled).message).toBe(message);
    }
    // An answer for another submission changes nothing; a text-free resend keeps its id.
    expect(settleRating(textFree, S1, { kind: "saved", row: row() })).toBe(textFree);
    const failed = settleRating(textFree, id(textFree), { kind: "error", code: "http" });
    expect(nextSend(failed, ids()).submission).toBe(textFree.inflight);
  });

  it("shows the wanted score while it goes out, and what is saved afterwards", () => {
    expect(ratingView(null)).toEqual({ score: null, hasFeedback: false, status: "idle", canRetry: false, feedbackPending: false, noteUncertain: false, attachmentsUncertain: false });
    const saved = freshEntry(target, { revision: 1, score: 2, outcome: "pending", hasFeedback: true, attachments: { original_sentence: true, rewritten_sentence: false, conversation: false } });
    expect(ratingView(saved)).toMatchObject({ score: 2, hasFeedback: true, status: "saved", attachments: { original_sentence: true } });
    const going = sending(saved, { score: 5, feedback: null });
    expect(ratingView(going)).toMatchObject({ score: 5, hasFeedback: false, status: "saving", feedbackPending: false });
    expect(ratingView({ ...going, queued: { feedback: "New" } })).toMatchObject({ score: 5, hasFeedback: true, feedbackPending: true });
  });

  it("shares only single sentences and short conversations", () => {
    expect(cleanNote("  a\u0007b\tc\n ")).toBe("ab\tc");
    const sentences: [string, boolean][] = [["The report is short.", true], [" Padded sentence. ", true], ["Two sentences. Here.", false], ["A line\nbreak", false], ["   ", false], ["bell\u0007", false], ["x".repeat(4001), false]];
    for (const [text, usable] of sentences) expect(shareableSentence(text)).toBe(usable ? text : null);
    const context = shareableContext(comment())!;
    expect(context.original_sentence).toBe("The report is long.");
    expect(context.conversation).toEqual([
      { role: "user", content: "Even shorter" }, { role: "assistant", content: "The report is short." }, { role: "user", content: "Once more" }, { role: "assistant", content: "The report is short." },
    ]);
    const long = comment({ messages: [proposal("11111111-1111-4111-8111-111111111111"), ...Array.from({ length: 20 }, () => ({ role: "user" as const, text: "more", ts: 0 })), proposal(P)] });
    expect(shareableContext(long)!.conversation).toBeNull(); // 21 messages
    expect(selectedContext(comment(), { rewritten_sentence: true })).toEqual({ rewritten_sentence: "The report is short." });
    expect(() => selectedContext(long, { conversation: true })).toThrow("Selected rating context is unavailable.");
    expect(shareableContext(comment({ liveProposalId: "33333333-3333-4333-8333-333333333333" }))).toBeNull();
  });

  it("stores confirmed ratings, skipping what does not read, and keeps the last 500", () => {
    const good = { generationId: G, proposalRevision: 1, revision: 2, score: 4, outcome: "accepted", hasFeedback: false };
    const text = JSON.stringify({
      [P]: { ...good, noteUncertain: true, attachmentsUncertain: "yes", attachments: { original_sentence: true, conversation: 1 } },
      "not-a-uuid": good,
      "11111111-1111-4111-8111-111111111111": { ...good, score: 6 },
      "22222222-2222-4222-8222-222222222222": { ...good, revision: 0 },
      "33333333-3333-4333-8333-333333333333": { ...good, outcome: "kept" },
    });
    expect([...readStoredRatings(text)]).toEqual([[P, { ...good, noteUncertain: true, attachments: { original_sentence: true, rewritten_sentence: false, conversation: false } }]]);
    for (const bad of [null, "", "[1]", "7", "{"]) expect(readStoredRatings(bad).size).toBe(0);
    const many = Object.fromEntries(Array.from({ length: 501 }, (_, i) => [`00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, good]));
    const kept = Object.keys(JSON.parse(writeStoredRatings(readStoredRatings(JSON.stringify(many)))));
    expect(kept).toHaveLength(500);
    expect(kept[0]).toBe("00000000-0000-4000-8000-000000000001");
  });
});
