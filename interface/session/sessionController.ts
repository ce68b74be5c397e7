import type { JSONContent } from "@tiptap/core";
import { EditorState } from "@tiptap/pm/state";
import type { AssetTable } from "../editor/assets";
import { BLANK_NOT_RESTORED_NOTICE, commentsMissingBlanks, restoreBlanks } from "../editor/blankAnchors";
import { checkImageBase64 } from "../editor/limits";
import { parseTemplateSource } from "../editor/markdown";
import { contentHash } from "../formats/contentHash";
import { mapMarkdownMedia } from "../formats/markdownExport";
import { extractDataImages, importMarkdown } from "../formats/markdownImport";
import { readDocumentFile, writeDocumentFile, type DocumentFile } from "../formats/mdannFile";
import { parseTemplate, type TemplateDiagnostic } from "../formats/templateFile";
import { authoringTemplateState } from "../formats/templateRecord";
import { templateSourceOf, type TemplateSourceResult } from "../formats/templateSource";
import { errorMessage, toAppError } from "../host/errors";
import { invoke as hostInvoke } from "../host/invoke";
import { runsInHost } from "../host/bridge";
import { WRITE_PAUSE_RELOADING, type DocumentSession, type SessionState } from "./documentSession";
import { cleanForExport } from "../changes/exportCleaning";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import type { TemplateRecord } from "../formats/templateRecord";
import { hasTrackedChange } from "../changes/reviewMarkQueries";
import {
  DRAFT_TEMPLATE_ID, NEW_ID, NEW_TEMPLATE_ID, PRACTICE_ID, SAMPLE_ID, STARTER_TEMPLATE, TEMPLATE_FROM_DOCUMENT_ID, WELCOME_ID, isBuiltIn,
  practiceDocument, sampleDocument,
} from "./builtins";
import {
  altTextOf, baseName, createFileLayer, extensionOf, formatOfPath, withoutKnownExtension, type Invoke, type PickKind, type SaveKind, type SessionFiles,
} from "./fileLayer";
import { noOfficeFormats, type ImportWarning, type OfficeFormats, type OfficeParts } from "./officeFormats";
import { RecoveryClient, type RecoveryEntry, type RecoveryRecord } from "./recoveryClient";
import { sameFields } from "../ui/sameFields";
import {
  NO_HEADINGS, OPENED_BEFORE_DRAFTING, checkDraftInputs, draftDisplayName, noTemplateDrafting,
  type DraftHandle, type DraftInputs, type TemplateDrafting, type TemplatePlan, type TransitionOutcome,
} from "./templateTransitions";
import type { PrivateTerm } from "../editor/privacyMarks";

// One window shows one document. The controller decides what that document is:
// it opens files and built-in documents into the editor, guards unsaved work
// whenever something would replace it, saves and exports, keeps the banners and
// dialogs, and holds the window's close until the work is safe.

export const CONFLICT_MESSAGE = "The file changed outside Korvel. Reload it or save a copy.";
export const PRACTICE_NOTICE = "The practice document isn't saved or exported. Choose New to start a document of your own.";
export const INTERRUPTED_MESSAGE = "Interrupted — the app closed while the agent was working";
export const WAITING_OPEN = "Another document is waiting to be opened.";
export const REVIEW_RUNNING = "A document review is still running. Cancel it or let it finish.";
export const STALL_MS = 60_000;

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

export interface PendingTemplateView {
  id: string;
  displayName: string;
  origin: "mdannt" | "session";
  runnable: boolean;
  outline: { id: string; level: number; titleText: string; task: boolean }[] | null;
  sections: { headings: number; tasks: number };
  pendingProposals: number;
  diagnostics: TemplateDiagnostic[];
}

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

interface PendingRead {
  path: string;
  request: number;
  read: Promise<string>;
}

interface ParkedTemplate {
  view: PendingTemplateView;
  path: string;
  snapshot: TemplateSourceResult;
  terms: PrivateTerm[];
  authoringId: string;
}

interface DraftingRequest {
  sessionId: string;
  mutation: number;
  inputs: DraftInputs;
  sourceHash: string;
  origin: "live" | string;
  request: number;
  draftRevision: number;
  answer: (outcome: TransitionOutcome) => void;
}

interface TemplateFromDocumentRequest {
  plan: TemplatePlan;
  text: string;
  draftRevision: number;
  answer: (outcome: TransitionOutcome) => void;
}

interface ReplaceOptions {
  read?: Promise<string>;
  parts?: OfficeParts;
  importComments?: boolean;
  practice?: boolean;
  internal?: boolean;
  templateStarter?: boolean;
  /** The drafting swap itself: it does not answer its own request as stale. */
  draft?: boolean;
}

interface Built {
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

class Superseded extends Error {}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** Comments the app was working on when it last closed cannot still be in hand. */
export function repairInterrupted(comments: readonly ReviewComment[], hasChange: (id: string) => boolean): ReviewComment[] {
  return comments.map((comment) => {
    if (comment.archivedAt !== undefined || (comment.mode === "thread" && comment.status === "pending" && !comment.instruction)) return comment;
    if (comment.status !== "working" && comment.status !== "pending") return comment;
    const status = comment.status === "working" && hasChange(comment.id) ? "proposed" : "error";
    return { ...comment, status, errorMessage: INTERRUPTED_MESSAGE };
  });
}

export function saveStatusOf(state: Pick<SessionState, "practice" | "saving" | "path">, dirty: boolean): string {
  if (state.practice) return "Not saved";
  if (state.saving) return "Saving…";
  if (dirty) return "Unsaved changes";
  return state.path ? "Saved locally" : "Unsaved changes";
}

const defaultName = (displayName: string, extension: string) => `${withoutKnownExtension(displayName)}${extension}`;

export class DocumentSessionController {
  readonly session: DocumentSession;
  readonly files: SessionFiles;
  private readonly office: OfficeFormats;
  private readonly draftingPort: TemplateDrafting;
  private readonly call: Invoke;
  private readonly inHost: () => boolean;
  private readonly signal: Signal;
  private readonly reportError: NonNullable<SessionControllerOptions["reportError"]>;
  private readonly resetForDocument: () => void;
  private readonly now: () => number;
  private readonly randomId: () => string;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;

  private listeners = new Set<() => void>();
  private view: SessionView;
  private request = 0;
  private readonly busyCounts = new Map<BusyLabel, number>();
  private pendingRead: PendingRead | null = null;
  private parked: { intent: Intent; owner: string | null } = { intent: "use", owner: null };
  private discardAfterOpen: { sessionId: string; request: number } | null = null;
  private readonly savesInFlight = new Map<string, number>();
  private abortOpen: AbortController | null = null;
  private parkedTemplate: ParkedTemplate | null = null;
  private drafting: DraftingRequest | null = null;
  private lastDrafting: DraftingRequest | null = null;
  private templateRequest: TemplateFromDocumentRequest | null = null;
  private templateDiagnostics: TemplateDiagnostic[] = [];

  private bannerError: string | null = null;
  private notice: string | null = null;
  private report: Report | null = null;
  private pendingImport: PendingImport | null = null;
  private pendingOpen: string | null = null;
  private reloading = false;
  private recoveries: RecoveryEntry[] = [];

  // Close guard
  private pendingClose = false;
  private pendingCloseFor: "window" | "update" = "window";
  private leaving = false;
  private leaveStalled: SessionView["leaveStalled"] = null;
  private restartState: null | "running" | "going" = null;
  private leaveBlocked: string | null = null;
  private armedInstall: (() => Promise<boolean>) | null = null;
  private closeTicket = 0;
  private hold: { action: () => Promise<unknown>; editable: boolean; succeeded: boolean; running: number; timer: unknown } | null = null;
  private updateTimer: unknown = null;

  constructor(options: SessionControllerOptions) {
    this.session = options.session;
    this.files = options.files ?? createFileLayer();
    this.office = options.office ?? noOfficeFormats;
    this.draftingPort = options.drafting ?? noTemplateDrafting;
    this.call = options.invoke ?? hostInvoke;
    this.inHost = options.inHost ?? runsInHost;
    this.signal = options.signal ?? (() => {});
    this.reportError = options.reportError ?? (() => {});
    this.resetForDocument = options.resetForDocument ?? (() => {});
    this.now = options.now ?? (() => Date.now());
    this.randomId = options.randomId ?? (() => crypto.randomUUID());
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.view = this.buildView();
  }

  // Observation

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getSnapshot = (): SessionView => this.view;

  private publish(): void {
    // The session changes on every keystroke while its view rarely does; an
    // unchanged view keeps its identity so the window does not render again.
    const next = this.buildView();
    if (!sameFields(this.view, next)) this.view = next;
    for (const listener of [...this.listeners]) listener();
  }

  private buildView(): SessionView {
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
    };
  }

  get persistence(): RecoveryClient | null {
    return this.session.persistence as RecoveryClient | null;
  }

  // Life

  /** Starts observing the session; inside the host also the recovery client, its list and the close guard. */
  activate(): () => void {
    const unsubscribe = this.session.subscribe(() => this.publish());
    let removeClose = () => {};
    if (this.inHost()) {
      this.session.persistence = new RecoveryClient(this.session, {
        save: () => this.saveDocument({ copy: false }),
        checkpoint: (record: RecoveryRecord) => this.call("checkpoint_recovery", { record }),
        discard: (id) => this.call("discard_recovery", { id }),
        hold: (id, hold) => this.call<boolean>("hold_recovery", { id, hold }),
        discardOnClose: (id, attempt) => this.call("discard_recovery_on_close", { id, attempt }),
        closeDiscarding: (attempt) => this.call("close_window_discarding_recovery", { attempt }),
        signal: this.signal,
        now: this.now,
        setTimer: this.setTimer,
        clearTimer: this.clearTimer,
      });
      void this.loadRecoveries();
      removeClose = this.files.onCloseRequest(() => this.onCloseRequested());
    }
    return () => {
      this.session.cancelRuns();
      unsubscribe();
      this.persistence?.dispose();
      this.session.persistence = null;
      removeClose();
      if (this.hold) this.endHold();
      if (this.updateTimer !== null) this.clearTimer(this.updateTimer);
    };
  }

  private async loadRecoveries(): Promise<void> {
    try {
      this.recoveries = await this.call<RecoveryEntry[]>("list_recovery");
      this.publish();
    } catch (error) {
      this.session.update({ error: errorMessage(error) });
    }
  }

  // Shared steps

  private editor() {
    const editor = this.session.editor;
    return editor && !editor.isDestroyed ? editor : null;
  }

  private isDirty(): boolean {
    return this.session.dirtyRef;
  }

  private checkpoint(): Promise<boolean> {
    return this.persistence ? this.persistence.checkpoint() : Promise.resolve(true);
  }

  private async busy<T>(label: BusyLabel, run: () => Promise<T>, fallback: T): Promise<T> {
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

  private async choose(kind: PickKind, flow: "open" | "save" | "insert" | "export", name?: string): Promise<string | null> {
    const sessionId = this.session.read().id;
    try {
      return await this.files.pickDocument(kind, name ?? null);
    } catch (error) {
      this.reportError(error, flow);
      if (this.session.read().id === sessionId) this.showError(`Couldn't ${flow}: ${errorMessage(error)}`);
      return null;
    }
  }

  private showError(text: string | null): void {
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

  // Opening

  newDocument = () => this.openBuiltIn(NEW_ID);
  trySample = () => this.openBuiltIn(SAMPLE_ID);
  startPractice = () => this.openBuiltIn(PRACTICE_ID);
  showWelcome = () => this.openBuiltIn(WELCOME_ID);
  newTemplate = () => this.openBuiltIn(NEW_TEMPLATE_ID);

  private openBuiltIn(id: string): Promise<void> {
    return this.busy("opening a document", () => this.requestOpen(id), undefined);
  }

  async open(): Promise<void> {
    const request = ++this.request;
    const sessionId = this.session.read().id;
    const operation = this.session.operation;
    const path = await this.choose("open", "open");
    if (!path || this.request !== request || this.session.read().id !== sessionId || this.session.operation !== operation) return;
    await this.openPath(path);
  }

  openPath(path: string, options: { intent?: Intent; read?: Promise<string>; owner?: string | null } = {}): Promise<void> {
    return this.busy("opening a document", () => this.requestOpen(path, options), undefined);
  }

  async openTemplateForEditing(): Promise<void> {
    const path = await this.choose("template", "open");
    if (!path) return;
    let read: Promise<string> | undefined;
    if (extensionOf(path) === ".mdann") {
      const name = baseName(path);
      read = this.files.readGrantedFile(path);
      try {
        const file = readDocumentFile(await read);
        if (file.template?.kind !== "authoring") return this.showError(`${name} isn't a template. Use Open to open it as a document.`);
      } catch (error) {
        return this.showError(`Couldn't open ${name}: ${errorMessage(error)}`);
      }
    }
    await this.openPath(path, { intent: "edit", read });
  }

  private superseded(request: number): boolean {
    return this.request !== request;
  }

  private keepRead(path: string, request: number, read: Promise<string>): void {
    read.catch(() => undefined);
    this.pendingRead = { path, request, read };
  }

  private takeRead(path: string, binary: boolean): Promise<string> {
    const pending = this.pendingRead;
    this.pendingRead = null;
    if (pending && pending.path === path) return pending.read;
    return this.files.readGrantedFile(path, binary);
  }

  private async requestOpen(target: string, options: { intent?: Intent; read?: Promise<string>; owner?: string | null } = {}): Promise<void> {
    const request = ++this.request;
    this.pendingImport = null;
    const intent = options.intent ?? "use";
    this.parked = { intent, owner: options.owner ?? null };
    if (options.read) this.keepRead(target, request, options.read);
    else if (this.pendingRead?.path !== target) this.pendingRead = null;
    if (target !== DRAFT_TEMPLATE_ID && this.drafting) this.answerDrafting(this.drafting, { ok: false, reason: "cancelled" });
    if (target !== TEMPLATE_FROM_DOCUMENT_ID && this.templateRequest) this.answerTemplateRequest({ ok: false, reason: "cancelled" });
    const state = this.session.read();

    if (intent === "use" && !isBuiltIn(target)) {
      const ext = extensionOf(target);
      if (ext === ".mdannt") return this.parkTemplateFile(target, request);
      if (ext === ".mdann" && (target !== state.path || this.session.templateKind() === "authoring")) {
        const read = this.takeRead(target, false);
        this.keepRead(target, request, read);
        try {
          const file = readDocumentFile(await read);
          if (this.superseded(request)) return;
          if (file.template?.kind === "authoring") return this.parkSessionTemplate(target, file, request);
        } catch {
          // The failure is shown when the open runs.
        }
        if (this.superseded(request)) return;
      }
    }

    let flushed = false;
    if (state.path && (this.isDirty() || state.saving)) {
      await this.persistence?.flush();
      await this.session.enqueue(() => undefined);
      flushed = true;
      if (this.superseded(request)) return;
    }
    if (this.isDirty() || this.session.hasUnsentDrafts()) {
      if (flushed) await this.checkpoint();
      if (!this.superseded(request)) this.askBeforeOpen(target);
      return;
    }
    const noted = this.session.mutationRef;
    if (!(await this.checkpoint()) || this.superseded(request)) return;
    const derivedHere = target === TEMPLATE_FROM_DOCUMENT_ID && this.templateRequest?.plan.from === "document";
    if (this.isDirty() && this.session.mutationRef !== noted && target !== DRAFT_TEMPLATE_ID && !derivedHere) return this.askBeforeOpen(target);
    await this.openTarget(target, request);
  }

  private askBeforeOpen(target: string): void {
    this.pendingOpen = target;
    this.publish();
  }

  private async openTarget(target: string, request: number): Promise<void> {
    this.abortOpen?.abort();
    const abort = new AbortController();
    this.abortOpen = abort;
    const cancel = () => abort.abort();
    this.session.cancelOperations.add(cancel);
    this.session.operation += 1;
    const operation = this.session.operation;
    this.bannerError = null;
    this.reloading = false;
    const noted = { mutation: this.session.mutationRef, drafts: this.session.read().draftRevision };
    this.publish();
    const check = async (read?: Promise<string>) => {
      if (abort.signal.aborted || this.session.operation !== operation || this.request !== request) throw new Superseded();
      if (this.parked.owner !== null && this.parkedTemplate?.view.id !== this.parked.owner) throw new Superseded();
      const state = this.session.read();
      const changed =
        (this.isDirty() && this.session.mutationRef !== noted.mutation) || (this.session.hasUnsentDrafts() && state.draftRevision !== noted.drafts);
      if (changed) {
        await this.checkpoint();
        if (read) this.keepRead(target, request, read);
        this.askBeforeOpen(target);
        throw new Superseded();
      }
    };
    try {
      if (isBuiltIn(target)) {
        this.session.cancelOperations.delete(cancel);
        if (target === DRAFT_TEMPLATE_ID) return this.swapDraft(request);
        if (target === TEMPLATE_FROM_DOCUMENT_ID) return this.openTemplateFromDocument();
        return this.loadBuiltIn(target);
      }
      const ext = extensionOf(target);
      if (ext === ".pptx" || ext === ".docx") {
        const read = this.takeRead(target, true);
        const contents = await read;
        await check(read);
        const parts = await this.office.readPackage(contents, abort.signal);
        await check(read);
        if (ext === ".docx") {
          const scan = this.office.scanWord(parts);
          if (scan.trackedChanges > 0 || scan.comments > 0) {
            this.pendingImport = {
              path: target, contents, fingerprint: this.files.fingerprintOfRead(read), trackedChanges: scan.trackedChanges,
              comments: scan.comments, parts, mutation: this.session.mutationRef, request,
            };
            this.publish();
            return;
          }
        }
        this.session.cancelOperations.delete(cancel);
        await this.replaceDocument(target, contents, { read, parts, importComments: true });
        return;
      }
      const read = this.takeRead(target, false);
      const contents = await read;
      await check(read);
      this.session.cancelOperations.delete(cancel);
      await this.replaceDocument(target, contents, { read });
    } catch (error) {
      if (error instanceof Superseded || abort.signal.aborted) return;
      this.reportError(error, "open");
      if (!this.superseded(request)) this.showError(`Couldn't open ${baseName(target)}: ${errorMessage(error)}`);
    } finally {
      this.session.cancelOperations.delete(cancel);
    }
  }

  private async loadBuiltIn(target: string): Promise<void> {
    const table: Record<string, { name: string; text: () => string; displayName: string; dirty: boolean; practice?: boolean; internal?: boolean }> = {
      [NEW_ID]: { name: "Untitled.md", text: () => "", displayName: "Untitled", dirty: false },
      [SAMPLE_ID]: { name: "Sample.mdann", text: () => writeDocumentFile(sampleDocument()), displayName: "Sample", dirty: true },
      [PRACTICE_ID]: { name: "Practice.mdann", text: () => writeDocumentFile(practiceDocument()), displayName: "Practice document", dirty: false, practice: true, internal: true },
      [WELCOME_ID]: { name: "Untitled.md", text: () => "", displayName: "Untitled", dirty: false, internal: true },
      [NEW_TEMPLATE_ID]: { name: "Untitled.mdannt", text: () => STARTER_TEMPLATE, displayName: "Untitled template", dirty: false },
    };
    const entry = table[target];
    if (!entry) throw new Error("This document can't be opened in this version of Korvel.");
    await this.replaceDocument(entry.name, entry.text(), { practice: entry.practice, internal: entry.internal, templateStarter: true });
    this.session.update({ path: null, displayName: entry.displayName, welcome: target === WELCOME_ID });
    if (entry.dirty) this.session.setDirty(true);
    else this.session.setDirty(false);
    this.publish();
  }

  private buildContent(name: string, contents: string, options: ReplaceOptions): Promise<Built> | Built {
    const ext = extensionOf(name);
    const empty: Built = {
      doc: { type: "doc", content: [] }, filePath: null, assets: null, source: null, comments: [], history: [], batches: null, privacy: null,
      template: null, blanks: [], report: null, diagnostics: [],
    };
    if (ext === ".docx" || ext === ".pptx") {
      const word = ext === ".docx";
      const originalName = baseName(name) || (word ? "document.docx" : "presentation.pptx");
      const imported = word
        ? this.office.importWord(options.parts, { originalName, importComments: options.importComments ?? true })
        : this.office.importPowerPoint(options.parts, { originalName });
      return imported.then((result) => ({
        ...empty,
        doc: result.doc,
        assets: result.assets ?? null,
        source: result.source,
        comments: result.comments ?? [],
        report: result.warnings.length > 0 ? { title: word ? "Imported from Word." : "Imported from PowerPoint.", warnings: result.warnings } : null,
      }));
    }
    if (ext === ".mdann") {
      const file = readDocumentFile(contents);
      return {
        ...empty,
        doc: file.doc,
        filePath: name,
        assets: file.assets ?? null,
        source: file.source ?? null,
        comments: file.comments,
        history: file.history,
        batches: (file.reviewBatches ?? []).map((batch) =>
          batch.status === "planning" || batch.status === "running" ? { ...batch, status: "interrupted" as ReviewBatch["status"] } : batch,
        ),
        privacy: file.privacy ?? null,
        template: file.template ?? null,
        blanks: file.blanks ?? [],
      };
    }
    if (ext === ".mdannt") {
      const parsed = parseTemplate(contents);
      const refusal = parsed.diagnostics.find((d) => d.code === "missing-marker" || d.code === "unsupported-version");
      if (refusal) throw new Error(`This is not a template this version of Korvel can open: ${refusal.message}`);
      const { doc, assets } = extractDataImages(parseTemplateSource(contents));
      const template = authoringTemplateState(this.randomId(), options.templateStarter ? undefined : contents) as unknown as TemplateRecord;
      const warnings = parsed.diagnostics.map((d) => ({ kind: d.code, message: d.line !== undefined ? `Line ${d.line}: ${d.message}` : d.message, count: 1 }));
      const title = parsed.ok ? "Opened as a template." : "Opened as a template — fix these before drafting a document.";
      return { ...empty, doc, assets: assets ?? null, template, diagnostics: parsed.diagnostics, report: warnings.length > 0 ? { title, warnings } : null };
    }
    const imported = importMarkdown(contents);
    return { ...empty, doc: imported.doc, assets: imported.assets ?? null };
  }

  private async replaceDocument(name: string, contents: string, options: ReplaceOptions = {}): Promise<void> {
    if (!this.editor()) throw new Error("The editor is not ready.");
    const built = await this.buildContent(name, contents, options);
    this.installDocument(built, name, baseName(name), options);
  }

  /** Swaps a built document in; when any step throws, everything it touched is put back. */
  private installDocument(built: Built, name: string, displayName: string, options: ReplaceOptions): void {
    const editor = this.editor();
    if (!editor) throw new Error("The editor is not ready.");
    const session = this.session;
    const terms = built.privacy?.manual ?? [];
    const docJson: JSONContent = editor.schema.topNodeType.spec.attrs?.korvelPrivateTerms && terms.length > 0
      ? { ...built.doc, attrs: { ...built.doc.attrs, korvelPrivateTerms: terms } }
      : built.doc;
    const doc = editor.schema.nodeFromJSON(docJson);
    doc.check();

    this.report = null;
    this.notice = null;
    this.templateDiagnostics = [];
    this.parkedTemplate = null;
    this.pendingImport = null;
    if (this.drafting && !options.draft) this.answerDrafting(this.drafting, this.staleDrafting(this.drafting));
    session.cancelRuns();

    const before = session.read();
    const previous = {
      state: editor.state, source: session.sourceRef, assetsRef: session.assetsRef, assets: session.assets.getAssets(), template: before.template,
      comments: before.comments, history: session.history.events, batches: before.batches, terms: before.privacyTerms,
    };
    let comments = built.comments;
    try {
      session.sourceRef = built.source ?? null;
      session.assets.setAssets(built.assets);
      session.assetsRef = built.assets && Object.keys(built.assets).length > 0 ? built.assets : null;
      // A fresh state: no undo history reaches back into the previous document.
      editor.view.updateState(EditorState.create({ schema: editor.schema, doc, plugins: editor.state.plugins }));
      this.resetForDocument();
      // Interrupted work is judged against the new document's marks.
      if (built.filePath !== null) comments = repairInterrupted(built.comments, (id) => hasTrackedChange(editor, id));
      session.applyComments({ type: "set", comments });
      session.history.replace(built.history);
      session.setBatches(built.batches ?? []);
      session.loadPrivacyTerms(terms);
      session.loadTemplate(built.template);
      if (built.blanks.length > 0) restoreBlanks(editor, built.blanks);
      for (const id of commentsMissingBlanks(editor.state.doc, comments)) {
        session.applyComments({ type: "patch", id, patch: { notice: BLANK_NOT_RESTORED_NOTICE } });
      }
      session.syncQuestionMarkers();
    } catch (error) {
      session.sourceRef = previous.source;
      session.assets.setAssets(previous.assets);
      session.assetsRef = previous.assetsRef;
      editor.view.updateState(previous.state);
      session.applyComments({ type: "set", comments: previous.comments });
      session.history.replace(previous.history);
      session.setBatches(previous.batches);
      session.loadPrivacyTerms(previous.terms);
      session.loadTemplate(previous.template);
      throw error;
    }
    this.templateDiagnostics = built.diagnostics;
    this.report = built.report;

    const oldId = session.read().id;
    session.replaced(built.filePath, displayName, options.practice ?? false);
    const discard = this.discardAfterOpen;
    this.discardAfterOpen = null;
    if (discard && discard.sessionId === oldId) void this.persistence?.discardRecord(oldId).catch(() => undefined);
    session.markArrivedFromDisk();
    this.reloading = false;
    session.setWritePause(null);
    session.externalConflict = false;
    if (built.filePath === null) session.setDirty(true);
    if (options.read && built.filePath) this.files.adoptReadFingerprint(built.filePath, options.read);
    if (!options.internal) {
      void this.files.recordRecentDocument(name).catch(() => undefined);
      this.signal("Document.opened", { format: formatOfPath(name), commentCount: String(comments.length) });
    }
    this.publish();
  }

  // Template parking

  private async parkTemplateFile(path: string, request: number): Promise<void> {
    const name = baseName(path);
    try {
      const text = await this.takeRead(path, false);
      if (this.superseded(request)) return;
      const parsed = parseTemplate(text);
      const refusal = parsed.diagnostics.find((d) => d.code === "missing-marker" || d.code === "unsupported-version");
      if (refusal) return this.showError(`Couldn't open ${name}: This is not a template this version of Korvel can open: ${refusal.message}`);
      const snapshot = templateSourceOf(extractDataImages(parseTemplateSource(text)).doc);
      const diagnostics = snapshot.ok || !parsed.ok ? parsed.diagnostics : snapshot.diagnostics;
      this.park(path, "mdannt", snapshot, diagnostics, 0, [], this.randomId());
    } catch (error) {
      this.reportError(error, "open");
      if (!this.superseded(request)) this.showError(`Couldn't open ${name}: ${errorMessage(error)}`);
    }
  }

  private parkSessionTemplate(path: string, file: DocumentFile, request: number): void {
    if (this.superseded(request)) return;
    const snapshot = templateSourceOf(file.doc);
    const marked = new Set<string>();
    const visit = (node: JSONContent) => {
      for (const mark of node.marks ?? []) if ((mark.type === "insertion" || mark.type === "deletion") && mark.attrs?.commentId) marked.add(String(mark.attrs.commentId));
      for (const child of node.content ?? []) visit(child);
    };
    visit(file.doc);
    const authoringId = String((file.template as { authoringId?: unknown } | undefined)?.authoringId ?? this.randomId());
    this.park(path, "session", snapshot, snapshot.diagnostics, marked.size, file.privacy?.manual ?? [], authoringId);
  }

  private park(
    path: string, origin: "mdannt" | "session", snapshot: TemplateSourceResult, diagnostics: TemplateDiagnostic[], pendingProposals: number,
    terms: PrivateTerm[], authoringId: string,
  ): void {
    const sections = snapshot.contract?.sections ?? [];
    const tasks = sections.filter((section) => section.task).length;
    this.pendingRead = null;
    this.parkedTemplate = {
      path,
      snapshot,
      terms,
      authoringId,
      view: {
        id: this.randomId(),
        displayName: baseName(path),
        origin,
        runnable: snapshot.ok && tasks > 0,
        outline: snapshot.ok ? sections.map((s) => ({ id: s.id, level: s.level, titleText: s.titleText, task: s.task })) : null,
        sections: { headings: sections.length, tasks },
        pendingProposals,
        diagnostics,
      },
    };
    this.bannerError = null;
    this.publish();
  }

  editPendingTemplate(viewId: string): Promise<void> {
    const parked = this.parkedTemplate;
    if (!parked || parked.view.id !== viewId) return Promise.resolve();
    return this.openPath(parked.path, { intent: "edit", owner: viewId });
  }

  dismissPendingTemplate(viewId: string): void {
    if (this.parkedTemplate?.view.id !== viewId) return;
    this.parkedTemplate = null;
    if (this.drafting && this.drafting.origin === viewId) {
      if (this.pendingOpen === DRAFT_TEMPLATE_ID) this.pendingOpen = null;
      this.answerDrafting(this.drafting, { ok: false, reason: "cancelled" });
    }
    if (this.parked.owner === viewId) {
      this.pendingOpen = null;
      this.pendingRead = null;
      this.parked = { intent: "use", owner: null };
    }
    this.publish();
  }

  // Template work: drafting from a template and making a template from a document

  private transitionBusy(): boolean {
    return this.leaving || this.hold !== null || this.drafting !== null || this.pendingOpen !== null || this.pendingImport !== null || this.pendingClose;
  }

  private answerDrafting(request: DraftingRequest, outcome: TransitionOutcome): void {
    if (this.drafting === request) this.drafting = null;
    request.answer(outcome);
    this.publish();
  }

  private staleDrafting(request: DraftingRequest): TransitionOutcome {
    return request.origin === "live" ? { ok: false, reason: "stale" } : { ok: false, reason: "stale", message: OPENED_BEFORE_DRAFTING };
  }

  private startDrafting(fields: Omit<DraftingRequest, "request" | "draftRevision" | "answer">): Promise<TransitionOutcome> {
    return new Promise((answer) => {
      const request: DraftingRequest = { ...fields, request: ++this.request, draftRevision: this.session.read().draftRevision, answer };
      this.drafting = request;
      this.lastDrafting = request;
      void this.busy("drafting a document", () => this.prepareDrafting(request).then(() => true), false).then((ran) => {
        if (!ran && this.drafting === request) this.answerDrafting(request, { ok: false, reason: "busy" });
      });
    });
  }

  draftFromPendingTemplate(viewId: string, inputs: DraftInputs): Promise<TransitionOutcome> {
    const parked = this.parkedTemplate;
    if (!parked || parked.view.id !== viewId || !this.editor()) return Promise.resolve({ ok: false, reason: "stale" });
    if (this.transitionBusy()) return Promise.resolve({ ok: false, reason: "busy" });
    if (!parked.snapshot.ok || !parked.view.runnable) return Promise.resolve({ ok: false, reason: "invalid", diagnostics: parked.view.diagnostics });
    const limit = checkDraftInputs(inputs);
    if (limit) return Promise.resolve({ ok: false, reason: "invalid", message: limit });
    return this.startDrafting({
      sessionId: this.session.read().id, mutation: this.session.mutationRef, inputs, sourceHash: parked.snapshot.contentHash!, origin: viewId,
    });
  }

  transitionTemplateToDraft(sessionId: string, revision: number, inputs: DraftInputs): Promise<TransitionOutcome> {
    const editor = this.editor();
    if (!editor) return Promise.resolve({ ok: false, reason: "stale" });
    if (this.transitionBusy()) return Promise.resolve({ ok: false, reason: "busy" });
    if (sessionId !== this.session.read().id || revision !== this.session.mutationRef || this.session.templateKind() !== "authoring") {
      return Promise.resolve({ ok: false, reason: "stale" });
    }
    const limit = checkDraftInputs(inputs);
    if (limit) return Promise.resolve({ ok: false, reason: "invalid", message: limit });
    const snapshot = templateSourceOf(editor.getJSON());
    if (!snapshot.ok || !snapshot.contract?.sections.some((section) => section.task)) {
      return Promise.resolve({ ok: false, reason: "invalid", diagnostics: snapshot.diagnostics });
    }
    return this.startDrafting({ sessionId, mutation: revision, inputs, sourceHash: snapshot.contentHash!, origin: "live" });
  }

  private async prepareDrafting(request: DraftingRequest): Promise<void> {
    for (;;) {
      const state = this.session.read();
      if (state.path && (this.isDirty() || state.saving)) {
        await this.persistence?.flush();
        await this.session.enqueue(() => undefined);
      }
      if (this.drafting !== request) return;
      if (this.request !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      if (this.isDirty() || this.session.hasUnsentDrafts() || this.session.runsAtRisk() > 0) return this.askBeforeOpen(DRAFT_TEMPLATE_ID);
      const mutation = this.session.mutationRef;
      const drafts = this.session.read().draftRevision;
      if (!(await this.checkpoint())) return this.answerDrafting(request, { ok: false, reason: "checkpoint" });
      if (this.drafting !== request) return;
      if (this.request !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      if (this.session.read().draftRevision !== drafts) continue;
      if (request.origin !== "live" && this.session.mutationRef !== mutation) continue;
      if (request.origin !== "live") request.mutation = this.session.mutationRef;
      return this.openTarget(DRAFT_TEMPLATE_ID, request.request);
    }
  }

  private async swapDraft(requestNumber: number): Promise<void> {
    const request = this.drafting;
    if (!request) return;
    const editor = this.editor();
    if (!editor) return this.answerDrafting(request, { ok: false, reason: "stale" });
    const session = this.session;
    const sameSession = session.read().id === request.sessionId;
    if (sameSession && requestNumber === request.request && session.read().draftRevision !== request.draftRevision) {
      await this.checkpoint();
      request.draftRevision = session.read().draftRevision;
      return this.prepareDrafting(request);
    }
    let snapshot: TemplateSourceResult;
    let terms: PrivateTerm[];
    let authoringId: string;
    if (request.origin === "live") {
      if (!sameSession || session.mutationRef !== request.mutation || requestNumber !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      snapshot = templateSourceOf(editor.getJSON());
      const record = session.read().template as { kind?: string; authoringId?: string } | null;
      if (record?.kind !== "authoring" || !snapshot.ok || snapshot.contentHash !== request.sourceHash) return this.answerDrafting(request, this.staleDrafting(request));
      terms = session.read().privacyTerms;
      authoringId = record.authoringId ?? this.randomId();
    } else {
      if (!sameSession || requestNumber !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      if (session.mutationRef !== request.mutation) return this.prepareDrafting(request);
      const parked = this.parkedTemplate;
      if (!parked || parked.view.id !== request.origin || !parked.snapshot.ok) return this.answerDrafting(request, this.staleDrafting(request));
      ({ snapshot, terms, authoringId } = parked);
    }
    let built: Built;
    try {
      const template = this.draftingPort.newGeneratedTemplateState(snapshot, request.inputs, authoringId);
      const skeleton = this.draftingPort.templateSkeleton(snapshot.contract!);
      editor.schema.nodeFromJSON(skeleton).check();
      built = {
        doc: skeleton, filePath: null, assets: null, source: null, comments: [], history: [], batches: [], privacy: { manual: terms },
        template, blanks: [], report: null, diagnostics: [],
      };
      this.installDocument(built, "Draft.mdann", draftDisplayName(snapshot.contract), { internal: true, draft: true });
    } catch (error) {
      return this.answerDrafting(request, { ok: false, reason: "invalid", message: errorMessage(error) });
    }
    const checkpointed = await this.checkpoint().catch(() => false);
    if (this.drafting !== request) return;
    if (this.request !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
    if (!checkpointed) return this.answerDrafting(request, { ok: false, reason: "checkpoint" });
    const handle = this.draftHandle(request);
    if (!handle || !handle.isLive()) return this.answerDrafting(request, this.staleDrafting(request));
    this.answerDrafting(request, { ok: true, handle });
  }

  private draftHandle(request: DraftingRequest | null): DraftHandle | null {
    const record = this.session.read().template as { kind?: string; instanceId?: string; pinned?: { sourceHash?: string } } | null;
    if (record?.kind !== "generated" || !record.instanceId || !record.pinned?.sourceHash) return null;
    const sessionId = this.session.read().id;
    const { instanceId } = record;
    const sourceHash = record.pinned.sourceHash;
    return Object.freeze({
      sessionId,
      instanceId,
      sourceHash,
      isLive: () => {
        const now = this.session.read().template as typeof record;
        return request !== null && this.lastDrafting === request && this.session.read().id === sessionId && now?.kind === "generated" &&
          now.instanceId === instanceId && now.pinned?.sourceHash === sourceHash && this.editor() !== null;
      },
    });
  }

  /** The drafted document's handle, live only when the last drafting of this window made it. */
  resumeTemplateRun(): DraftHandle | null {
    return this.draftHandle(this.lastDrafting);
  }

  planTemplateFromDocument(): TemplatePlan | null {
    const editor = this.editor();
    const state = this.session.read();
    if (!editor || state.welcome || this.session.templateKind() === "authoring") return null;
    try {
      const derived = this.draftingPort.deriveTemplateFromDocument(editor.getJSON());
      return { from: "document", documentName: state.displayName, sessionId: state.id, revision: this.session.mutationRef, derived };
    } catch {
      return null;
    }
  }

  private answerTemplateRequest(outcome: TransitionOutcome): void {
    const request = this.templateRequest;
    this.templateRequest = null;
    request?.answer(outcome);
  }

  private planOutdated(plan: TemplatePlan): boolean {
    return plan.from === "document" && (plan.sessionId !== this.session.read().id || plan.revision !== this.session.mutationRef);
  }

  createTemplateFromDocument(plan: TemplatePlan, variant: string): Promise<TransitionOutcome> {
    if (!this.editor()) return Promise.resolve({ ok: false, reason: "stale" });
    if (this.templateRequest || this.transitionBusy()) return Promise.resolve({ ok: false, reason: "busy" });
    if (this.planOutdated(plan)) return Promise.resolve({ ok: false, reason: "stale" });
    if (!plan.derived.ok) return Promise.resolve({ ok: false, reason: "invalid", message: NO_HEADINGS });
    const text = plan.derived.variants[variant];
    if (text === undefined) return Promise.resolve({ ok: false, reason: "invalid" });
    return new Promise((answer) => {
      const request: TemplateFromDocumentRequest = { plan, text, draftRevision: this.session.read().draftRevision, answer };
      this.templateRequest = request;
      void this.openBuiltIn(TEMPLATE_FROM_DOCUMENT_ID).then(() => {
        if (this.templateRequest === request && this.pendingOpen !== TEMPLATE_FROM_DOCUMENT_ID) this.answerTemplateRequest({ ok: false, reason: "busy" });
      });
    });
  }

  private async openTemplateFromDocument(): Promise<void> {
    const request = this.templateRequest;
    if (!request) return;
    if (this.planOutdated(request.plan)) return this.answerTemplateRequest({ ok: false, reason: "stale" });
    if (this.session.read().draftRevision !== request.draftRevision) {
      await this.checkpoint();
      request.draftRevision = this.session.read().draftRevision;
      return this.askBeforeOpen(TEMPLATE_FROM_DOCUMENT_ID);
    }
    this.templateRequest = null;
    try {
      await this.replaceDocument("Untitled.mdannt", request.text, { templateStarter: true });
    } catch (error) {
      request.answer({ ok: false, reason: "invalid", message: errorMessage(error) });
      throw error;
    }
    this.session.update({ path: null, displayName: "Untitled template" });
    this.session.setDirty(true);
    this.publish();
    request.answer({ ok: true });
  }

  // Word import and the open dialog

  async confirmImport(options: { importComments: boolean }): Promise<void> {
    const pending = this.pendingImport;
    if (!pending) return;
    if (pending.request !== this.request) {
      this.pendingImport = null;
      return this.publish();
    }
    if (this.session.mutationRef !== pending.mutation && this.isDirty()) {
      this.pendingImport = null;
      this.keepRead(pending.path, this.request, Promise.resolve(pending.contents));
      return this.askBeforeOpen(pending.path);
    }
    this.pendingImport = null;
    ++this.request;
    this.publish();
    try {
      await this.replaceDocument(pending.path, pending.contents, { parts: pending.parts, importComments: options.importComments });
    } catch (error) {
      this.reportError(error, "open");
      this.showError(`Couldn't open ${baseName(pending.path)}: ${errorMessage(error)}`);
    }
  }

  cancelImport(): void {
    this.pendingImport = null;
    this.publish();
  }

  async confirmOpen(choice: OpenChoice): Promise<void> {
    const target = this.pendingOpen;
    if (target === null) return;
    const request = ++this.request;
    if (this.pendingRead) this.pendingRead.request = request;
    const draftTarget = target === DRAFT_TEMPLATE_ID || target === TEMPLATE_FROM_DOCUMENT_ID;
    if (target === DRAFT_TEMPLATE_ID && this.drafting) this.drafting.request = request;
    const noted = this.session.mutationRef;
    const sessionId = this.session.read().id;
    if (choice === "discard") {
      this.discardAfterOpen = { sessionId, request };
    } else {
      const saved = await this.guardedSave(choice === "copy", () => this.request === request);
      if (!saved || this.isDirty()) {
        await this.checkpoint();
        return;
      }
      if (!(await this.checkpoint())) return;
    }
    if (this.superseded(request) || (!draftTarget && choice !== "discard" && this.session.mutationRef !== noted)) return;
    this.pendingOpen = null;
    this.publish();
    await this.busy("opening a document", () => this.openTarget(target, request), undefined);
    if (this.session.read().id === sessionId) {
      this.discardAfterOpen = null;
      await this.checkpoint();
    }
  }

  cancelOpen(): void {
    if (this.pendingOpen === DRAFT_TEMPLATE_ID && this.drafting) this.answerDrafting(this.drafting, { ok: false, reason: "cancelled" });
    if (this.pendingOpen === TEMPLATE_FROM_DOCUMENT_ID && this.templateRequest) this.answerTemplateRequest({ ok: false, reason: "cancelled" });
    ++this.request;
    this.discardAfterOpen = null;
    this.pendingRead = null;
    this.parked = { intent: "use", owner: null };
    this.pendingOpen = null;
    this.publish();
  }

  // Reload

  reload(stillWanted: () => boolean = () => true): Promise<boolean> {
    return this.busy("reloading the document", () => this.runReload(stillWanted), false);
  }

  private async runReload(stillWanted: () => boolean): Promise<boolean> {
    const path = this.session.read().path;
    if (!this.editor() || !path) return false;
    const operation = ++this.session.operation;
    const request = ++this.request;
    this.reloading = true;
    this.session.setWritePause(WRITE_PAUSE_RELOADING);
    this.bannerError = null;
    this.publish();
    try {
      if (!(await this.checkpoint())) return false;
      const mutation = this.session.mutationRef;
      if (this.session.operation !== operation || this.request !== request || this.session.mutationRef !== mutation || !stillWanted()) return false;
      const read = this.files.readGrantedFile(path);
      await this.replaceDocument(path, await read, { read });
      return true;
    } catch (error) {
      this.reportError(error, "open");
      this.showError(`Couldn't reload ${baseName(path)}: ${errorMessage(error)}`);
      return false;
    } finally {
      this.reloading = false;
      if (this.session.writePause === WRITE_PAUSE_RELOADING) this.session.setWritePause(null);
      this.publish();
    }
  }

  // Saving

  save = () => this.saveDocument({ copy: false });
  saveCopy = () => this.saveDocument({ copy: true });

  /** The save the dialogs run: waits for saves in flight unless it is a copy. */
  guardedSave(copy: boolean, stillWanted: () => boolean): Promise<boolean> {
    return this.saveDocument({ copy, stillWanted, guarded: !copy });
  }

  async saveDocument({ copy, stillWanted = () => true, guarded = false }: { copy: boolean; stillWanted?: () => boolean; guarded?: boolean }): Promise<boolean> {
    const session = this.session;
    // The welcome screen hides the editor: there is no document to save yet.
    if (!this.editor() || session.read().welcome) return false;
    if (session.read().practice) {
      this.notice = PRACTICE_NOTICE;
      this.publish();
      return false;
    }
    if (session.isWorkHeld() || this.reloading) return false;
    this.bannerError = null;
    const sessionId = session.read().id;
    const operation = session.operation;
    if (guarded) {
      while ((this.savesInFlight.get(sessionId) ?? 0) > 0 && session.read().id === sessionId && session.operation === operation) {
        await session.enqueue(() => undefined);
      }
      if (session.read().id !== sessionId || session.operation !== operation || session.isWorkHeld() || this.reloading) return false;
    }
    if (!copy && (session.writePause !== null || session.externalConflict)) {
      if (!guarded || stillWanted()) this.showError(session.writePause ?? CONFLICT_MESSAGE);
      return false;
    }
    let target = session.read().path;
    if (copy || !target) {
      const chosen = await this.choose("mdann", "save", defaultName(session.read().displayName, ".mdann"));
      if (!chosen || session.read().id !== sessionId || session.isWorkHeld()) return false;
      target = extensionOf(chosen) === ".mdann" ? chosen : `${chosen}.mdann`;
    }
    const mutation = session.mutationRef;
    const currentPath = session.read().path;
    const toCurrent = target === currentPath;
    const file = session.capture().file!;
    const commentCount = String(file.comments.length);
    this.savesInFlight.set(sessionId, (this.savesInFlight.get(sessionId) ?? 0) + 1);
    session.update({ saving: true, error: null });
    this.publish();
    const still = () => session.read().id === sessionId && session.operation === operation;
    let outcome: "written" | "skipped" | unknown = "skipped";
    try {
      outcome = await session.enqueue(async () => {
        if (!still() || (toCurrent && session.read().path !== currentPath) || session.isWorkHeld()) return "skipped";
        await this.files.writeGrantedFile(target!, writeDocumentFile(file));
        return "written";
      });
    } catch (error) {
      this.reportError(error, "save");
      if (still()) {
        if (toCurrent && toAppError(error).code === "revisionConflict") session.externalConflict = true;
        if (stillWanted()) {
          session.update({ error: `Couldn't save: ${errorMessage(error)}` });
          this.bannerError = `Couldn't save ${baseName(target)}: ${errorMessage(error)}`;
        }
      }
      outcome = "failed";
    } finally {
      const left = (this.savesInFlight.get(sessionId) ?? 1) - 1;
      this.savesInFlight.set(sessionId, left);
      if (session.read().id === sessionId) session.update({ saving: left > 0 });
      this.publish();
    }
    if (outcome !== "written") return false;
    this.signal("Document.saved", { commentCount });
    if (!still()) return true;
    this.notice = null;
    void this.files.reportLibrarySave(target).catch(() => undefined);
    session.update({ path: target, displayName: baseName(target) });
    if (copy) {
      session.externalConflict = false;
      session.markSavedAsCopy();
    }
    void this.files.recordRecentDocument(target).catch(() => undefined);
    if (session.mutationRef === mutation) session.setDirty(false);
    else session.update({ savedRevision: mutation });
    this.publish();
    await this.checkpoint();
    return true;
  }

  // Exports

  private exportBase(): string {
    const state = this.session.read();
    return state.path ? baseName(state.path).replace(/\.mdann$/i, "") : withoutKnownExtension(state.displayName);
  }

  private refusePractice(): boolean {
    if (!this.session.read().practice) return false;
    this.notice = PRACTICE_NOTICE;
    this.publish();
    return true;
  }

  exportMd = () =>
    this.busy("exporting", async () => {
      if (this.refusePractice()) return;
      const state = this.session.capture();
      const operation = this.session.operation;
      const target = await this.choose("md", "export", `${this.exportBase()}.md`);
      if (!target || this.session.operation !== operation) return;
      const mapped = mapMarkdownMedia(state.file?.markdown ?? "", target, this.session.assets.getAssets());
      await this.writeExport(target, mapped.files.length > 0, /\.md$/i, async () => {
        for (const media of mapped.files) await this.files.writeExportFile(media.path, media.data);
        await this.files.writeGrantedFile(target, `${mapped.markdown}\n`);
      });
      this.signal("Document.exported", { format: "md", warningCount: "0" });
    }, undefined);

  exportTemplate = () =>
    this.busy("exporting", async () => {
      if (this.refusePractice()) return;
      const state = this.session.capture();
      const template = state.template as (TemplateRecord & { originalImport?: { text: string }; pinned?: { source?: string } }) | null;
      if (!template) return;
      const operation = this.session.operation;
      let text: string;
      let mapMedia = false;
      if (template.kind === "generated" && typeof template.pinned?.source === "string") text = template.pinned.source;
      else if (template.kind === "authoring" && template.originalImport) text = template.originalImport.text;
      else {
        text = templateSourceOf(state.file!.doc).text;
        mapMedia = template.kind === "authoring";
      }
      const target = await this.choose("mdannt", "export", defaultName(state.displayName, ".mdannt"));
      if (!target || this.session.operation !== operation) return;
      const mapped = mapMedia ? mapMarkdownMedia(text, target.replace(/\.mdannt$/i, ".md"), this.session.assets.getAssets()) : { markdown: text, files: [] };
      await this.writeExport(target, mapped.files.length > 0, /\.mdannt$/i, async () => {
        for (const media of mapped.files) await this.files.writeExportFile(media.path.replace(/\.md_media/, "_media"), media.data);
        await this.files.writeGrantedFile(target, mapped.markdown);
      });
      this.signal("Document.exported", { format: "mdannt", warningCount: "0" });
    }, undefined);

  exportDocx = () => this.exportOffice("docx");
  exportPptx = () => this.exportOffice("pptx");

  private exportOffice(kind: "docx" | "pptx") {
    return this.busy("exporting", async () => {
      if (this.refusePractice()) return;
      const source = this.session.sourceRef as { originalName?: string } | null;
      if (this.view.sourceKind !== kind) return;
      const state = this.session.capture();
      const operation = this.session.operation;
      const original = (source?.originalName ?? state.displayName).replace(new RegExp(`\\.${kind}$`, "i"), "");
      const target = await this.choose(kind as SaveKind, "export", `${original}.${kind}`);
      if (!target || this.session.operation !== operation) return;
      let warnings: ImportWarning[] = [];
      await this.writeExport(target, false, /$/, async () => {
        const cleaned = cleanForExport(state.file!.doc);
        const result = kind === "docx"
          ? await this.office.exportWord(cleaned, source, this.session.assets.getAssets())
          : await this.office.exportPowerPoint(cleaned, source);
        warnings = result.warnings;
        await this.files.writeExportFile(target, result.contents);
      });
      this.signal("Document.exported", { format: kind, warningCount: String(warnings.length) });
      if (warnings.length > 0) {
        this.report = { title: kind === "docx" ? "Exported to Word." : "Exported to PowerPoint.", warnings };
        this.publish();
      }
    }, undefined);
  }

  private async writeExport(target: string, media: boolean, ending: RegExp, write: () => Promise<void>): Promise<void> {
    const operation = this.session.operation;
    try {
      await write();
    } catch (error) {
      this.reportError(error, "export");
      if (this.session.operation === operation) {
        const stem = baseName(target).replace(ending, "");
        this.showError(`Couldn't export ${baseName(target)}: ${errorMessage(error)}${media ? ` ${stem}_media may be left beside it.` : ""}`);
      }
      throw new Superseded();
    }
  }

  // Images

  insertImage = () =>
    this.busy("inserting an image", async () => {
      this.bannerError = null;
      this.publish();
      const sessionId = this.session.read().id;
      const path = await this.choose("image", "insert");
      if (!path) return;
      try {
        const data = await this.files.readGrantedFile(path, true);
        const editor = this.editor();
        if (this.session.read().id !== sessionId || !editor) return;
        checkImageBase64(data);
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const id = contentHash(bytes);
        const alt = altTextOf(path);
        const mime = ({ ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp", ".svg": "image/svg+xml", ".bmp": "image/bmp", ".tif": "image/tiff", ".tiff": "image/tiff" } as Record<string, string>)[extensionOf(path)] ?? "application/octet-stream";
        const known = this.session.assets.getAsset(id);
        this.session.assetsRef = this.session.assets.addAsset(id, alt ? { mime, data, alt } : { mime, data });
        editor.chain().focus().insertContent({ type: "image", attrs: { src: `asset:${id}`, ...(alt ? { alt } : {}) } }).run();
        this.session.setDirty(true);
        // The size is measured after the insert, so an image the page cannot decode never holds it up.
        if (known?.width === undefined) {
          void this.session.assets.measureAsset(id).then((size) => {
            if (!size || this.session.read().id !== sessionId) return;
            this.session.assetsRef = this.session.assets.setDimensions(id, size);
            this.session.schedule();
          });
        }
      } catch (error) {
        this.reportError(error, "insert");
        this.showError(`Couldn't insert ${baseName(path)}: ${errorMessage(error)}`);
      }
    }, undefined);

  // Recovery

  laterRecovery(): void {
    this.recoveries = [];
    this.publish();
  }

  async discardRecovery(id: string): Promise<void> {
    try {
      await this.call("discard_recovery", { id });
      this.recoveries = this.recoveries.filter((entry) => entry.id !== id);
      this.publish();
    } catch (error) {
      this.showError(`Couldn't discard recovery: ${errorMessage(error)}`);
    }
  }

  restoreRecovery = (entry: RecoveryEntry) =>
    this.busy("restoring a recovered document", async () => {
      const request = ++this.request;
      const sessionId = this.session.read().id;
      const still = () => this.request === request && this.session.read().id === sessionId;
      const risky = () => this.isDirty() || Object.keys(this.session.read().drafts).length > 0;
      if (risky() && !(await this.checkpoint())) return;
      let noted = this.session.mutationRef;
      let record: RecoveryRecord;
      try {
        record = await this.call<RecoveryRecord>("load_recovery", { id: entry.id });
      } catch (error) {
        return this.showError(`Couldn't restore recovery: ${errorMessage(error)}`);
      }
      while (still() && this.session.mutationRef !== noted) {
        noted = this.session.mutationRef;
        if (!(await this.checkpoint())) return;
      }
      if (!still()) return;
      try {
        await this.replaceDocument("Recovery.mdann", writeDocumentFile(record.file as DocumentFile), { internal: true });
      } catch (error) {
        return this.showError(`Couldn't restore recovery: ${errorMessage(error)}`);
      }
      const drafts = record.drafts ?? {};
      this.session.update({ welcome: false, id: record.id, path: null, displayName: record.displayName, drafts });
      this.session.setDirty(true);
      this.recoveries = this.recoveries.filter((item) => item.id !== entry.id);
      this.signal("Document.opened", { format: "mdann", commentCount: String(this.session.read().comments.length) });
      this.publish();
    }, undefined);

  // Closing

  private changeMark(): string {
    return `${this.session.mutationRef}:${this.session.read().draftRevision}`;
  }

  private atRisk(): boolean {
    return this.isDirty() || this.session.hasUnsentDrafts() || this.session.read().saving || this.session.runsAtRisk() > 0 || this.busyText() !== null;
  }

  /** The close request of the window: true holds the close back. */
  onCloseRequested(): boolean {
    if (this.leaving) return this.restartState !== "going";
    if (this.hold) {
      void this.runHeld().catch(() => undefined);
      return true;
    }
    this.armedInstall = null;
    this.pendingCloseFor = "window";
    const ticket = ++this.closeTicket;
    this.session.capture();
    // The close dialog takes the place of a waiting open's question.
    if (this.pendingOpen !== null) this.cancelOpen();
    if (!this.atRisk()) return false;
    if (this.session.read().path && this.persistence) {
      this.session.cancelRuns();
      void this.closeSavingQuietly(ticket);
      return true;
    }
    this.pendingClose = true;
    this.publish();
    return true;
  }

  private async closeSavingQuietly(ticket: number): Promise<void> {
    try {
      await this.persistence!.flush();
      await this.session.enqueue(() => undefined);
      if (ticket !== this.closeTicket) return;
      const mark = this.changeMark();
      const clean = !this.isDirty();
      const checkpointed = clean && (await this.checkpoint());
      const current = ticket === this.closeTicket && mark === this.changeMark();
      if (checkpointed && current && !this.session.read().saving && this.session.runsAtRisk() === 0 && this.busyText() === null) {
        await this.leaveUnderHold(() => this.files.destroyWindow());
        return;
      }
      if (this.isDirty() || mark !== this.changeMark()) await this.checkpoint();
    } catch {
      // A failing flush asks the user instead.
    }
    if (ticket === this.closeTicket && !this.hold) {
      this.pendingClose = true;
      this.publish();
    }
  }

  async confirmClose(choice: OpenChoice): Promise<void> {
    if (!this.pendingClose || this.hold) return;
    if (this.pendingCloseFor === "update") return this.confirmUpdate(choice);
    const busy = this.busyText();
    if (busy) return this.showError(busy);
    const ticket = ++this.closeTicket;
    this.session.cancelRuns();
    const mark = this.changeMark();
    const attempt = this.randomId();
    const current = () => ticket === this.closeTicket && mark === this.changeMark();
    const recovery = this.persistence;
    let aside = false;
    const id = this.session.read().id;
    const giveUp = async (error?: unknown) => {
      if (aside) await recovery?.takeBack(id).catch(() => false);
      if (error !== undefined && ticket === this.closeTicket) {
        this.pendingClose = true;
        this.showError(`Couldn't close: ${errorMessage(error)}`);
      }
      await this.checkpoint();
    };
    if (choice !== "discard") {
      const saved = await this.guardedSave(choice === "copy", () => ticket === this.closeTicket);
      if (!saved) return;
      if (ticket !== this.closeTicket || this.isDirty()) return void (await this.checkpoint());
      if (!(await this.checkpoint())) {
        if (mark !== this.changeMark()) await this.checkpoint();
        return;
      }
      if (!current()) return void (await this.checkpoint());
    } else if (recovery) {
      try {
        aside = await recovery.setAside();
        if (!current()) return giveUp();
        if (aside) await recovery.commitAside(id, attempt);
      } catch (error) {
        return giveUp(error);
      }
      if (!current()) return giveUp();
    }
    if (this.session.read().saving || this.session.runsAtRisk() > 0 || this.busyText() !== null) return giveUp();
    this.pendingClose = false;
    this.publish();
    try {
      await this.leaveUnderHold(() => (aside ? recovery!.closeDiscarding(attempt) : this.files.destroyWindow()));
    } catch (error) {
      await giveUp(error);
    }
  }

  cancelClose(): void {
    if (this.restartState !== null) {
      this.pendingClose = false;
      return this.publish();
    }
    ++this.closeTicket;
    this.armedInstall = null;
    this.leaveBlocked = null;
    this.pendingCloseFor = "window";
    this.leaving = false;
    this.pendingClose = false;
    this.publish();
  }

  private async leaveUnderHold(action: () => Promise<unknown>): Promise<void> {
    const editor = this.editor();
    this.hold = { action, editable: editor?.isEditable ?? true, succeeded: false, running: 0, timer: null };
    editor?.setEditable(false);
    this.session.holdWork(true);
    this.publish();
    await this.runHeld();
  }

  private async runHeld(): Promise<void> {
    const hold = this.hold;
    if (!hold) return;
    hold.running += 1;
    try {
      await hold.action();
      if (!hold.succeeded) {
        hold.succeeded = true;
        hold.timer = this.setTimer(() => {
          if (this.hold === hold) {
            this.leaveStalled = "close";
            this.publish();
          }
        }, STALL_MS);
      }
    } catch (error) {
      if (!hold.succeeded && hold.running === 1) {
        this.endHold();
        throw error;
      }
    } finally {
      hold.running -= 1;
    }
  }

  private endHold(): void {
    const hold = this.hold;
    if (!hold) return;
    if (hold.timer !== null) this.clearTimer(hold.timer);
    this.hold = null;
    this.editor()?.setEditable(hold.editable);
    this.leaveStalled = null;
    this.session.holdWork(false);
    this.publish();
  }

  /** "Quit Korvel" of the leave notice: the held action once more. */
  quitHeldClose(): Promise<void> {
    return this.runHeld().catch(() => undefined);
  }

  // Leaving for an update

  async leaveForUpdate(install: () => Promise<boolean>): Promise<"busy" | "asked" | "leaving"> {
    if (this.leaving || this.hold || this.pendingClose) return "busy";
    const busy = this.busyText();
    if (busy) {
      this.leaveBlocked = busy;
      this.publish();
      return "busy";
    }
    this.armedInstall = install;
    this.pendingCloseFor = "update";
    this.leaving = true;
    const ticket = ++this.closeTicket;
    let mark = this.changeMark();
    const ask = (): "asked" => {
      this.leaving = false;
      if (ticket === this.closeTicket) this.pendingClose = true;
      this.publish();
      return "asked";
    };
    this.publish();
    const risky = this.isDirty() || this.session.hasUnsentDrafts() || this.session.read().saving || this.session.runsAtRisk() > 0;
    if (risky) {
      if (!this.session.read().path || !this.persistence) return ask();
      try {
        this.session.cancelRuns();
        await this.persistence.flush();
        await this.session.enqueue(() => undefined);
        mark = this.changeMark();
        if (this.isDirty()) {
          await this.checkpoint();
          return ask();
        }
        if (!(await this.checkpoint())) return ask();
      } catch {
        return ask();
      }
    }
    return this.commitUpdate(mark, ticket);
  }

  private async commitUpdate(mark: string, ticket: number): Promise<"busy" | "asked" | "leaving"> {
    await this.session.enqueue(() => undefined);
    const install = this.armedInstall;
    if (!install) {
      this.leaving = false;
      this.publish();
      return "asked";
    }
    if (this.isDirty() || this.session.read().saving || this.session.runsAtRisk() > 0 || mark !== this.changeMark()) {
      this.leaving = false;
      if (ticket === this.closeTicket) this.pendingClose = true;
      this.publish();
      await this.checkpoint();
      return "asked";
    }
    const busy = this.busyText();
    if (busy) {
      this.blockUpdate(busy);
      return "busy";
    }
    this.armedInstall = null;
    this.pendingCloseFor = "window";
    this.restartState = "running";
    this.session.holdWork(true);
    this.publish();
    let installed = false;
    try {
      installed = await install();
    } catch {
      installed = false;
    }
    if (installed) {
      this.restartState = "going";
      this.updateTimer = this.setTimer(() => {
        if (this.leaving) {
          this.leaveStalled = "restart";
          this.publish();
        }
      }, STALL_MS);
    } else {
      this.restartState = null;
      this.session.holdWork(false);
      this.leaving = false;
    }
    this.publish();
    return "leaving";
  }

  /** Work that may not be interrupted refuses the update: the reason is kept and the window state restored. */
  private blockUpdate(reason: string): void {
    this.leaveBlocked = reason;
    this.armedInstall = null;
    this.pendingCloseFor = "window";
    this.leaving = false;
    this.publish();
  }

  private async confirmUpdate(choice: OpenChoice): Promise<void> {
    if (choice === "discard") return;
    const ticket = ++this.closeTicket;
    this.leaving = true;
    const busy = this.busyText();
    if (busy) {
      this.pendingClose = false;
      return this.blockUpdate(busy);
    }
    this.session.cancelRuns();
    const saved = await this.guardedSave(choice === "copy", () => ticket === this.closeTicket);
    if (!saved || this.isDirty()) {
      if (saved) await this.checkpoint();
      this.leaving = false;
      return this.publish();
    }
    const mark = this.changeMark();
    if (!(await this.checkpoint()) || ticket !== this.closeTicket) {
      this.leaving = false;
      return this.publish();
    }
    this.pendingClose = false;
    this.publish();
    await this.commitUpdate(mark, ticket);
  }
}

/** The plural words of the Word import dialog's facts. */
export function importFacts(pending: Pick<PendingImport, "trackedChanges" | "comments">): string[] {
  const facts: string[] = [];
  if (pending.trackedChanges > 0) facts.push(`${plural(pending.trackedChanges, "tracked change")} will be flattened to the final text — insertions kept, deletions dropped.`);
  if (pending.comments > 0) facts.push(`${plural(pending.comments, "comment")} from Word.`);
  return facts;
}
