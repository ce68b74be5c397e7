import type { JSONContent } from "@tiptap/core";
import { EditorState } from "@tiptap/pm/state";
import { BLANK_NOT_RESTORED_NOTICE, commentsMissingBlanks, restoreBlanks } from "../editor/blankAnchors";
import { restorePrivacyState } from "../privacy/release";
import { parseTemplateSource } from "../editor/markdown";
import { extractDataImages, importMarkdown } from "../formats/markdownImport";
import { readDocumentFile, writeDocumentFile, type DocumentFile } from "../formats/mdannFile";
import { parseTemplate } from "../formats/templateFile";
import { authoringTemplateState, interruptTemplateWork, type TemplateState } from "../formats/templateRecord";
import { errorMessage } from "../host/errors";
import { WRITE_PAUSE_RELOADING } from "./documentSession";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import type { TemplateRecord } from "../formats/templateRecord";
import { hasTrackedChange } from "../changes/reviewMarkQueries";
import {
  DRAFT_TEMPLATE_ID, NEW_ID, NEW_TEMPLATE_ID, PRACTICE_ID, SAMPLE_ID, STARTER_TEMPLATE, TEMPLATE_FROM_DOCUMENT_ID, WELCOME_ID,
  isBuiltIn, practiceDocument, sampleDocument,
} from "./builtins";
import { baseName, extensionOf, formatOfPath } from "./fileLayer";
import type { RecoveryEntry, RecoveryRecord } from "./recoveryClient";
import { Superseded } from "./sessionCore";
import { whenShown } from "../ui/focusTrap";
import type { SessionCore, PendingImport, OpenChoice, Intent, Built, OpeningJob, ReplaceOptions } from "./sessionCore";

// Opening: files by format, the built-in documents, the question before
// unsaved work is replaced, the Word import's question, reload, and restoring
// a recovered document. Every open swaps the document in whole or not at all.

export const INTERRUPTED_MESSAGE = "Interrupted — the app closed while the agent was working";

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

/** The plural words of the Word import dialog's facts. */
export function importFacts(pending: Pick<PendingImport, "trackedChanges" | "comments">): string[] {
  const facts: string[] = [];
  if (pending.trackedChanges > 0) facts.push(`${plural(pending.trackedChanges, "tracked change")} will be flattened to the final text — insertions kept, deletions dropped.`);
  if (pending.comments > 0) facts.push(`${plural(pending.comments, "comment")} from Word.`);
  return facts;
}

export class DocumentOpening implements OpeningJob {
  constructor(private readonly core: SessionCore) {}

  async loadRecoveries(): Promise<void> {
    try {
      this.core.recoveries = await this.core.call<RecoveryEntry[]>("list_recovery");
      this.core.publish();
    } catch (error) {
      this.core.session.update({ error: errorMessage(error) });
    }
  }

  // A new document is for writing: the caret goes into it once it shows.
  newDocument = async () => {
    const before = this.core.session.read().id;
    await this.openBuiltIn(NEW_ID);
    const editor = this.core.editor();
    if (!editor || this.core.session.read().id === before) return;
    whenShown(() => (editor.isDestroyed ? null : editor.view.dom), () => editor.commands.focus("start"));
  };

  trySample = () => this.openBuiltIn(SAMPLE_ID);

  startPractice = () => this.openBuiltIn(PRACTICE_ID);

  showWelcome = () => this.openBuiltIn(WELCOME_ID);

  newTemplate = () => this.openBuiltIn(NEW_TEMPLATE_ID);

  openBuiltIn(id: string): Promise<void> {
    return this.core.busy("opening a document", () => this.requestOpen(id), undefined);
  }

  async open(): Promise<void> {
    const request = ++this.core.request;
    const sessionId = this.core.session.read().id;
    const operation = this.core.session.operation;
    const path = await this.core.choose("open", "open");
    if (!path || this.core.request !== request || this.core.session.read().id !== sessionId || this.core.session.operation !== operation) return;
    await this.openPath(path);
  }

  openPath(path: string, options: { intent?: Intent; read?: Promise<string>; owner?: string | null } = {}): Promise<void> {
    return this.core.busy("opening a document", () => this.requestOpen(path, options), undefined);
  }

  async openTemplateForEditing(): Promise<void> {
    const path = await this.core.choose("template", "open");
    if (!path) return;
    let read: Promise<string> | undefined;
    if (extensionOf(path) === ".mdann") {
      const name = baseName(path);
      read = this.core.files.readGrantedFile(path);
      try {
        const file = readDocumentFile(await read);
        if (file.template?.kind !== "authoring") return this.core.showError(`${name} isn't a template. Use Open to open it as a document.`);
      } catch (error) {
        return this.core.showError(`Couldn't open ${name}: ${errorMessage(error)}`);
      }
    }
    await this.openPath(path, { intent: "edit", read });
  }

  private async requestOpen(target: string, options: { intent?: Intent; read?: Promise<string>; owner?: string | null } = {}): Promise<void> {
    const request = ++this.core.request;
    this.core.pendingImport = null;
    const intent = options.intent ?? "use";
    this.core.parked = { intent, owner: options.owner ?? null };
    if (options.read) this.core.keepRead(target, request, options.read);
    else if (this.core.pendingRead?.path !== target) this.core.pendingRead = null;
    if (target !== DRAFT_TEMPLATE_ID && this.core.drafting) this.core.templates.answerDrafting(this.core.drafting, { ok: false, reason: "cancelled" });
    if (target !== TEMPLATE_FROM_DOCUMENT_ID && this.core.templateRequest) this.core.templates.answerTemplateRequest({ ok: false, reason: "cancelled" });
    const state = this.core.session.read();

    if (intent === "use" && !isBuiltIn(target)) {
      const ext = extensionOf(target);
      if (ext === ".mdannt") return this.core.templates.parkTemplateFile(target, request);
      if (ext === ".mdann" && (target !== state.path || this.core.session.templateKind() === "authoring")) {
        const read = this.core.takeRead(target, false);
        this.core.keepRead(target, request, read);
        try {
          const file = readDocumentFile(await read);
          if (this.core.superseded(request)) return;
          if (file.template?.kind === "authoring") return this.core.templates.parkSessionTemplate(target, file, request);
        } catch {
          // The failure is shown when the open runs.
        }
        if (this.core.superseded(request)) return;
      }
    }

    let flushed = false;
    if (state.path && (this.core.isDirty() || state.saving)) {
      await this.core.persistence?.flush();
      await this.core.session.enqueue(() => undefined);
      flushed = true;
      if (this.core.superseded(request)) return;
    }
    if (this.core.isDirty() || this.core.session.hasUnsentDrafts()) {
      if (flushed) await this.core.checkpoint();
      if (!this.core.superseded(request)) this.core.askBeforeOpen(target);
      return;
    }
    const noted = this.core.session.mutationRef;
    if (!(await this.core.checkpoint()) || this.core.superseded(request)) return;
    const derivedHere = target === TEMPLATE_FROM_DOCUMENT_ID && this.core.templateRequest?.plan.from === "document";
    if (this.core.isDirty() && this.core.session.mutationRef !== noted && target !== DRAFT_TEMPLATE_ID && !derivedHere) return this.core.askBeforeOpen(target);
    await this.openTarget(target, request);
  }

  async openTarget(target: string, request: number): Promise<void> {
    this.core.abortOpen?.abort();
    const abort = new AbortController();
    this.core.abortOpen = abort;
    const cancel = () => abort.abort();
    this.core.session.cancelOperations.add(cancel);
    this.core.session.operation += 1;
    const operation = this.core.session.operation;
    this.core.bannerError = null;
    this.core.reloading = false;
    const noted = { mutation: this.core.session.mutationRef, drafts: this.core.session.read().draftRevision };
    this.core.publish();
    const check = async (read?: Promise<string>) => {
      if (abort.signal.aborted || this.core.session.operation !== operation || this.core.request !== request) throw new Superseded();
      if (this.core.parked.owner !== null && this.core.parkedTemplate?.view.id !== this.core.parked.owner) throw new Superseded();
      const state = this.core.session.read();
      const changed =
        (this.core.isDirty() && this.core.session.mutationRef !== noted.mutation) || (this.core.session.hasUnsentDrafts() && state.draftRevision !== noted.drafts);
      if (changed) {
        await this.core.checkpoint();
        if (read) this.core.keepRead(target, request, read);
        this.core.askBeforeOpen(target);
        throw new Superseded();
      }
    };
    try {
      if (isBuiltIn(target)) {
        this.core.session.cancelOperations.delete(cancel);
        if (target === DRAFT_TEMPLATE_ID) return this.core.templates.swapDraft(request);
        if (target === TEMPLATE_FROM_DOCUMENT_ID) return this.core.templates.openTemplateFromDocument();
        return this.loadBuiltIn(target);
      }
      const ext = extensionOf(target);
      if (ext === ".pptx" || ext === ".docx") {
        const read = this.core.takeRead(target, true);
        const contents = await read;
        await check(read);
        const parts = await this.core.office.readPackage(contents, abort.signal);
        await check(read);
        if (ext === ".docx") {
          const scan = this.core.office.scanWord(parts);
          if (scan.trackedChanges > 0 || scan.comments > 0) {
            this.core.pendingImport = {
              path: target, contents, fingerprint: this.core.files.fingerprintOfRead(read), trackedChanges: scan.trackedChanges,
              comments: scan.comments, parts, mutation: this.core.session.mutationRef, request,
            };
            this.core.publish();
            return;
          }
        }
        this.core.session.cancelOperations.delete(cancel);
        await this.replaceDocument(target, contents, { read, parts, importComments: true });
        return;
      }
      const read = this.core.takeRead(target, false);
      const contents = await read;
      await check(read);
      this.core.session.cancelOperations.delete(cancel);
      await this.replaceDocument(target, contents, { read });
    } catch (error) {
      if (error instanceof Superseded || abort.signal.aborted) return;
      this.core.reportError(error, "open");
      if (!this.core.superseded(request)) this.core.showError(`Couldn't open ${baseName(target)}: ${errorMessage(error)}`);
    } finally {
      this.core.session.cancelOperations.delete(cancel);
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
    this.core.session.update({ path: null, displayName: entry.displayName, welcome: target === WELCOME_ID });
    if (entry.dirty) this.core.session.setDirty(true);
    else this.core.session.setDirty(false);
    this.core.publish();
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
        ? this.core.office.importWord(options.parts, { originalName, importComments: options.importComments ?? true })
        : this.core.office.importPowerPoint(options.parts, { originalName });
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
        // Drafting that was running when the file was written is interrupted now, as a review pass is.
        template: file.template ? (interruptTemplateWork(file.template as unknown as TemplateState) as unknown as TemplateRecord) : null,
        blanks: file.blanks ?? [],
      };
    }
    if (ext === ".mdannt") {
      const parsed = parseTemplate(contents);
      const refusal = parsed.diagnostics.find((d) => d.code === "missing-marker" || d.code === "unsupported-version");
      if (refusal) throw new Error(`This is not a template this version of Korvel can open: ${refusal.message}`);
      const { doc, assets } = extractDataImages(parseTemplateSource(contents));
      const template = authoringTemplateState(this.core.randomId(), options.templateStarter ? undefined : contents) as unknown as TemplateRecord;
      const warnings = parsed.diagnostics.map((d) => ({ kind: d.code, message: d.line !== undefined ? `Line ${d.line}: ${d.message}` : d.message, count: 1 }));
      const title = parsed.ok ? "Opened as a template." : "Opened as a template — fix these before drafting a document.";
      return { ...empty, doc, assets: assets ?? null, template, diagnostics: parsed.diagnostics, report: warnings.length > 0 ? { title, warnings } : null };
    }
    const imported = importMarkdown(contents);
    const report = imported.warnings ? { title: "Opened from Markdown.", warnings: imported.warnings } : null;
    return { ...empty, doc: imported.doc, assets: imported.assets ?? null, report };
  }

  async replaceDocument(name: string, contents: string, options: ReplaceOptions = {}): Promise<void> {
    if (!this.core.editor()) throw new Error("The editor is not ready.");
    const built = await this.buildContent(name, contents, options);
    this.installDocument(built, name, baseName(name), options);
  }

  /** Swaps a built document in; when any step throws, everything it touched is put back. */
  installDocument(built: Built, name: string, displayName: string, options: ReplaceOptions): void {
    const editor = this.core.editor();
    if (!editor) throw new Error("The editor is not ready.");
    const session = this.core.session;
    const terms = built.privacy?.manual ?? [];
    const docJson: JSONContent = editor.schema.topNodeType.spec.attrs?.korvelPrivateTerms && terms.length > 0
      ? { ...built.doc, attrs: { ...built.doc.attrs, korvelPrivateTerms: terms } }
      : built.doc;
    const doc = editor.schema.nodeFromJSON(docJson);
    doc.check();

    this.core.report = null;
    this.core.notice = null;
    this.core.templateDiagnostics = [];
    this.core.parkedTemplate = null;
    this.core.pendingImport = null;
    if (this.core.drafting && !options.draft) this.core.templates.answerDrafting(this.core.drafting, this.core.templates.staleDrafting(this.core.drafting));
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
      session.leavingDocument();
      // A fresh state: no undo history reaches back into the previous document.
      editor.view.updateState(EditorState.create({ schema: editor.schema, doc, plugins: editor.state.plugins }));
      this.core.resetForDocument();
      // Interrupted work is judged against the new document's marks.
      if (built.filePath !== null) comments = repairInterrupted(built.comments, (id) => hasTrackedChange(editor, id));
      session.applyComments({ type: "set", comments });
      session.history.replace(built.history);
      session.setBatches(built.batches ?? []);
      session.loadPrivacyTerms(terms);
      session.loadTemplate(built.template);
      restorePrivacyState(editor, built.privacy);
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
    this.core.templateDiagnostics = built.diagnostics;
    this.core.report = built.report;

    const oldId = session.read().id;
    session.replaced(built.filePath, displayName, options.practice ?? false);
    const discard = this.core.discardAfterOpen;
    this.core.discardAfterOpen = null;
    if (discard && discard.sessionId === oldId) void this.core.persistence?.discardRecord(oldId).catch(() => undefined);
    session.markArrivedFromDisk();
    this.core.reloading = false;
    session.setWritePause(null);
    session.externalConflict = false;
    if (built.filePath === null) session.setDirty(true);
    if (options.read && built.filePath) this.core.files.adoptReadFingerprint(built.filePath, options.read);
    if (!options.internal) {
      void this.core.files.recordRecentDocument(name).catch(() => undefined);
      this.core.signal("Document.opened", { format: formatOfPath(name), commentCount: String(comments.length) });
    }
    this.core.publish();
  }

  async confirmImport(options: { importComments: boolean }): Promise<void> {
    const pending = this.core.pendingImport;
    if (!pending) return;
    if (pending.request !== this.core.request) {
      this.core.pendingImport = null;
      return this.core.publish();
    }
    if (this.core.session.mutationRef !== pending.mutation && this.core.isDirty()) {
      this.core.pendingImport = null;
      this.core.keepRead(pending.path, this.core.request, Promise.resolve(pending.contents));
      return this.core.askBeforeOpen(pending.path);
    }
    this.core.pendingImport = null;
    ++this.core.request;
    this.core.publish();
    try {
      await this.replaceDocument(pending.path, pending.contents, { parts: pending.parts, importComments: options.importComments });
    } catch (error) {
      this.core.reportError(error, "open");
      this.core.showError(`Couldn't open ${baseName(pending.path)}: ${errorMessage(error)}`);
    }
  }

  cancelImport(): void {
    this.core.pendingImport = null;
    this.core.publish();
  }

  async confirmOpen(choice: OpenChoice): Promise<void> {
    const target = this.core.pendingOpen;
    if (target === null) return;
    const request = ++this.core.request;
    if (this.core.pendingRead) this.core.pendingRead.request = request;
    const draftTarget = target === DRAFT_TEMPLATE_ID || target === TEMPLATE_FROM_DOCUMENT_ID;
    if (target === DRAFT_TEMPLATE_ID && this.core.drafting) this.core.drafting.request = request;
    const noted = this.core.session.mutationRef;
    const sessionId = this.core.session.read().id;
    if (choice === "discard") {
      this.core.discardAfterOpen = { sessionId, request };
    } else {
      const saved = await this.core.saving.guardedSave(choice === "copy", () => this.core.request === request);
      if (!saved || this.core.isDirty()) {
        await this.core.checkpoint();
        return;
      }
      if (!(await this.core.checkpoint())) return;
    }
    if (this.core.superseded(request) || (!draftTarget && choice !== "discard" && this.core.session.mutationRef !== noted)) return;
    this.core.pendingOpen = null;
    this.core.publish();
    await this.core.busy("opening a document", () => this.openTarget(target, request), undefined);
    if (this.core.session.read().id === sessionId) {
      this.core.discardAfterOpen = null;
      await this.core.checkpoint();
    }
  }

  cancelOpen(): void {
    if (this.core.pendingOpen === DRAFT_TEMPLATE_ID && this.core.drafting) this.core.templates.answerDrafting(this.core.drafting, { ok: false, reason: "cancelled" });
    if (this.core.pendingOpen === TEMPLATE_FROM_DOCUMENT_ID && this.core.templateRequest) this.core.templates.answerTemplateRequest({ ok: false, reason: "cancelled" });
    ++this.core.request;
    this.core.discardAfterOpen = null;
    this.core.pendingRead = null;
    this.core.parked = { intent: "use", owner: null };
    this.core.pendingOpen = null;
    this.core.publish();
  }

  reload(stillWanted: () => boolean = () => true): Promise<boolean> {
    return this.core.busy("reloading the document", () => this.runReload(stillWanted), false);
  }

  private async runReload(stillWanted: () => boolean): Promise<boolean> {
    const path = this.core.session.read().path;
    if (!this.core.editor() || !path) return false;
    const operation = ++this.core.session.operation;
    const request = ++this.core.request;
    this.core.reloading = true;
    this.core.session.setWritePause(WRITE_PAUSE_RELOADING);
    this.core.bannerError = null;
    this.core.publish();
    try {
      if (!(await this.core.checkpoint())) return false;
      const mutation = this.core.session.mutationRef;
      if (this.core.session.operation !== operation || this.core.request !== request || this.core.session.mutationRef !== mutation || !stillWanted()) return false;
      const read = this.core.files.readGrantedFile(path);
      await this.replaceDocument(path, await read, { read });
      return true;
    } catch (error) {
      this.core.reportError(error, "open");
      this.core.showError(`Couldn't reload ${baseName(path)}: ${errorMessage(error)}`);
      return false;
    } finally {
      this.core.reloading = false;
      if (this.core.session.writePause === WRITE_PAUSE_RELOADING) this.core.session.setWritePause(null);
      this.core.publish();
    }
  }

  /** The Library renamed the open document's file: the window follows it. */
  retarget(path: string): void {
    const session = this.core.session;
    ++session.operation;
    session.update({ path, displayName: baseName(path) });
    this.core.publish();
  }

  /** The Library moved the open document's file to its trash: the copy here has no file any more. */
  detach(): void {
    const session = this.core.session;
    const path = session.read().path;
    ++session.operation;
    this.core.reloading = false;
    this.core.notice = `${path ? baseName(path) : "This document"} is now in the Library trash. The copy open here is unsaved — Save it to put it back.`;
    // The name stays as the toolbar showed it, without the file's ending.
    session.update({ path: null, ...(path ? { displayName: baseName(path).replace(/\.mdann$/i, "") } : {}) });
    session.setDirty(true);
    this.core.publish();
  }

  /** A reload the Library asked for found another document or change in the way: the file counts as changed outside. */
  markChangedOnDisk(): void {
    this.core.session.externalConflict = true;
    this.core.publish();
  }

  laterRecovery(): void {
    this.core.recoveries = [];
    this.core.publish();
  }

  async discardRecovery(id: string): Promise<void> {
    try {
      await this.core.call("discard_recovery", { id });
      this.core.recoveries = this.core.recoveries.filter((entry) => entry.id !== id);
      this.core.publish();
    } catch (error) {
      this.core.showError(`Couldn't discard recovery: ${errorMessage(error)}`);
    }
  }

  restoreRecovery = (entry: RecoveryEntry) =>
    this.core.busy("restoring a recovered document", async () => {
      const request = ++this.core.request;
      const sessionId = this.core.session.read().id;
      const still = () => this.core.request === request && this.core.session.read().id === sessionId;
      const risky = () => this.core.isDirty() || Object.keys(this.core.session.read().drafts).length > 0;
      if (risky() && !(await this.core.checkpoint())) return;
      let noted = this.core.session.mutationRef;
      let record: RecoveryRecord;
      try {
        record = await this.core.call<RecoveryRecord>("load_recovery", { id: entry.id });
      } catch (error) {
        return this.core.showError(`Couldn't restore recovery: ${errorMessage(error)}`);
      }
      while (still() && this.core.session.mutationRef !== noted) {
        noted = this.core.session.mutationRef;
        if (!(await this.core.checkpoint())) return;
      }
      if (!still()) return;
      try {
        await this.replaceDocument("Recovery.mdann", writeDocumentFile(record.file as DocumentFile), { internal: true });
      } catch (error) {
        return this.core.showError(`Couldn't restore recovery: ${errorMessage(error)}`);
      }
      const drafts = record.drafts ?? {};
      this.core.session.update({ welcome: false, id: record.id, path: null, displayName: record.displayName, drafts });
      this.core.session.setDirty(true);
      this.core.recoveries = this.core.recoveries.filter((item) => item.id !== entry.id);
      this.core.signal("Document.opened", { format: "mdann", commentCount: String(this.core.session.read().comments.length) });
      this.core.publish();
    }, undefined);
}
