import type { Editor, JSONContent } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { AssetStore, type AssetTable } from "../editor/assets";
import { setMutationHold } from "../editor/mutationHold";
import { resetNodeCaches } from "../changes/nodeCaches";
import type { PrivateTerm } from "../editor/privacyMarks";
import { storedDocumentJson } from "../editor/storedJson";
import type { DocumentFileObject } from "../formats/mdannFile";
import { commentsReducer, type CommentsAction } from "./commentsReducer";
import { documentMarkdown } from "../editor/changeMarkdown";
import { lastResolution, type ReviewBatch, type ReviewComment, type ReviewEvent } from "../changes/records";
import { hasTrackedChange } from "../changes/reviewMarkQueries";
import { defaultSessionServices, type PrivacyVault, type RecoveryPersistence, type SessionServices } from "./sessionServices";
import type { TemplateKind, TemplateRecord } from "../formats/templateRecord";

export interface SessionState {
  id: string;
  welcome: boolean;
  practice: boolean;
  revision: number;
  savedRevision: number;
  recoveryRevision: number;
  draftRevision: number;
  recoveryDraftRevision: number;
  recoveryAt: number | null;
  path: string | null;
  displayName: string;
  comments: ReviewComment[];
  batches: ReviewBatch[];
  privacyTerms: PrivateTerm[];
  drafts: Readonly<Record<string, string>>;
  saving: boolean;
  error: string | null;
  file: DocumentFileObject | null;
  template: TemplateRecord | null;
}

export interface RunEntry {
  runId: string;
  controller: AbortController;
}

export const CANCELLED_NOTICE = "Cancelled — the pending change is unchanged.";
export const WRITE_PAUSE_RELOADING = "A document is being reloaded.";
export const WRITE_PAUSE_LOCKED = "Another device holds the editing lock.";
export const WRITE_PAUSE_EXTERNAL = "An external update needs your review.";
export const WRITE_PAUSE_DELETED = "This document was deleted remotely. Save a copy.";

// Drafts that are settings of a form rather than unsent words.
const NOT_UNSENT = new Set(["review-filing", "composer-choices"]);

/** Whether a draft holds words the user has not sent yet, rather than a form's setting. */
export function isUnsentDraft(key: string): boolean {
  return !NOT_UNSENT.has(key);
}

let lastConsistent: SessionState | null = null;

/** The snapshot the crash screen offers when a view fails to render. */
export function lastConsistentSnapshot(): SessionState | null {
  return lastConsistent;
}

// What a commit derives from one version of the document. The stored JSON is
// built when a save or a checkpoint first reads it: in a long document it is
// a copy of the whole top-level list. The lazy reads are methods and getters
// shared by every commit, not closures made per commit: an object given a
// getter closure of its own gets a hidden class of its own, which lives until
// a full collection and, through the closure, kept its version of the
// document alive through every young-generation collection in between.
class CommitCache {
  private stored: JSONContent | null = null;

  constructor(
    readonly doc: PmNode,
    readonly held: unknown,
    private readonly withoutBlanks: PmNode,
    readonly notPrivate: unknown[],
    readonly anchors: unknown[],
  ) {}

  get json(): JSONContent {
    return (this.stored ??= storedDocumentJson(this.withoutBlanks));
  }
}

const FILE_CACHE = Symbol("commit cache");

function storedDoc(this: DocumentFileObject & { [FILE_CACHE]: CommitCache }): JSONContent {
  return this[FILE_CACHE].json;
}

type Listener = () => void;

/** The store of the open document's review session and file state. */
export class DocumentSession {
  editor: Editor | null = null;
  writePause: string | null = null;
  externalConflict = false;
  persistence: RecoveryPersistence | null = null;
  readonly cancelOperations = new Set<() => void>();
  readonly runs = new Map<string, RunEntry>();
  operation = 0;
  mutationRef = 0;
  dirtyRef = false;
  readonly assets = new AssetStore();
  assetsRef: AssetTable | null = null;
  sourceRef: unknown = null;
  privacyVault: PrivacyVault;

  readonly history = {
    events: [] as ReviewEvent[],
    push: (event: Omit<ReviewEvent, "ts">) => {
      if (this.workHeld) return;
      this.history.events = [...this.history.events, { ...event, ts: this.services.now() }];
      this.setDirty(true);
    },
    replace: (events: ReviewEvent[]) => {
      this.history.events = events;
      this.schedule();
    },
    lastResolution: (commentId: string) => lastResolution(this.history.events, commentId),
  };

  private state: SessionState;
  private snapshot: SessionState;
  private readonly listeners = new Set<Listener>();
  private workHeld = false;
  private commitPending = false;
  private markerSyncPending = false;
  private cache: CommitCache | null = null;
  private freshInstance = false;
  private queue: Promise<unknown> = Promise.resolve();
  private readonly questionMarkerListeners = new Set<(activation: unknown) => void>();
  private readonly blankListeners = new Set<(activation: unknown) => void>();
  private readonly services: SessionServices;

  constructor(services: Partial<SessionServices> = {}) {
    this.services = { ...defaultSessionServices, ...services };
    this.privacyVault = this.services.createVault();
    this.state = {
      id: this.services.randomId(),
      welcome: true,
      practice: false,
      revision: 0,
      savedRevision: 0,
      recoveryRevision: -1,
      draftRevision: 0,
      recoveryDraftRevision: -1,
      recoveryAt: null,
      path: null,
      displayName: "Untitled",
      comments: [],
      batches: [],
      privacyTerms: [],
      drafts: {},
      saving: false,
      error: null,
      file: null,
      template: null,
    };
    this.snapshot = this.state;
  }

  // Observation

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getSnapshot = (): SessionState => this.snapshot;

  read(): SessionState {
    return this.state;
  }

  // Editor and work

  attach(editor: Editor | null): void {
    this.editor = editor;
    if (editor) setMutationHold(editor, this.workHeld);
    if (!this.state.file) this.commit();
  }

  holdWork(held: boolean): void {
    this.workHeld = held;
    if (this.editor) setMutationHold(this.editor, held);
  }

  isWorkHeld(): boolean {
    return this.workHeld;
  }

  // Commit and capture

  schedule(): void {
    if (this.commitPending) return;
    this.commitPending = true;
    queueMicrotask(() => {
      if (this.commitPending) this.commit();
    });
  }

  commit(): void {
    this.commitPending = false;
    const editor = this.liveEditor();
    let next: SessionState = { ...this.state, revision: this.mutationRef };
    if (editor) {
      const cache = this.documentCache(editor);
      const template = next.template ? this.services.template.refresh(next.template, editor, next.comments, next.id) : null;
      if (template !== next.template) this.queueMarkerSync();
      next = { ...next, template, file: this.fileObject(cache, next, template) };
    }
    this.state = next;
    this.publish(next);
    for (const listener of [...this.listeners]) listener();
  }

  capture(): SessionState {
    this.commit();
    const editor = this.liveEditor();
    if (this.state.file && editor) {
      this.state = { ...this.state, file: { ...this.state.file, markdown: documentMarkdown(editor) } };
      this.publish(this.state);
    }
    return this.snapshot;
  }

  update(partial: Partial<SessionState>): void {
    this.state = { ...this.state, ...partial };
    this.schedule();
  }

  // Changes

  setDirty(dirty: boolean): void {
    if (dirty && this.workHeld) return;
    if (dirty) this.mutationRef += 1;
    if (!dirty || this.state.practice) this.state = { ...this.state, savedRevision: this.mutationRef };
    this.dirtyRef = dirty && !this.state.practice;
    this.schedule();
  }

  dispatch = (action: CommentsAction): void => {
    if (!this.workHeld) this.applyComments(action);
  };

  applyComments(action: CommentsAction): void {
    const comments = commentsReducer(this.state.comments, action);
    if (comments === this.state.comments) return;
    const template = this.state.template ? this.services.template.followComments(this.state.template, comments, this.state.id) : null;
    const followed = template !== this.state.template;
    this.state = { ...this.state, comments, template };
    if (followed) this.queueMarkerSync();
    this.setDirty(true);
  }

  setDraft(key: string, text: string): void {
    if (this.workHeld) return;
    const stored = this.state.drafts[key] ?? "";
    if (text === stored) return;
    const drafts = { ...this.state.drafts };
    if (text === "") delete drafts[key];
    else drafts[key] = text;
    this.state = { ...this.state, drafts, draftRevision: this.state.draftRevision + 1 };
    this.schedule();
  }

  setBatches(batches: ReviewBatch[]): void {
    if (this.workHeld) return;
    this.state = { ...this.state, batches };
    this.setDirty(true);
  }

  loadPrivacyTerms(terms: PrivateTerm[]): void {
    this.state = { ...this.state, privacyTerms: terms };
    this.schedule();
  }

  syncPrivacyTerms(terms: PrivateTerm[]): void {
    if (this.workHeld) return;
    const stored = this.state.privacyTerms;
    const kind = (term: PrivateTerm) => term.kind ?? "MANUAL";
    const differs = terms.length !== stored.length || terms.some((term, i) => term.value !== stored[i]!.value || kind(term) !== kind(stored[i]!));
    if (!differs) return this.schedule();
    this.state = { ...this.state, privacyTerms: terms };
    this.setDirty(true);
  }

  // Queries

  hasUnsentDrafts(drafts: Readonly<Record<string, string>> = this.state.drafts): boolean {
    if (this.state.practice) return false;
    return Object.keys(drafts).some(isUnsentDraft);
  }

  runsAtRisk(): number {
    return this.state.practice ? 0 : this.runs.size;
  }

  // Life of the document

  setWritePause(reason: string | null): void {
    if (reason === this.writePause) return;
    this.writePause = reason;
    if (reason === null) this.persistence?.resume();
  }

  cancelRuns(): void {
    for (const cancel of [...this.cancelOperations]) cancel();
    const editor = this.liveEditor();
    for (const [key, run] of this.runs) {
      run.controller.abort();
      try {
        this.services.cancelRun(run.runId).catch(() => {});
      } catch {
        // The host may be gone; the run is aborted on this side anyway.
      }
      const patch: Partial<ReviewComment> =
        editor && hasTrackedChange(editor, key)
          ? { status: "proposed", errorMessage: undefined, notice: CANCELLED_NOTICE }
          : { status: "cancelled", errorMessage: undefined };
      this.applyComments({ type: "patch", id: key, patch });
    }
    this.runs.clear();
  }

  /** The window is about to leave its document for another one: what was worked out from the old one's nodes goes with it. */
  leavingDocument(): void {
    resetNodeCaches();
  }

  replaced(path: string | null, displayName: string, practice = false): void {
    this.cancelRuns();
    this.freshInstance = false;
    this.operation += 1;
    this.privacyVault = this.services.createVault();
    this.services.setPracticeSignals(practice);
    this.state = {
      ...this.state,
      id: this.services.randomId(),
      welcome: false,
      practice,
      path,
      displayName,
      drafts: {},
      draftRevision: 0,
      recoveryDraftRevision: -1,
      recoveryRevision: -1,
      recoveryAt: null,
      saving: false,
      error: null,
    };
    this.setDirty(false);
  }

  /** Runs the operation after every one enqueued before it has ended. */
  enqueue<T>(operation: () => Promise<T> | T): Promise<T> {
    const result = this.queue.then(() => operation());
    this.queue = result.catch(() => undefined);
    return result;
  }

  // Template record

  loadTemplate(record: TemplateRecord | null): void {
    this.cache = null;
    this.state = { ...this.state, template: record };
    this.schedule();
  }

  updateTemplate(change: (record: TemplateRecord | null) => TemplateRecord | null): void {
    if (this.workHeld) return;
    const next = change(this.state.template);
    if (next === this.state.template) return;
    this.state = { ...this.state, template: next };
    this.setDirty(true);
    this.queueMarkerSync();
  }

  /** The editor's question markers follow the record once the current work is done. */
  private queueMarkerSync(): void {
    if (this.markerSyncPending) return;
    this.markerSyncPending = true;
    queueMicrotask(() => {
      this.markerSyncPending = false;
      this.syncQuestionMarkers();
    });
  }

  markSavedAsCopy(): void {
    if (this.templateKind() === "generated") this.freshInstance = true;
  }

  markArrivedFromDisk(): void {
    if (this.templateKind() === "generated") this.freshInstance = true;
  }

  takeFreshInstance(): boolean {
    const fresh = this.freshInstance;
    this.freshInstance = false;
    return fresh;
  }

  templateKind(): TemplateKind | null {
    return this.state.template?.kind ?? null;
  }

  isTemplateBound(): boolean {
    return this.templateKind() === "generated";
  }

  syncQuestionMarkers(): void {
    const editor = this.liveEditor();
    if (editor) this.services.template.syncQuestionMarkers(editor, this.state.template);
  }

  onQuestionMarker(listener: (activation: unknown) => void): () => void {
    this.questionMarkerListeners.add(listener);
    return () => this.questionMarkerListeners.delete(listener);
  }

  questionMarkerActivated(activation: unknown): void {
    for (const listener of [...this.questionMarkerListeners]) listener(activation);
  }

  onBlank(listener: (activation: unknown) => void): () => void {
    this.blankListeners.add(listener);
    return () => this.blankListeners.delete(listener);
  }

  blankActivated(activation: unknown): void {
    for (const listener of [...this.blankListeners]) listener(activation);
  }

  // Inside

  private liveEditor(): Editor | null {
    return this.editor && !this.editor.isDestroyed ? this.editor : null;
  }

  private documentCache(editor: Editor): CommitCache {
    const doc = editor.state.doc;
    const held = this.services.blanks.heldState(editor);
    if (this.cache && this.cache.doc === doc && this.cache.held === held) return this.cache;
    const { doc: withoutBlanks, anchors } = this.services.blanks.saveBlankAnchors(doc, editor);
    this.cache = new CommitCache(doc, held, withoutBlanks, this.services.privacy.notPrivateSpans(withoutBlanks), anchors);
    return this.cache;
  }

  private fileObject(cache: CommitCache, state: SessionState, template: TemplateRecord | null): DocumentFileObject {
    const file: DocumentFileObject = {
      version: template ? 4 : 3,
      doc: null as unknown as JSONContent,
      markdown: "",
      comments: state.comments,
      history: this.history.events,
    };
    if (this.sourceRef != null) file.source = this.sourceRef;
    if (this.assetsRef) file.assets = this.assetsRef;
    if (state.batches.length > 0) file.reviewBatches = state.batches;
    if (state.privacyTerms.length > 0 || cache.notPrivate.length > 0) {
      file.privacy = { manual: state.privacyTerms };
      if (cache.notPrivate.length > 0) file.privacy.notPrivate = cache.notPrivate;
    }
    if (template) file.template = template;
    if (cache.anchors.length > 0) file.blanks = cache.anchors;
    // In its place among the keys, read when first asked (see CommitCache).
    Object.defineProperty(file, FILE_CACHE, { value: cache });
    Object.defineProperty(file, "doc", { get: storedDoc, enumerable: true, configurable: true });
    return file;
  }

  private publish(state: SessionState): void {
    this.snapshot = state;
    lastConsistent = state;
  }
}
