import type { JSONContent } from "@tiptap/core";
import type { TemplateContract, TemplateDiagnostic } from "../formats/templateFile";
import type { TemplateSourceResult } from "../formats/templateSource";
import type { TemplateRecord } from "../formats/templateRecord";
import { type DraftInputs, draftTitle } from "../templates/draftPlan";
import { deriveTemplate, type DerivedTemplate } from "../templates/deriveTemplate";

// What starting and ending template work hands between the session controller
// and the drafting screens, and the drafting pieces the controller calls.

export type { DraftInputs } from "../templates/draftPlan";
export { checkDraftInputs } from "../templates/draftPlan";

export interface DraftHandle {
  readonly sessionId: string;
  readonly instanceId: string;
  readonly sourceHash: string;
  isLive(): boolean;
}

export type TransitionOutcome =
  | { ok: true; handle?: DraftHandle }
  | { ok: false; reason: "stale" | "busy" | "invalid" | "checkpoint" | "cancelled"; message?: string; diagnostics?: TemplateDiagnostic[] };

export type { DerivedTemplate, DerivedVariant, TemplateMode } from "../templates/deriveTemplate";

export interface TemplatePlan {
  from: "document" | "file";
  documentName: string;
  sessionId: string;
  revision: number;
  derived: DerivedTemplate;
}

/** What choosing a file to make a template from gives: null when the choice was closed or is no longer wanted. */
export type TemplateFilePlan = { ok: true; plan: TemplatePlan } | { ok: false; message: string } | null;

/** The drafting subsystem's pieces the transitions build on. */
export interface TemplateDrafting {
  newGeneratedTemplateState(snapshot: TemplateSourceResult, inputs: DraftInputs, authoringId: string): TemplateRecord;
  templateSkeleton(contract: TemplateContract): JSONContent;
  deriveTemplateFromDocument(doc: JSONContent): DerivedTemplate;
}

export const DRAFTING_UNAVAILABLE = "Drafting from templates is not available in this build.";

const unavailable = (): never => {
  throw new Error(DRAFTING_UNAVAILABLE);
};

// Deriving a template needs no model, so it is always here; the drafting run's
// pieces stand in until they are wired.
export const noTemplateDrafting: TemplateDrafting = {
  newGeneratedTemplateState: unavailable,
  templateSkeleton: unavailable,
  deriveTemplateFromDocument: deriveTemplate,
};

export const OPENED_BEFORE_DRAFTING =
  "Another document was opened before drafting could start, so it didn't. Nothing was sent; your work is as it was.";
export const NO_HEADINGS =
  "This document has no headings, so there is no structure to turn into a template. Use New ▸ New template ▸ Blank template to start one from scratch.";

/** The drafted document's display name: its template's level-1 title, trimmed and cut to 120 characters. */
export const draftDisplayName: (contract: TemplateContract | undefined) => string = draftTitle;
