import type { Node as PmNode } from "@tiptap/pm/model";
import { anchorFromHint } from "../editor/questionMarkers";
import { newQuestion, type DraftQuestion, type LocationAnchor, type QuestionLocation, type ReplyQuestion } from "./draftLedger";

// The questions a revision of one section asks, put into a published draft's
// record: a fact already asked about gains a place in this section, a new fact
// becomes a new question, anchored where the reply's hint points.

export const QUESTIONS_PER_RECORD = 1_024;
export const LOCATIONS_PER_QUESTION = 64;

export interface RevisionQuestionContext {
  sectionId: string;
  attemptId: string;
  /** The document as it is now, for anchoring hints in the section's body. */
  doc: PmNode;
  answeredQuestionId: string;
  /** Keys the revision prompt gave open questions (their ids), mapped back to those questions. */
  keyAliases: ReadonlyMap<string, string>;
}

export interface RevisionQuestionsResult {
  questions: DraftQuestion[];
  nextOrdinal: number;
  added: number;
  reasked: boolean;
}

const live = (question: DraftQuestion) => question.resolution === undefined && question.supersededBy === undefined;

function anchorOf(doc: PmNode, sectionId: string, reply: ReplyQuestion): LocationAnchor {
  return reply.anchorHint ? anchorFromHint(doc, sectionId, reply.anchorHint) : { kind: "section" };
}

export function mergeRevisionQuestions(
  record: { questions: readonly DraftQuestion[]; nextOrdinal: number },
  asked: readonly ReplyQuestion[],
  context: RevisionQuestionContext,
  newId: () => string,
): RevisionQuestionsResult {
  const questions = record.questions.slice();
  let nextOrdinal = record.nextOrdinal;
  let added = 0;
  let reasked = false;
  const seenKeys = new Set<string>();
  const { sectionId, doc } = context;
  for (const reply of asked) {
    if (seenKeys.has(reply.key)) continue;
    seenKeys.add(reply.key);
    const alias = context.keyAliases.get(reply.key);
    let at = alias === undefined ? -1 : questions.findIndex((question) => question.id === alias && live(question));
    if (at < 0) at = questions.findIndex((question) => live(question) && question.key === reply.key);
    if (at >= 0 && questions[at].locations.length >= LOCATIONS_PER_QUESTION) at = -1;
    if (at >= 0) {
      const target = questions[at];
      if (target.id === context.answeredQuestionId) reasked = true;
      if (target.locations.some((location) => location.sectionId === sectionId && location.state !== "addressed")) continue;
      const location: QuestionLocation = { id: newId(), sectionId, anchor: anchorOf(doc, sectionId, reply), state: "open" };
      questions[at] = { ...target, locations: [...target.locations, location] };
      added += 1;
      continue;
    }
    if (questions.length >= QUESTIONS_PER_RECORD) break;
    const id = newId();
    const location: QuestionLocation = { id: newId(), sectionId, anchor: anchorOf(doc, sectionId, reply), state: "open" };
    questions.push(newQuestion(reply, { id, ordinal: nextOrdinal, sectionId, attemptId: context.attemptId }, location));
    nextOrdinal += 1;
    added += 1;
  }
  return { questions, nextOrdinal, added, reasked };
}
