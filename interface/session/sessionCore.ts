import type { JSONContent } from "@tiptap/core";
import type { AssetTable } from "../editor/assets";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import type { DocumentFile } from "../formats/mdannFile";
import type { TemplateDiagnostic } from "../formats/templateFile";
import type { TemplateSourceResult } from "../formats/templateSource";
import { errorMessage } from "../host/errors";
import { invoke as hostInvoke } from "../host/invoke";
import { runsInHost } from "../host/bridge";
import type { DocumentSession, SessionState } from "./documentSession";
import type { TemplateRecord } from "../formats/templateRecord";
import { DRAFT_TEMPLATE_ID } from "./builtins";
import { createFileLayer, type Invoke, type PickKind, type SessionFiles } from "./fileLayer";
import { noOfficeFormats, type ImportWarning, type OfficeFormats, type OfficeParts } from "./officeFormats";
import { RecoveryClient, type RecoveryEntry } from "./recoveryClient";
import { sameFields } from "../ui/sameFields";
import { reportError } from "../ui/errorReports";
import { recordUsageSignal } from "../ui/usageSignals";
import {
  noTemplateDrafting, type DraftInputs, type TemplateDrafting, type TemplatePlan, type TransitionOutcome,
} from "./templateTransitions";
import type { PrivateTerm } from "../editor/privacyMarks";
import type { PendingTemplateView } from "../templates/draftPlan";
import type { DraftAssessment } from "../templates/assessDraft";

// What the session controller's jobs share: the window's one document session,
// the host's ports, the state the banners and dialogs show, and the steps every
// job takes (publish, busy, choose a file, show an error). The jobs reach each
// other through it.

export const WAITING_OPEN = "Another document is waiting to be opened.";
export const REVIEW_RUNNING = "A document review is still running. Cancel it or let it finish.";

export type BusyLabel =
  | "opening a document" | "reloading the document" | "inserting an image" | "exporting" | "restoring a recovered document"
  | "drafting a document" | "reading a document";

export interface Report {
  title: string;
  warnings: ImportWarning[];
}

export interface PendingImport {
  path: string;
  contents: string;
  fingerprint: string | undefined;
  trackedChanges: number;
  comments: number;
  parts: OfficeParts;
  mutation: number;
  request: number;
}

export type { PendingTemplateView };

export type OpenChoice = "save" | "copy" | "discard";

export type Intent = "use" | "edit";

export interface SessionView {
  path: string | null;
  displayName: string;
  welcome: boolean;
  practice: boolean;
  dirty: boolean;
  saving: boolean;
  error: string | null;
  notice: string | null;
  report: Report | null;
  externalConflict: boolean;
  pendingImport: PendingImport | null;
  pendingOpen: string | null;
  pendingClose: boolean;
  pendingCloseFor: "window" | "update";
  leaving: boolean;
  leaveHeld: boolean;
  leaveStalled: "close" | "restart" | null;
  restartQueued: boolean;
  leaveBlocked: string | null;
  sourceKind: "docx" | "pptx" | null;
  reloading: boolean;
  recoveries: RecoveryEntry[];
  saveStatus: string;
  recoveryAt: number | null;
  hasDrafts: boolean;
  templateKind: TemplateRecord["kind"] | null;
  templateDiagnostics: TemplateDiagnostic[];
  pendingTemplate: PendingTemplateView | null;
  draftGuardSubject: "document" | "template" | null;
  unresolvedProposals: number;
  /** A Markdown export of an incomplete draft, waiting for the user's word. */
  pendingExport: { assessment: DraftAssessment } | null;
}

export type Signal = (type: string, payload?: Record<string, string>, durationMs?: number) => void;

export interface SessionControllerOptions {
  session: DocumentSession;
  resetForDocument?: () => void;
  files?: SessionFiles;
  office?: OfficeFormats;
  drafting?: TemplateDrafting;
  /** The recovery commands' way to the host. */
  invoke?: Invoke;
  /** Whether the page runs inside the desktop host: only then is there a recovery store. */
  inHost?: () => boolean;
  signal?: Signal;
  reportError?: (error: unknown, flow: "open" | "save" | "insert" | "export") => void;
  now?: () => number;
  randomId?: () => string;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export interface PendingRead {
  path: string;
  request: number;
  read: Promise<string>;
}

export interface ParkedTemplate {
  view: PendingTemplateView;
  path: string;
  snapshot: TemplateSourceResult;
  terms: PrivateTerm[];
  authoringId: string;
}

export interface DraftingRequest {
  sessionId: string;
  mutation: number;
  inputs: DraftInputs;
  sourceHash: string;
  origin: "live" | string;
  request: number;
  draftRevision: number;
  answer: (outcome: TransitionOutcome) => void;
}

export interface TemplateFromDocumentRequest {
  plan: TemplatePlan;
  text: string;
  draftRevision: number;
  answer: (outcome: TransitionOutcome) => void;
}

export class Superseded extends Error {}

export interface ReplaceOptions {
  read?: Promise<string>;
  parts?: OfficeParts;
  importComments?: boolean;
  practice?: boolean;
  internal?: boolean;
  templateStarter?: boolean;
  /** The drafting swap itself: it does not answer its own request as stale. */
  draft?: boolean;
}

/** A document read and ready to install. */
export interface Built {
  doc: JSONContent;
  filePath: string | null;
  assets: AssetTable | null;
  source: unknown;
  comments: ReviewComment[];
  history: DocumentFile["history"];
  batches: ReviewBatch[] | null;
  privacy: DocumentFile["privacy"] | null;
  template: TemplateRecord | null;
  blanks: unknown[];
  report: Report | null;
  diagnostics: TemplateDiagnostic[];
}

// What each job offers the others through the core; the jobs themselves
// (opening.ts, saving.ts, templateWork.ts) build on the core, not it on them.

export interface OpeningJob {
  openBuiltIn(id: string): Promise<void>;
  openPath(path: string, options?: { intent?: Intent; read?: Promise<string>; owner?: string | null }): Promise<void>;
  openTarget(target: string, request: number): Promise<void>;
  replaceDocument(name: string, contents: string, options?: ReplaceOptions): Promise<void>;
  installDocument(built: Built, name: string, displayName: string, options: ReplaceOptions): void;
  cancelOpen(): void;
}

export interface SavingJob {
  guardedSave(copy: boolean, stillWanted: () => boolean): Promise<boolean>;
}

export interface TemplateJob {
  parkTemplateFile(path: string, request: number): Promise<void>;
  parkSessionTemplate(path: string, file: DocumentFile, request: number): void;
  answerDrafting(request: DraftingRequest, outcome: TransitionOutcome): void;
  staleDrafting(request: DraftingRequest): TransitionOutcome;
  swapDraft(requestNumber: number): Promise<void>;
  answerTemplateRequest(outcome: TransitionOutcome): void;
  openTemplateFromDocument(): Promise<void>;
}

export function saveStatusOf(state: Pick<SessionState, "practice" | "saving" | "path">, dirty: boolean): string {
  if (state.practice) return "Not saved";
  if (state.saving) return "Saving…";
  if (dirty) return "Unsaved changes";
  return state.path ? "Saved locally" : "Unsaved changes";
}

export class SessionCore {
  opening!: OpeningJob;
  saving!: SavingJob;
  templates!: TemplateJob;

  readonly session: DocumentSession;
  readonly files: SessionFiles;
  readonly office: OfficeFormats;
  readonly draftingPort: TemplateDrafting;
  readonly call: Invoke;
  readonly inHost: () => boolean;
  readonly signal: Signal;
  readonly reportError: NonNullable<SessionControllerOptions["reportError"]>;
  readonly resetForDocument: () => void;
  readonly now: () => number;
  readonly randomId: () => string;
  readonly setTimer: (run: () => void, ms: number) => unknown;
  readonly clearTimer: (timer: unknown) => void;

  listeners = new Set<() => void>();
  view: SessionView;
  request = 0;
  readonly busyCounts = new Map<BusyLabel, number>();
  pendingRead: PendingRead | null = null;
  parked: { intent: Intent; owner: string | null } = { intent: "use", owner: null };
  discardAfterOpen: { sessionId: string; request: number } | null = null;
  readonly savesInFlight = new Map<string, number>();
  abortOpen: AbortController | null = null;
  parkedTemplate: ParkedTemplate | null = null;
  drafting: DraftingRequest | null = null;
  lastDrafting: DraftingRequest | null = null;
  templateRequest: TemplateFromDocumentRequest | null = null;
  templateDiagnostics: TemplateDiagnostic[] = [];

  bannerError: string | null = null;
  notice: string | null = null;
  report: Report | null = null;
  pendingExport: { assessment: DraftAssessment } | null = null;
  pendingImport: PendingImport | null = null;
  pendingOpen: string | null = null;
  reloading = false;
  recoveries: RecoveryEntry[] = [];

  // Close guard
  pendingClose = false;
  pendingCloseFor: "window" | "update" = "window";
  leaving = false;
  leaveStalled: SessionView["leaveStalled"] = null;
  restartState: null | "running" | "going" = null;
  leaveBlocked: string | null = null;
  armedInstall: (() => Promise<boolean>) | null = null;
  closeTicket = 0;
  hold: { action: () => Promise<unknown>; editable: boolean; succeeded: boolean; running: number; timer: unknown } | null = null;
  updateTimer: unknown = null;

  constructor(options: SessionControllerOptions) {
    this.session = options.session;
    this.files = options.files ?? createFileLayer();
    this.office = options.office ?? noOfficeFormats;
    this.draftingPort = options.drafting ?? noTemplateDrafting;
    this.call = options.invoke ?? hostInvoke;
    this.inHost = options.inHost ?? runsInHost;
    this.signal = options.signal ?? recordUsageSignal;
    this.reportError = options.reportError ?? ((error, flow) => reportError(error, { flow, handled: true }));
    const reset = options.resetForDocument ?? (() => {});
    // A question about exporting the document before is no question about this one.
    this.resetForDocument = () => {
      this.pendingExport = null;
      reset();
    };
    this.now = options.now ?? (() => Date.now());
    this.randomId = options.randomId ?? (() => crypto.randomUUID());
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.view = this.buildView();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  publish(): void {
    // The session changes on every keystroke while its view rarely does; an
    // unchanged view keeps its identity so the window does not render again.
    const next = this.buildView();
    if (!sameFields(this.view, next)) this.view = next;
    for (const listener of [...this.listeners]) listener();
  }

  buildView(): SessionView {
    const state = this.session.read();
    const dirty = this.session.dirtyRef;
    const sourceFormat = (this.session.sourceRef as { kind?: unknown } | null)?.kind;
    return {
      path: state.path,
      displayName: state.displayName,
      welcome: state.welcome,
      practice: state.practice,
      dirty,
      saving: state.saving,
      error: this.bannerError ?? state.error,
      notice: this.notice,
      report: this.report,
      externalConflict: this.session.externalConflict,
      pendingImport: this.pendingImport,
      pendingOpen: this.pendingOpen,
      pendingClose: this.pendingClose,
      pendingCloseFor: this.pendingCloseFor,
      leaving: this.leaving || this.hold !== null,
      leaveHeld: this.hold !== null,
      leaveStalled: this.leaveStalled,
      restartQueued: this.restartState === "going",
      leaveBlocked: this.leaveBlocked,
      sourceKind: sourceFormat === "docx" || sourceFormat === "pptx" ? sourceFormat : null,
      reloading: this.reloading,
      recoveries: this.recoveries,
      saveStatus: saveStatusOf(state, dirty),
      recoveryAt: state.recoveryAt,
      hasDrafts: Object.keys(state.drafts).length > 0,
      templateKind: state.template?.kind ?? null,
      templateDiagnostics: this.templateDiagnostics,
      pendingTemplate: this.parkedTemplate?.view ?? null,
      draftGuardSubject: this.pendingOpen === DRAFT_TEMPLATE_ID && this.drafting ? (this.drafting.origin === "live" ? "template" : "document") : null,
      unresolvedProposals: state.comments.filter((c) => c.archivedAt === undefined && c.status === "proposed").length,
      pendingExport: this.pendingExport,
    };
  }

  get persistence(): RecoveryClient | null {
    return this.session.persistence as RecoveryClient | null;
  }

  editor() {
    const editor = this.session.editor;
    return editor && !editor.isDestroyed ? editor : null;
  }

  isDirty(): boolean {
    return this.session.dirtyRef;
  }

  checkpoint(): Promise<boolean> {
    return this.persistence ? this.persistence.checkpoint() : Promise.resolve(true);
  }

  async busy<T>(label: BusyLabel, run: () => Promise<T>, fallback: T): Promise<T> {
    if (this.leaving || this.hold) return fallback;
    this.busyCounts.set(label, (this.busyCounts.get(label) ?? 0) + 1);
    this.publish();
    try {
      return await run();
    } finally {
      this.busyCounts.set(label, (this.busyCounts.get(label) ?? 1) - 1);
      this.publish();
    }
  }

  busyText(): string | null {
    for (const [label, count] of this.busyCounts) if (count > 0) return `Korvel is still ${label}.`;
    if (this.pendingImport || this.pendingOpen) return WAITING_OPEN;
    if (this.session.read().batches.some((batch) => batch.status === "planning" || batch.status === "running")) return REVIEW_RUNNING;
    return null;
  }

  async choose(kind: PickKind, flow: "open" | "save" | "insert" | "export", name?: string): Promise<string | null> {
    const sessionId = this.session.read().id;
    try {
      return await this.files.pickDocument(kind, name ?? null);
    } catch (error) {
      this.reportError(error, flow);
      if (this.session.read().id === sessionId) this.showError(`Couldn't ${flow}: ${errorMessage(error)}`);
      return null;
    }
  }

  showError(text: string | null): void {
    this.bannerError = text;
    this.publish();
  }

  clearError(): void {
    this.bannerError = null;
    this.session.update({ error: null });
    this.publish();
  }

  clearNotice(): void {
    this.notice = null;
    this.publish();
  }

  clearReport(): void {
    this.report = null;
    this.publish();
  }

  superseded(request: number): boolean {
    return this.request !== request;
  }

  keepRead(path: string, request: number, read: Promise<string>): void {
    read.catch(() => undefined);
    this.pendingRead = { path, request, read };
  }

  takeRead(path: string, binary: boolean): Promise<string> {
    const pending = this.pendingRead;
    this.pendingRead = null;
    if (pending && pending.path === path) return pending.read;
    return this.files.readGrantedFile(path, binary);
  }

  askBeforeOpen(target: string): void {
    this.pendingOpen = target;
    this.publish();
  }
}
