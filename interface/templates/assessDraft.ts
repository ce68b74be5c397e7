import type { Node as PmNode } from "@tiptap/pm/model";
import { templateSection } from "../editor/directives";
import type { TemplateRecord } from "../formats/templateRecord";
import type { DraftQuestion, DraftSection } from "./draftLedger";

// What a drafted document still lacks before it is exported as plain text:
// the gaps a reader of the file would not see.

/** Something the export check can show: a question card, a question's place, a section's heading or an edit's card. */
export interface DraftItem {
  kind: "question" | "location" | "section" | "edit";
  id: string;
  label: string;
  /** The question a place belongs to. */
  questionId?: string;
}

export interface DraftAssessment {
  staging: boolean;
  openQuestions: DraftItem[];
  dismissedQuestions: DraftItem[];
  unappliedAnswers: DraftItem[];
  lostLocations: DraftItem[];
  ungeneratedSections: DraftItem[];
  pendingEdits: DraftItem[];
  complete: boolean;
  /** The session's mutation count the assessment was taken at. */
  revision: number;
}

export const DRAFT_GROUPS = ["openQuestions", "dismissedQuestions", "unappliedAnswers", "lostLocations", "ungeneratedSections", "pendingEdits"] as const;

const questionLabel = (question: DraftQuestion) => (question.label.trim() !== "" ? `Question ${question.ordinal}: ${question.label}` : "A question");

/** Open in the count's sense: unresolved, less superseded questions with no open place left. */
const isOpen = (question: DraftQuestion) =>
  question.resolution === undefined && question.status !== "resolved" &&
  !(question.supersededBy !== undefined && !question.locations.some((location) => location.state === "open"));

/** Null for a document that was not drafted from a template. */
export function assessDraft(
  record: TemplateRecord | null,
  doc: PmNode,
  comments: readonly { id: string; status: string; archivedAt?: number; instruction?: string; spanTextAsSent?: string }[],
  revision: number,
): DraftAssessment | null {
  if (record?.kind !== "generated") return null;
  const staging = record.phase !== "published";
  const questions = (Array.isArray(record.questions) ? record.questions : []) as unknown as DraftQuestion[];
  const contract = (record as { pinned?: { contract?: { sections: { id: string; titleText: string; task: boolean }[] } } }).pinned?.contract;
  const sections = contract?.sections ?? [];
  const titleOf = (id: string) => sections.find((section) => section.id === id)?.titleText.trim() || "A section";
  const item = (question: DraftQuestion): DraftItem => ({ kind: "question", id: question.id, label: questionLabel(question) });

  const open = questions.filter(isOpen);
  const openQuestions = open.filter((question) => question.dismissedAt === undefined && question.answers.length === 0).map(item);
  const dismissedQuestions = open.filter((question) => question.dismissedAt !== undefined).map(item);
  const unappliedAnswers = open.filter((question) => question.dismissedAt === undefined && question.answers.length > 0).map(item);
  const lostLocations = open.flatMap((question) =>
    question.locations
      .filter((location) => location.state === "open" && templateSection(doc, location.sectionId) === null)
      .map((location) => ({ kind: "location" as const, id: location.id, questionId: question.id, label: questionLabel(question) })),
  );
  const entries = new Map(((Array.isArray(record.sections) ? record.sections : []) as unknown as DraftSection[]).map((entry) => [entry.sectionId, entry]));
  const ungeneratedSections = staging
    ? []
    : sections
        .filter((section) => section.task && !["generated", "stale"].includes(entries.get(section.id)?.state ?? "") && entries.get(section.id)?.keptOut === undefined)
        .map((section) => ({ kind: "section" as const, id: section.id, label: titleOf(section.id) }));
  const pendingEdits = comments
    .filter((comment) => comment.archivedAt === undefined && comment.status === "proposed")
    .map((comment) => ({ kind: "edit" as const, id: comment.id, label: (comment.instruction ?? comment.spanTextAsSent ?? "").trim() || "An edit" }));

  const assessment = { staging, openQuestions, dismissedQuestions, unappliedAnswers, lostLocations, ungeneratedSections, pendingEdits, complete: false, revision };
  assessment.complete = !staging && DRAFT_GROUPS.every((group) => assessment[group].length === 0);
  return assessment;
}
