import { describe, expect, it } from "vitest";
import type { QuestionRecord } from "../session/templateController";
import { questionChip } from "./QuestionCard";

const base: QuestionRecord = {
  id: "q1", ordinal: 1, sectionId: "s1", text: "Who owns it?", label: "Owner", blocking: false, choices: [], status: "open",
  locations: [{ id: "l1", sectionId: "s1", state: "open", anchor: { kind: "section" } }], answers: [],
} as unknown as QuestionRecord;
const answered = { answers: [{ revision: 1, text: "Dana", at: 1 }] };

describe("a question card's chip and detail", () => {
  it.each([
    [{ supersededBy: "q2" }, 2, "Merged", "Merged into Question 2; answer it there."],
    [{ supersededBy: "q9" }, null, "Merged", "Merged into another question."],
    [{ ...answered, status: "resolved", resolution: { kind: "applied", at: 2 } }, null, "Resolved", "Resolved — the change from your answer was accepted."],
    [{ status: "resolved", resolution: { kind: "manual", at: 2, note: "Wrote it" } }, null, "Resolved", "Resolved by hand: Wrote it"],
    [{ status: "resolved", resolution: { kind: "manual", at: 2 } }, null, "Resolved", "Resolved by hand."],
    [{ status: "resolved", resolution: { kind: "waived", at: 2 } }, null, "Waived", "Waived — recorded as left out, not as a fact."],
    [{ ...answered, status: "updatePending" }, null, "Answered", "Answer received — change awaiting review."],
    [{ ...answered, status: "answered" }, null, "Answered", "Answer saved. The document does not use it until you choose Use answer and update."],
    [{ dismissedAt: 3 }, null, "Open", null],
  ])("%o", (change, survivor, chip, detail) => {
    expect(questionChip({ ...base, ...change } as QuestionRecord, survivor)).toEqual({ chip, detail });
  });
});
