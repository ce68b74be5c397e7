import type { GeneratedTemplateState, TemplateRecord } from "../formats/templateRecord";
import type { TemplateContract } from "../formats/templateFile";
import type { DraftErrorCategory, DraftQuestion, DraftRun, DraftSection } from "./draftLedger";
import { openQuestionCount, type DraftStatus } from "./draftingController";

// What the toolbar and the template dialog say about the open template or
// drafted document: a word, a sentence and a tone.

export type StatusTone = "ok" | "warn" | "error" | "working";

export interface TemplateStatusText {
  kindLabel: "Template" | "Draft";
  word: string;
  sentence: string;
  tone: StatusTone;
  /** Why a draft stopped, short enough for the toolbar; the sentence says the rest. */
  reason?: string;
}

/** A number, a space and the noun, with "s" unless the number is 1. */
export const countPhrase = (count: number, noun: string): string => `${count} ${noun}${count === 1 ? "" : "s"}`;

export const FAILURE_PHRASES: Record<DraftErrorCategory, string> = {
  transport: "the connection to the model failed",
  timeout: "a request timed out",
  unconfigured: "no model is set up (see Settings)",
  dailyLimit: "the daily limit was reached",
  rateLimited: "the service asked Korvel to slow down",
  parse: "a reply could not be read",
  validation: "a reply did not fit the template",
  resource: "a reply referred to a resource that is not allowed",
  leakage: "a reply repeated the template's instructions",
  privacy: "privacy mode stopped a request",
  budget: "this pass reached its request budget",
  deadline: "this pass reached its time limit",
  stale: "the document changed while it was working",
  cancelled: "it was cancelled",
};

const RESUME_HINT = " Resume to continue, or keep the available draft and leave the rest ungenerated.";

export interface StatusCounts {
  pendingEdits: number;
  templateErrors: number;
  staleSections: number;
}

export const generatedRecord = (record: TemplateRecord | null): GeneratedTemplateState | null =>
  record?.kind === "generated" ? (record as unknown as GeneratedTemplateState) : null;

export const sectionsOf = (record: GeneratedTemplateState): DraftSection[] => record.sections as unknown as DraftSection[];
export const questionsOfRecord = (record: GeneratedTemplateState): DraftQuestion[] => record.questions as unknown as DraftQuestion[];

const hasDraft = (entry: DraftSection | undefined) => entry?.state === "generated" || entry?.state === "stale";

/** "3 of 5 sections drafted". */
export function draftedCount(contract: TemplateContract, sections: readonly DraftSection[]): string {
  const tasks = contract.sections.filter((section) => section.task);
  const byId = new Map(sections.map((entry) => [entry.sectionId, entry]));
  const drafted = tasks.filter((section) => hasDraft(byId.get(section.id))).length;
  return `${drafted} of ${countPhrase(tasks.length, "section")} drafted`;
}

// A section whose draft was kept out because a person typed there holds their text, not a gap.
const keptOut = (entry: DraftSection | undefined) => entry?.keptOut !== undefined && !hasDraft(entry);

export function ungeneratedCount(contract: TemplateContract, sections: readonly DraftSection[]): number {
  const byId = new Map(sections.map((entry) => [entry.sectionId, entry]));
  return contract.sections.filter((section) => section.task && !hasDraft(byId.get(section.id)) && !keptOut(byId.get(section.id))).length;
}

function keptOutCount(contract: TemplateContract, sections: readonly DraftSection[]): number {
  const byId = new Map(sections.map((entry) => [entry.sectionId, entry]));
  return contract.sections.filter((section) => section.task && keptOut(byId.get(section.id))).length;
}

const withReason = (text: TemplateStatusText, error: DraftErrorCategory | undefined): TemplateStatusText =>
  error ? { ...text, reason: FAILURE_PHRASES[error] } : text;

export function describeTemplateStatus(record: TemplateRecord | null, status: DraftStatus, counts: StatusCounts): TemplateStatusText | null {
  if (record?.kind === "authoring") {
    const errors = counts.templateErrors;
    const problems = countPhrase(errors, "problem");
    return {
      kindLabel: "Template",
      word: errors > 0 ? problems : "Editing",
      sentence:
        "Editing a template: its headings are the outline of the document it makes, and the text under each heading is the instruction for that section." +
        (errors > 0 ? ` It has ${problems} to fix before Draft document can use it.` : " Draft document makes a new document from it."),
      tone: errors > 0 ? "warn" : "ok",
    };
  }
  const drafted = generatedRecord(record);
  if (!drafted) return null;
  const suffix = status.error === null ? "" : status.message ? ` ${status.message}` : ` The last step stopped: ${FAILURE_PHRASES[status.error]}.`;
  const sections = sectionsOf(drafted);
  const contract = drafted.pinned.contract;
  const count = draftedCount(contract, sections);
  const make = (word: string, sentence: string, tone: StatusTone): TemplateStatusText => ({ kindLabel: "Draft", word, sentence: sentence + suffix, tone });

  if (status.activity === "drafting" || status.activity === "publishing") {
    return make("Drafting", `Drafting the document — ${count}. Nothing needs your approval while it works.`, "working");
  }
  if (status.activity === "revising") {
    return make("Updating", "Updating the document from your answer — the changes will appear as edits to review.", "working");
  }
  if (drafted.phase === "staging") {
    const run = drafted.run as unknown as DraftRun | null;
    const phrase = run?.error ? ` — ${FAILURE_PHRASES[run.error]}` : "";
    switch (run?.state) {
      case "interrupted":
        return make("Paused", `Drafting was interrupted — ${count}. Nothing is sent until you resume; a request that was in flight may already have been charged.${RESUME_HINT}`, "warn");
      case "failed":
        return withReason(make("Stopped", `Drafting stopped${phrase} — ${count}.${RESUME_HINT}`, "error"), run.error);
      case "cancelled":
        return make("Paused", `Drafting was cancelled — ${count}.${RESUME_HINT}`, "warn");
      case "paused":
        return withReason(make("Paused", `Drafting paused${phrase} — ${count}.${RESUME_HINT}`, "warn"), run.error);
      default:
        return make("Drafting", `Drafting the document — ${count}.`, status.error !== null ? "error" : "working");
    }
  }
  const open = openQuestionCount(questionsOfRecord(drafted));
  const missing = ungeneratedCount(contract, sections);
  const parts = [open > 0 ? `Draft ready — ${countPhrase(open, "question")}; missing details are marked.` : "Draft ready — no open questions."];
  if (missing > 0) parts.push(`${countPhrase(missing, "section")} ${missing === 1 ? "was" : "were"} not generated.`);
  const kept = keptOutCount(contract, sections);
  if (kept > 0) parts.push(kept === 1 ? "The draft of 1 section was kept out because you typed there." : `The drafts of ${kept} sections were kept out because you typed there.`);
  if (counts.staleSections > 0) parts.push(`${countPhrase(counts.staleSections, "section")} may need an update.`);
  if (counts.pendingEdits > 0) parts.push(`${countPhrase(counts.pendingEdits, "change")} to review.`);
  const tone: StatusTone = status.error !== null ? "error" : open > 0 || missing > 0 || counts.staleSections > 0 ? "warn" : "ok";
  return make(open > 0 ? "Questions" : "Ready", parts.join(" "), tone);
}

/** A section's state as the dialog lists it. */
export function sectionStateLabel(record: GeneratedTemplateState, sectionId: string): string {
  const section = record.pinned.contract.sections.find((candidate) => candidate.id === sectionId);
  if (section && !section.task) return "Heading only";
  const entry = sectionsOf(record).find((candidate) => candidate.sectionId === sectionId);
  const published = record.phase === "published";
  if (!entry) return published ? "Not generated" : "Not started";
  const base: Record<DraftSection["state"], string> = {
    queued: "Waiting",
    running: "Drafting",
    generated: "Drafted",
    failed: "Failed",
    cancelled: "Cancelled",
    interrupted: "Interrupted",
    stale: "Drafted; may need an update",
  };
  if (published && keptOut(entry)) return "Kept your text (the draft was kept out because you typed there)";
  let label = base[entry.state];
  if (entry.state === "failed" && entry.error) label += ` — ${FAILURE_PHRASES[entry.error]}`;
  if (hasDraft(entry)) {
    if (entry.coverage === "partial") label += "; has gaps";
    if (entry.coverage === "needs_input") label += "; needs your input";
  } else if (published) label += " (not generated)";
  return label;
}
