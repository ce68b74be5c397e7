import type { Editor } from "@tiptap/core";
import {
  questionMarkersKey, questionPositions, restoreQuestionLocations, setQuestionLocations, type QuestionAnchor, type QuestionLocation,
} from "../editor/questionMarkers";
import { commentSpans } from "../changes/reviewMarkQueries";
import { templateSection } from "../editor/directives";
import type { ReviewComment } from "../changes/records";
import { reviewItems, type ReviewFilter, type ReviewItem, type TemplateQuestion } from "./reviewItems";
import type { TemplateKind, TemplateRecord } from "../formats/templateRecord";

// What the review side needs of a drafted document's template record: its
// questions as review items, their markers in the document, and the user's
// dismiss, reopen and resolve. Drafting itself builds on this record later.

export type TemplateCheck = { ok: true } | { ok: false; findings: { message: string }[] };

/** A question the drafting agent put to the user, as the template record keeps it. */
export interface QuestionRecord extends TemplateQuestion {
  sectionId: string;
  text: string;
  label: string;
  reason?: string;
  blocking: boolean;
  choices: string[];
  status: "open" | "answered" | "updatePending" | "resolved";
  locations: { id: string; sectionId: string; state: "open" | "addressed" | "waived"; anchor: Record<string, unknown> }[];
  answers: { revision: number; text: string; at: number }[];
  resolution?: { kind: "applied" | "manual" | "waived"; at: number; note?: string };
}

export interface TemplateController {
  /** The template check of accepting a comment of a template being authored. */
  checkAcceptTemplate(commentId: string): TemplateCheck;
  /** Brings a drafted document's questions up to date after an accept. */
  afterAccept(commentId: string): void;
  /** The kind of the session's template record; null for a plain document. */
  kind(): TemplateKind | null;
  /** The drafted document's questions, archived ones included; none for other documents. */
  questions(): readonly QuestionRecord[];
  /** The review list: questions and listed comments by their place in the document. */
  reviewItems(filter?: ReviewFilter): ReviewItem[];
  /** The location a selected question shows: its first open placed location, else its first; null without one. */
  selectQuestion(questionId: string): string | null;
  /** Brings the location's marker into view; false when it is not placed in the document. */
  showLocation(locationId: string): boolean;
  dismissQuestion(questionId: string): void;
  reopenQuestion(questionId: string): void;
  resolveQuestion(questionId: string): void;
  /** Open questions: unresolved, dismissed ones included, less superseded ones with no open place left. */
  unresolvedCount(): number;
}

/** What the template controller reads and changes of the document session. */
export interface TemplateSession {
  read(): { readonly template: TemplateRecord | null; readonly comments: readonly ReviewComment[] };
  templateKind(): TemplateKind | null;
  updateTemplate(change: (record: TemplateRecord | null) => TemplateRecord | null): void;
}

/** What the template controller uses of what the review controller hands its neighbours. */
export interface TemplateControllerDeps {
  session: TemplateSession;
  editor: Editor;
}

/**
 * The questions of the draft that is in the document. Until the draft is placed
 * its questions are about text held apart from the document, so they have no
 * place to show, mark or answer yet.
 */
export function questionsOf(record: TemplateRecord | null | undefined): QuestionRecord[] {
  if (record?.kind !== "generated" || record.phase !== "published" || !Array.isArray(record.questions)) return [];
  return record.questions as QuestionRecord[];
}

export const isArchivedQuestion = (question: QuestionRecord) => question.dismissedAt !== undefined || question.supersededBy !== undefined;

/** Dismissed or superseded questions: newest dismissal first (none counts as 0), then by ordinal. */
export function archivedQuestions(questions: readonly QuestionRecord[]): QuestionRecord[] {
  return questions.filter(isArchivedQuestion).sort((a, b) => (b.dismissedAt ?? 0) - (a.dismissedAt ?? 0) || a.ordinal - b.ordinal);
}

function markerAnchor(anchor: Record<string, unknown>): QuestionAnchor {
  if (anchor.kind === "point") return { kind: "point", pos: anchor.pos as number, before: typeof anchor.before === "string" ? anchor.before : "" };
  if (anchor.kind === "range") return { kind: "range", from: anchor.from as number, to: anchor.to as number, text: anchor.text as string };
  return { kind: "section" };
}

/**
 * One marker per open place of every unresolved question. A dismissed question
 * keeps its markers (dismissed is not resolved); a resolved one, or a place
 * addressed or waived, has none.
 */
export function markerLocations(record: TemplateRecord | null): QuestionLocation[] {
  return questionsOf(record)
    .filter((question) => question.resolution === undefined && question.status !== "resolved" && question.supersededBy === undefined)
    .flatMap((question) =>
      question.locations.filter((location) => location.state === "open").map((location) => ({
        questionId: question.id,
        locationId: location.id,
        sectionId: location.sectionId,
        label: question.label,
        anchor: markerAnchor(location.anchor),
        lost: null,
      })),
    );
}

/**
 * Puts the record's markers into the editor. Freshly opened, each saved anchor is
 * checked against its text; afterwards markers already shown keep the place the
 * editor has followed them to.
 */
export function syncRecordQuestionMarkers(editor: Editor, record: TemplateRecord | null): void {
  if (editor.isDestroyed) return;
  const state = questionMarkersKey.getState(editor.state);
  if (!state) return;
  const wanted = markerLocations(record);
  const current = new Map(state.locations.map((location) => [location.locationId, location]));
  const same =
    state.locations.length === wanted.length &&
    wanted.every((location, i) => state.locations[i]!.locationId === location.locationId && state.locations[i]!.label === location.label);
  if (same) return;
  if (current.size === 0) {
    restoreQuestionLocations(editor, wanted);
    return;
  }
  setQuestionLocations(editor, wanted.map((location) => {
    const shown = current.get(location.locationId);
    return shown ? { ...shown, label: location.label } : location;
  }));
}

const headingEndOf = (doc: Editor["state"]["doc"], sectionId: string | undefined): number | undefined => {
  const section = sectionId === undefined ? null : templateSection(doc, sectionId);
  return section ? section.headingEnd : undefined;
};

/** The review side's template controller over the session's template record. */
export const recordTemplates = ({ session, editor }: TemplateControllerDeps): TemplateController => {
  const now = () => Date.now();
  const questions = () => questionsOf(session.read().template);
  const placed = () => {
    const positions = new Map<string, number>();
    if (!editor.isDestroyed) for (const marker of questionPositions(editor.state)) if (marker.pos !== null) positions.set(marker.locationId, marker.pos);
    return positions;
  };
  const changeQuestion = (id: string, change: (question: QuestionRecord) => QuestionRecord) => {
    session.updateTemplate((record) => {
      const list = questionsOf(record);
      if (!record || !list.some((question) => question.id === id)) return record;
      return { ...record, questions: list.map((question) => (question.id === id ? change(question) : question)) };
    });
  };
  const markerOf = (locationId: string) =>
    editor.isDestroyed ? null : editor.view.dom.querySelector(`.template-question-marker[data-location-id="${CSS.escape(locationId)}"]`);

  const controller: TemplateController = {
    checkAcceptTemplate: () => ({ ok: true }),
    afterAccept: () => {},
    kind: () => session.templateKind(),
    questions,
    reviewItems(filter = "all") {
      const spans = commentSpans(editor.state.doc);
      const positions = placed();
      const doc = editor.state.doc;
      const sectionOf = new Map(questions().flatMap((question) => question.locations.map((location) => [location.id, location.sectionId] as const)));
      return reviewItems(questions(), session.read().comments, {
        // A place without a marker (resolved, addressed, waived) sits at the end of its section's heading.
        question: (locationId) => positions.get(locationId) ?? headingEndOf(doc, sectionOf.get(locationId)),
        comment: (commentId) => spans.get(commentId)?.from,
      }, filter);
    },
    selectQuestion(questionId) {
      const question = questions().find((candidate) => candidate.id === questionId);
      if (!question || question.locations.length === 0) return null;
      const positions = placed();
      const open = question.locations.find((location) => location.state === "open" && positions.has(location.id));
      const location = (open ?? question.locations[0]!).id;
      controller.showLocation(location);
      return location;
    },
    showLocation(locationId) {
      const marker = markerOf(locationId);
      if (!marker) return false;
      marker.scrollIntoView({ block: "center", behavior: "smooth" });
      return true;
    },
    dismissQuestion(questionId) {
      changeQuestion(questionId, (question) => (question.dismissedAt === undefined ? { ...question, dismissedAt: now() } : question));
    },
    reopenQuestion(questionId) {
      changeQuestion(questionId, ({ dismissedAt: _dismissed, resolution: _resolution, ...question }) => ({
        ...question,
        status: question.status === "resolved" ? (question.answers.length > 0 ? "answered" : "open") : question.status,
      }));
    },
    resolveQuestion(questionId) {
      changeQuestion(questionId, (question) =>
        question.status === "resolved" ? question : { ...question, status: "resolved", resolution: { kind: "manual", at: now() } },
      );
    },
    // Dismissed is not resolved: its marker stays and export lists it. A superseded question counts while it still has an open place.
    unresolvedCount: () =>
      questions().filter(
        (question) =>
          question.resolution === undefined && question.status !== "resolved" &&
          !(question.supersededBy !== undefined && !question.locations.some((location) => location.state === "open")),
      ).length,
  };
  return controller;
};
