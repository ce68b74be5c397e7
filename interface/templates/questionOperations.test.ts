import { describe, expect, it } from "vitest";
import type { DraftQuestion } from "./draftLedger";
import {
  answerQuestion, dismissQuestion, reopenQuestion, resolveQuestion, restoreLocation, unresolveQuestion, waiveLocation,
} from "./questionOperations";
import { followDecisions, type UndoneResolutions } from "./draftRefresh";

const place = (id: string, state: "open" | "addressed" | "waived" = "open") => ({ id, sectionId: "s2", anchor: { kind: "section" as const }, state });

function question(extra: Partial<DraftQuestion> = {}): DraftQuestion {
  return {
    id: "q1", ordinal: 1, sectionId: "s2", attemptId: "a", text: "Who owns it?", blocking: true, choices: [], label: "Owner",
    locations: [place("l1"), place("l2")], status: "open", answers: [], proposals: [], key: "owner", ...extra,
  };
}

const nothingPending = () => false;

describe("question operations", () => {
  it("records a trimmed answer, reopens addressed places, and refuses what does not apply", () => {
    const answered = answerQuestion(question({ locations: [place("l1", "addressed")] }), "  Dana  ", 5);
    expect(answered).toMatchObject({ status: "answered", answers: [{ revision: 1, text: "Dana", at: 5 }], locations: [{ state: "open" }] });
    expect(answerQuestion(answered, "Lee", 6).answers.map((answer) => answer.revision)).toEqual([1, 2]);
    const refused = [
      answerQuestion(answered, " ", 7),
      answerQuestion(answered, "x".repeat(20_001), 7),
      answerQuestion(resolveQuestion(answered, "manual", undefined, 7), "Lee", 8),
    ];
    expect(refused[0]).toBe(answered);
    expect(refused[1]).toBe(answered);
    expect(refused[2].answers).toHaveLength(1);
    const full = question({ answers: Array.from({ length: 256 }, (_, at) => ({ revision: at + 1, text: "a", at })) });
    expect(answerQuestion(full, "one more", 1)).toBe(full);
  });

  it("reopening takes back the dismissal only", () => {
    const resolved = resolveQuestion(dismissQuestion(question(), 3), "manual", " done by hand ", 4);
    expect(resolved).toMatchObject({ dismissedAt: 3, status: "resolved", resolution: { kind: "manual", note: "done by hand", at: 4 } });
    const reopened = reopenQuestion(resolved);
    expect(reopened.dismissedAt).toBeUndefined();
    expect(reopened.resolution).toMatchObject({ kind: "manual" });
  });

  it("cuts a long resolution note at whole code points", () => {
    const note = `${"x".repeat(19_999)}😀tail`;
    expect(resolveQuestion(question(), "manual", note, 1).resolution!.note).toBe(`${"x".repeat(19_999)}😀`);
  });

  it("undoes a resolution by hand, but not an applied one or a waiver of every place", () => {
    const pending = (id: string) => id === "c1";
    const withProposal = question({ answers: [{ revision: 1, text: "Dana", at: 1 }], proposals: [{ commentId: "c1", answerRevision: 1, locationId: "l1", update: 1 }] });
    expect(unresolveQuestion(resolveQuestion(withProposal, "manual", undefined, 2), pending).status).toBe("updatePending");
    expect(unresolveQuestion(resolveQuestion(withProposal, "manual", undefined, 2), nothingPending).status).toBe("answered");
    const applied = { ...withProposal, status: "resolved" as const, resolution: { kind: "applied" as const, at: 3 } };
    expect(unresolveQuestion(applied, pending)).toBe(applied);
    const waivedAll = waiveLocation(waiveLocation(question(), "l1", 1), "l2", 2);
    expect(waivedAll.resolution).toMatchObject({ kind: "waived" });
    expect(unresolveQuestion(waivedAll, nothingPending)).toBe(waivedAll);
  });

  it.each([
    ["one place waived, one addressed", [place("l1"), place("l2", "addressed")], "applied"],
    ["every place waived", [place("l1"), place("l2", "waived")], "waived"],
  ])("waiving the last open place resolves: %s", (_name, locations, kind) => {
    expect(waiveLocation(question({ locations }), "l1", 9)).toMatchObject({ status: "resolved", resolution: { kind, at: 9 } });
  });

  it("restoring a waived place reopens it; a waiver of every place is undone, a resolution by hand stays", () => {
    const waivedAll = waiveLocation(waiveLocation(question(), "l1", 1), "l2", 2);
    const restored = restoreLocation(waivedAll, "l1", nothingPending);
    expect(restored).toMatchObject({ status: "open", locations: [{ state: "open" }, { state: "waived" }] });
    expect(restored.resolution).toBeUndefined();
    const byHand = resolveQuestion(waiveLocation(question(), "l1", 1), "manual", undefined, 2);
    expect(restoreLocation(byHand, "l1", nothingPending)).toMatchObject({ status: "resolved", resolution: { kind: "manual" }, locations: [{ state: "open" }, { state: "open" }] });
    expect(restoreLocation(byHand, "l2", nothingPending)).toBe(byHand);
  });
});

describe("question states following review decisions", () => {
  const statuses = (table: Record<string, string>) => (commentId: string) => table[commentId];
  const answer = (revision: number) => ({ revision, text: `answer ${revision}`, at: revision });
  const change = (commentId: string, answerRevision: number, update: number) => ({ commentId, answerRevision, locationId: "l1", update });

  // Accepted at 10, then the acceptance undone at 20: the place reopens and the resolution goes.
  function undoneAfterAccepting(undone: UndoneResolutions) {
    const waiting = question({ locations: [place("l1"), place("l2", "waived")], answers: [answer(1)], proposals: [change("c1", 1, 1)], status: "updatePending" });
    const resolved = followDecisions(waiting, statuses({ c1: "accepted" }), 10, undone);
    expect(resolved).toMatchObject({ status: "resolved", resolution: { kind: "applied", at: 10 }, locations: [{ state: "addressed" }, { state: "waived" }] });
    const reopened = followDecisions(resolved, statuses({ c1: "proposed" }), 20, undone);
    expect(reopened).toMatchObject({ status: "updatePending", locations: [{ state: "open" }, { state: "waived" }] });
    expect(reopened.resolution).toBeUndefined();
    return { resolved, reopened };
  }

  it.each([
    ["the same change accepted again (a redo) restores the undone resolution", (q: DraftQuestion) => q, { c1: "accepted" }, false, 10],
    ["a later update of the same answer makes a new resolution",
      (q: DraftQuestion) => ({ ...q, proposals: [...q.proposals, change("c2", 1, 2)] }), { c1: "rejected", c2: "accepted" }, false, 30],
    ["a new answer's change makes a new resolution",
      (q: DraftQuestion) => ({ ...answerQuestion(q, "answer 2", 25), proposals: [...q.proposals, change("c3", 2, 1)] }), { c1: "proposed", c3: "accepted" }, false, 30],
    ["another document session makes a new resolution", (q: DraftQuestion) => q, { c1: "accepted" }, true, 30],
  ])("%s", (_name, then, table, otherSession, at) => {
    const undone: UndoneResolutions = new Map();
    const { resolved, reopened } = undoneAfterAccepting(undone);
    const closed = followDecisions(then(reopened), statuses(table), 30, otherSession ? new Map() : undone);
    expect(closed).toMatchObject({ status: "resolved", resolution: { kind: "applied", at }, locations: [{ state: "addressed" }, { state: "waived" }] });
    if (at === 10) expect(closed.resolution).toBe(resolved.resolution);
  });

  it("a resolution by hand taken back with Undo resolution does not come back when the changes are accepted", () => {
    const undone: UndoneResolutions = new Map();
    const waiting = question({ locations: [place("l1")], answers: [answer(1)], proposals: [change("c1", 1, 1)], status: "updatePending" });
    const byHand = resolveQuestion(waiting, "manual", "Wrote it", 5);
    expect(followDecisions(byHand, statuses({ c1: "accepted" }), 6, undone)).toBe(byHand);
    const taken = unresolveQuestion(byHand, () => false);
    expect(followDecisions(taken, statuses({ c1: "accepted" }), 7, undone)).toMatchObject({ status: "resolved", resolution: { kind: "applied", at: 7 } });
  });
});
