import type { JSONContent } from "@tiptap/core";
import { parseTemplateSource } from "../editor/markdown";
import { extractDataImages } from "../formats/markdownImport";
import type { DocumentFile } from "../formats/mdannFile";
import { parseTemplate, type TemplateDiagnostic } from "../formats/templateFile";
import { templateSourceOf, type TemplateSourceResult } from "../formats/templateSource";
import { errorMessage } from "../host/errors";
import { markPrivateTerms } from "../privacy/release";
import { checkTemplateSourcePath } from "../formats/templateSources";
import { DRAFT_TEMPLATE_ID, TEMPLATE_FROM_DOCUMENT_ID } from "./builtins";
import { baseName, extensionOf } from "./fileLayer";
import {
  NO_HEADINGS, OPENED_BEFORE_DRAFTING, checkDraftInputs, draftDisplayName, type DraftHandle, type DraftInputs, type TemplatePlan,
  type TemplateFilePlan, type TemplateMode, type TransitionOutcome,
} from "./templateTransitions";
import type { PrivateTerm } from "../editor/privacyMarks";
import { pendingTemplateView } from "../templates/draftPlan";
import type { SessionCore, DraftingRequest, TemplateFromDocumentRequest, Built, TemplateJob } from "./sessionCore";

// Templates and drafting transitions: a template opened for use is parked
// beside the current document; drafting from it, or from the template being
// written, and making a template from a document replace the document only
// through the opening's guards.

export class TemplateWork implements TemplateJob {
  private planTicket = 0;

  constructor(private readonly core: SessionCore) {}

  async parkTemplateFile(path: string, request: number): Promise<void> {
    const name = baseName(path);
    try {
      const text = await this.core.takeRead(path, false);
      if (this.core.superseded(request)) return;
      const parsed = parseTemplate(text);
      const refusal = parsed.diagnostics.find((d) => d.code === "missing-marker" || d.code === "unsupported-version");
      if (refusal) return this.core.showError(`Couldn't open ${name}: This is not a template this version of Korvel can open: ${refusal.message}`);
      const snapshot = templateSourceOf(extractDataImages(parseTemplateSource(text)).doc);
      const diagnostics = snapshot.ok || !parsed.ok ? parsed.diagnostics : snapshot.diagnostics;
      this.park(path, "mdannt", snapshot, diagnostics, 0, [], this.core.randomId());
    } catch (error) {
      this.core.reportError(error, "open");
      if (!this.core.superseded(request)) this.core.showError(`Couldn't open ${name}: ${errorMessage(error)}`);
    }
  }

  parkSessionTemplate(path: string, file: DocumentFile, request: number): void {
    if (this.core.superseded(request)) return;
    const snapshot = templateSourceOf(file.doc);
    const marked = new Set<string>();
    const visit = (node: JSONContent) => {
      for (const mark of node.marks ?? []) if ((mark.type === "insertion" || mark.type === "deletion") && mark.attrs?.commentId) marked.add(String(mark.attrs.commentId));
      for (const child of node.content ?? []) visit(child);
    };
    visit(file.doc);
    const authoringId = String((file.template as { authoringId?: unknown } | undefined)?.authoringId ?? this.core.randomId());
    this.park(path, "session", snapshot, snapshot.diagnostics, marked.size, file.privacy?.manual ?? [], authoringId);
  }

  private park(
    path: string, origin: "mdannt" | "session", snapshot: TemplateSourceResult, diagnostics: TemplateDiagnostic[], pendingProposals: number,
    terms: PrivateTerm[], authoringId: string,
  ): void {
    this.core.pendingRead = null;
    this.core.parkedTemplate = {
      path,
      snapshot,
      terms,
      authoringId,
      view: pendingTemplateView(
        this.core.randomId(), baseName(path), origin, snapshot.ok ? snapshot.contract : undefined, diagnostics, pendingProposals,
      ),
    };
    this.core.bannerError = null;
    this.core.publish();
  }

  editPendingTemplate(viewId: string): Promise<void> {
    const parked = this.core.parkedTemplate;
    if (!parked || parked.view.id !== viewId) return Promise.resolve();
    return this.core.opening.openPath(parked.path, { intent: "edit", owner: viewId });
  }

  dismissPendingTemplate(viewId: string): void {
    if (this.core.parkedTemplate?.view.id !== viewId) return;
    this.core.parkedTemplate = null;
    if (this.core.drafting && this.core.drafting.origin === viewId) {
      if (this.core.pendingOpen === DRAFT_TEMPLATE_ID) this.core.pendingOpen = null;
      this.answerDrafting(this.core.drafting, { ok: false, reason: "cancelled" });
    }
    if (this.core.parked.owner === viewId) {
      this.core.pendingOpen = null;
      this.core.pendingRead = null;
      this.core.parked = { intent: "use", owner: null };
    }
    this.core.publish();
  }

  private transitionBusy(): boolean {
    return this.core.leaving || this.core.hold !== null || this.core.drafting !== null || this.core.pendingOpen !== null || this.core.pendingImport !== null || this.core.pendingClose;
  }

  answerDrafting(request: DraftingRequest, outcome: TransitionOutcome): void {
    if (this.core.drafting === request) this.core.drafting = null;
    request.answer(outcome);
    this.core.publish();
  }

  staleDrafting(request: DraftingRequest): TransitionOutcome {
    return request.origin === "live" ? { ok: false, reason: "stale" } : { ok: false, reason: "stale", message: OPENED_BEFORE_DRAFTING };
  }

  private startDrafting(fields: Omit<DraftingRequest, "request" | "draftRevision" | "answer">): Promise<TransitionOutcome> {
    return new Promise((answer) => {
      const request: DraftingRequest = { ...fields, request: ++this.core.request, draftRevision: this.core.session.read().draftRevision, answer };
      this.core.drafting = request;
      this.core.lastDrafting = request;
      void this.core.busy("drafting a document", () => this.prepareDrafting(request).then(() => true), false).then((ran) => {
        if (!ran && this.core.drafting === request) this.answerDrafting(request, { ok: false, reason: "busy" });
      });
    });
  }

  draftFromPendingTemplate(viewId: string, inputs: DraftInputs): Promise<TransitionOutcome> {
    const parked = this.core.parkedTemplate;
    if (!parked || parked.view.id !== viewId || !this.core.editor()) return Promise.resolve({ ok: false, reason: "stale" });
    if (this.transitionBusy()) return Promise.resolve({ ok: false, reason: "busy" });
    if (!parked.snapshot.ok || !parked.view.runnable) return Promise.resolve({ ok: false, reason: "invalid", diagnostics: parked.view.diagnostics });
    const limit = checkDraftInputs(inputs);
    if (limit) return Promise.resolve({ ok: false, reason: "invalid", message: limit });
    return this.startDrafting({
      sessionId: this.core.session.read().id, mutation: this.core.session.mutationRef, inputs, sourceHash: parked.snapshot.contentHash!, origin: viewId,
    });
  }

  transitionTemplateToDraft(sessionId: string, revision: number, inputs: DraftInputs): Promise<TransitionOutcome> {
    const editor = this.core.editor();
    if (!editor) return Promise.resolve({ ok: false, reason: "stale" });
    if (this.transitionBusy()) return Promise.resolve({ ok: false, reason: "busy" });
    if (sessionId !== this.core.session.read().id || revision !== this.core.session.mutationRef || this.core.session.templateKind() !== "authoring") {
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
      const state = this.core.session.read();
      if (state.path && (this.core.isDirty() || state.saving)) {
        await this.core.persistence?.flush();
        await this.core.session.enqueue(() => undefined);
      }
      if (this.core.drafting !== request) return;
      if (this.core.request !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      if (this.core.isDirty() || this.core.session.hasUnsentDrafts() || this.core.session.runsAtRisk() > 0) return this.core.askBeforeOpen(DRAFT_TEMPLATE_ID);
      const mutation = this.core.session.mutationRef;
      const drafts = this.core.session.read().draftRevision;
      if (!(await this.core.checkpoint())) return this.answerDrafting(request, { ok: false, reason: "checkpoint" });
      if (this.core.drafting !== request) return;
      if (this.core.request !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      if (this.core.session.read().draftRevision !== drafts) continue;
      if (request.origin !== "live" && this.core.session.mutationRef !== mutation) continue;
      if (request.origin !== "live") request.mutation = this.core.session.mutationRef;
      return this.core.opening.openTarget(DRAFT_TEMPLATE_ID, request.request);
    }
  }

  async swapDraft(requestNumber: number): Promise<void> {
    const request = this.core.drafting;
    if (!request) return;
    const editor = this.core.editor();
    if (!editor) return this.answerDrafting(request, { ok: false, reason: "stale" });
    const session = this.core.session;
    const sameSession = session.read().id === request.sessionId;
    if (sameSession && requestNumber === request.request && session.read().draftRevision !== request.draftRevision) {
      await this.core.checkpoint();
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
      authoringId = record.authoringId ?? this.core.randomId();
    } else {
      if (!sameSession || requestNumber !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
      if (session.mutationRef !== request.mutation) return this.prepareDrafting(request);
      const parked = this.core.parkedTemplate;
      if (!parked || parked.view.id !== request.origin || !parked.snapshot.ok) return this.answerDrafting(request, this.staleDrafting(request));
      ({ snapshot, terms, authoringId } = parked);
      // The evidence may be taken from the document open until now: what it keeps private stays private in the draft.
      const open = session.read().privacyTerms.filter((term) => !terms.some((known) => known.value === term.value));
      terms = [...terms, ...open];
    }
    let built: Built;
    try {
      const template = this.core.draftingPort.newGeneratedTemplateState(snapshot, request.inputs, authoringId);
      const skeleton = this.core.draftingPort.templateSkeleton(snapshot.contract!);
      editor.schema.nodeFromJSON(skeleton).check();
      built = {
        doc: skeleton, filePath: null, assets: null, source: null, comments: [], history: [], batches: [], privacy: { manual: terms },
        template, blanks: [], report: null, diagnostics: [],
      };
      this.core.opening.installDocument(built, "Draft.mdann", draftDisplayName(snapshot.contract), { internal: true, draft: true });
    } catch (error) {
      return this.answerDrafting(request, { ok: false, reason: "invalid", message: errorMessage(error) });
    }
    const checkpointed = await this.core.checkpoint().catch(() => false);
    if (this.core.drafting !== request) return;
    if (this.core.request !== request.request) return this.answerDrafting(request, this.staleDrafting(request));
    if (!checkpointed) return this.answerDrafting(request, { ok: false, reason: "checkpoint" });
    const handle = this.draftHandle(request);
    if (!handle || !handle.isLive()) return this.answerDrafting(request, this.staleDrafting(request));
    this.answerDrafting(request, { ok: true, handle });
  }

  /** With a request, live only while that request is the last drafting; without one, while the record is open. */
  private draftHandle(request: DraftingRequest | null): DraftHandle | null {
    const record = this.core.session.read().template as { kind?: string; instanceId?: string; pinned?: { sourceHash?: string } } | null;
    if (record?.kind !== "generated" || !record.instanceId || !record.pinned?.sourceHash) return null;
    const sessionId = this.core.session.read().id;
    const { instanceId } = record;
    const sourceHash = record.pinned.sourceHash;
    return Object.freeze({
      sessionId,
      instanceId,
      sourceHash,
      isLive: () => {
        const now = this.core.session.read().template as typeof record;
        return (request === null || this.core.lastDrafting === request) && this.core.session.read().id === sessionId && now?.kind === "generated" &&
          now.instanceId === instanceId && now.pinned?.sourceHash === sourceHash && this.core.editor() !== null;
      },
    });
  }

  /** The drafted document's handle, however it was opened: a draft reopened from disk or recovery resumes too. */
  resumeTemplateRun(): DraftHandle | null {
    return this.draftHandle(null);
  }

  planTemplateFromDocument(): TemplatePlan | null {
    const editor = this.core.editor();
    const state = this.core.session.read();
    if (!editor || state.welcome || this.core.session.templateKind() === "authoring") return null;
    try {
      const derived = this.core.draftingPort.deriveTemplateFromDocument(editor.getJSON());
      return { from: "document", documentName: state.displayName, sessionId: state.id, revision: this.core.session.mutationRef, derived };
    } catch {
      return null;
    }
  }

  /** Where a refusal is shown besides the answer: "banner" also puts it in the window's banner. */
  planTemplateFromFile(where: "banner" | "dialog" = "banner"): Promise<TemplateFilePlan> {
    return this.core.busy("reading a document", () => this.readTemplateFile(where), null);
  }

  private async readTemplateFile(where: "banner" | "dialog"): Promise<TemplateFilePlan> {
    const ticket = ++this.planTicket;
    const { request } = this.core;
    const sessionId = this.core.session.read().id;
    const operation = this.core.session.operation;
    const editor = this.core.editor();
    const wanted = () =>
      ticket === this.planTicket && this.core.request === request && this.core.session.read().id === sessionId && this.core.editor() === editor;
    const refuse = (message: string): TemplateFilePlan => {
      if (where === "banner") this.core.showError(message);
      return { ok: false, message };
    };
    let path: string | null;
    try {
      path = await this.core.files.pickDocument("open", null);
    } catch (error) {
      this.core.reportError(error, "open");
      return refuse(`Couldn't choose a file: ${errorMessage(error)}`);
    }
    if (!path || !wanted() || this.core.session.operation !== operation || !editor) return null;
    const problem = checkTemplateSourcePath(path);
    if (problem) return refuse(problem);
    const name = baseName(path) || "that document";
    try {
      const binary = [".docx", ".pptx"].includes(extensionOf(path));
      const contents = await this.core.files.readGrantedFile(path, binary);
      if (!wanted()) return null;
      const parts = binary ? await this.core.office.readPackage(contents, new AbortController().signal) : undefined;
      if (!wanted()) return null;
      const source = this.core.office.readTemplateSource(path, contents, parts);
      if (!source.ok) return refuse(source.message);
      const marked = markPrivateTerms(editor.schema.nodeFromJSON(source.doc), source.privateTerms);
      const derived = this.core.draftingPort.deriveTemplateFromDocument(marked.toJSON());
      return { ok: true, plan: { from: "file", documentName: name, sessionId, revision: this.core.session.mutationRef, derived } };
    } catch (error) {
      if (!wanted()) return null;
      this.core.reportError(error, "open");
      return refuse(`Couldn't make a template from ${name}: ${errorMessage(error)}`);
    }
  }

  answerTemplateRequest(outcome: TransitionOutcome): void {
    const request = this.core.templateRequest;
    this.core.templateRequest = null;
    request?.answer(outcome);
  }

  private planOutdated(plan: TemplatePlan): boolean {
    return plan.from === "document" && (plan.sessionId !== this.core.session.read().id || plan.revision !== this.core.session.mutationRef);
  }

  createTemplateFromDocument(plan: TemplatePlan, variant: TemplateMode): Promise<TransitionOutcome> {
    if (!this.core.editor()) return Promise.resolve({ ok: false, reason: "stale" });
    if (this.core.templateRequest || this.transitionBusy()) return Promise.resolve({ ok: false, reason: "busy" });
    if (this.planOutdated(plan)) return Promise.resolve({ ok: false, reason: "stale" });
    if (!plan.derived.ok) return Promise.resolve({ ok: false, reason: "invalid", message: NO_HEADINGS });
    const text = plan.derived.variants[variant]?.source;
    if (text === undefined) return Promise.resolve({ ok: false, reason: "invalid" });
    return new Promise((answer) => {
      const request: TemplateFromDocumentRequest = { plan, text, draftRevision: this.core.session.read().draftRevision, answer };
      this.core.templateRequest = request;
      void this.core.opening.openBuiltIn(TEMPLATE_FROM_DOCUMENT_ID).then(() => {
        if (this.core.templateRequest === request && this.core.pendingOpen !== TEMPLATE_FROM_DOCUMENT_ID) this.answerTemplateRequest({ ok: false, reason: "busy" });
      });
    });
  }

  async openTemplateFromDocument(): Promise<void> {
    const request = this.core.templateRequest;
    if (!request) return;
    if (this.planOutdated(request.plan)) return this.answerTemplateRequest({ ok: false, reason: "stale" });
    if (this.core.session.read().draftRevision !== request.draftRevision) {
      await this.core.checkpoint();
      request.draftRevision = this.core.session.read().draftRevision;
      return this.core.askBeforeOpen(TEMPLATE_FROM_DOCUMENT_ID);
    }
    this.core.templateRequest = null;
    try {
      await this.core.opening.replaceDocument("Untitled.mdannt", request.text, { templateStarter: true });
    } catch (error) {
      request.answer({ ok: false, reason: "invalid", message: errorMessage(error) });
      throw error;
    }
    this.core.session.update({ path: null, displayName: "Untitled template" });
    this.core.session.setDirty(true);
    this.core.publish();
    request.answer({ ok: true });
  }
}
