import type { DocumentSession } from "./documentSession";
import { CloseGuard } from "./closeGuard";
import { DocumentExports } from "./exports";
import type { SessionFiles } from "./fileLayer";
import { ImageInsertion } from "./images";
import { DocumentOpening } from "./opening";
import { RecoveryClient, type RecoveryEntry, type RecoveryRecord } from "./recoveryClient";
import { SaveRoad } from "./saving";
import { SessionCore, type Intent, type OpenChoice, type SessionControllerOptions, type SessionView } from "./sessionCore";
import type { DraftInputs, DraftHandle, TemplateFilePlan, TemplateMode, TemplatePlan, TransitionOutcome } from "./templateTransitions";
import { TemplateWork } from "./templateWork";

// One window shows one document. The controller decides what that document is:
// it opens files and built-in documents into the editor, guards unsaved work
// whenever something would replace it, saves and exports, keeps the banners and
// dialogs, and holds the window's close until the work is safe. Each job is a
// file of its own over the shared `SessionCore`; this class only puts them
// together and starts them.

export class DocumentSessionController {
  readonly session: DocumentSession;
  readonly files: SessionFiles;
  private readonly core: SessionCore;
  private readonly opening: DocumentOpening;
  private readonly templates: TemplateWork;
  private readonly saving: SaveRoad;
  private readonly exports: DocumentExports;
  private readonly images: ImageInsertion;
  private readonly guard: CloseGuard;

  constructor(options: SessionControllerOptions) {
    const core = new SessionCore(options);
    this.core = core;
    this.session = core.session;
    this.files = core.files;
    this.opening = core.opening = new DocumentOpening(core);
    this.templates = core.templates = new TemplateWork(core);
    this.saving = core.saving = new SaveRoad(core);
    this.exports = new DocumentExports(core);
    this.images = new ImageInsertion(core);
    this.guard = new CloseGuard(core);
  }

  // Observation

  subscribe(listener: () => void): () => void {
    return this.core.subscribe(listener);
  }

  getSnapshot = (): SessionView => this.core.view;

  get persistence(): RecoveryClient | null {
    return this.core.persistence;
  }

  busyText(): string | null {
    return this.core.busyText();
  }

  clearError(): void {
    this.core.clearError();
  }

  clearNotice(): void {
    this.core.clearNotice();
  }

  clearReport(): void {
    this.core.clearReport();
  }

  // Life

  /** Starts observing the session; inside the host also the recovery client, its list and the close guard. */
  activate(): () => void {
    const core = this.core;
    const unsubscribe = this.session.subscribe(() => core.publish());
    let removeClose = () => {};
    if (core.inHost()) {
      this.session.persistence = new RecoveryClient(this.session, {
        save: () => this.saving.saveDocument({ copy: false }),
        checkpoint: (record: RecoveryRecord) => core.call("checkpoint_recovery", { record }),
        discard: (id) => core.call("discard_recovery", { id }),
        hold: (id, hold) => core.call<boolean>("hold_recovery", { id, hold }),
        discardOnClose: (id, attempt) => core.call("discard_recovery_on_close", { id, attempt }),
        closeDiscarding: (attempt) => core.call("close_window_discarding_recovery", { attempt }),
        signal: core.signal,
        now: core.now,
        setTimer: core.setTimer,
        clearTimer: core.clearTimer,
      });
      void this.opening.loadRecoveries();
      removeClose = this.files.onCloseRequest(() => this.guard.onCloseRequested());
    }
    return () => {
      this.session.cancelRuns();
      unsubscribe();
      this.persistence?.dispose();
      this.session.persistence = null;
      removeClose();
      if (core.hold) this.guard.endHold();
      if (core.updateTimer !== null) core.clearTimer(core.updateTimer);
    };
  }

  // Opening

  newDocument = () => this.opening.newDocument();
  trySample = () => this.opening.trySample();
  startPractice = () => this.opening.startPractice();
  showWelcome = () => this.opening.showWelcome();
  newTemplate = () => this.opening.newTemplate();

  open(): Promise<void> {
    return this.opening.open();
  }

  openPath(path: string, options: { intent?: Intent; read?: Promise<string>; owner?: string | null } = {}): Promise<void> {
    return this.opening.openPath(path, options);
  }

  openTemplateForEditing(): Promise<void> {
    return this.opening.openTemplateForEditing();
  }

  confirmImport(options: { importComments: boolean }): Promise<void> {
    return this.opening.confirmImport(options);
  }

  cancelImport(): void {
    this.opening.cancelImport();
  }

  confirmOpen(choice: OpenChoice): Promise<void> {
    return this.opening.confirmOpen(choice);
  }

  cancelOpen(): void {
    this.opening.cancelOpen();
  }

  reload(stillWanted?: () => boolean): Promise<boolean> {
    return this.opening.reload(stillWanted);
  }

  laterRecovery(): void {
    this.opening.laterRecovery();
  }

  discardRecovery(id: string): Promise<void> {
    return this.opening.discardRecovery(id);
  }

  restoreRecovery = (entry: RecoveryEntry) => this.opening.restoreRecovery(entry);

  // Templates and drafting

  editPendingTemplate(viewId: string): Promise<void> {
    return this.templates.editPendingTemplate(viewId);
  }

  dismissPendingTemplate(viewId: string): void {
    this.templates.dismissPendingTemplate(viewId);
  }

  draftFromPendingTemplate(viewId: string, inputs: DraftInputs): Promise<TransitionOutcome> {
    return this.templates.draftFromPendingTemplate(viewId, inputs);
  }

  transitionTemplateToDraft(sessionId: string, revision: number, inputs: DraftInputs): Promise<TransitionOutcome> {
    return this.templates.transitionTemplateToDraft(sessionId, revision, inputs);
  }

  /** The drafted document's handle, live while its record is open, however it was opened. */
  resumeTemplateRun(): DraftHandle | null {
    return this.templates.resumeTemplateRun();
  }

  planTemplateFromDocument(): TemplatePlan | null {
    return this.templates.planTemplateFromDocument();
  }

  planTemplateFromFile(where: "banner" | "dialog" = "banner"): Promise<TemplateFilePlan> {
    return this.templates.planTemplateFromFile(where);
  }

  createTemplateFromDocument(plan: TemplatePlan, variant: TemplateMode): Promise<TransitionOutcome> {
    return this.templates.createTemplateFromDocument(plan, variant);
  }

  // Saving and exports

  save = () => this.saving.save();
  saveCopy = () => this.saving.saveCopy();

  /** The save the dialogs run: waits for saves in flight unless it is a copy. */
  guardedSave(copy: boolean, stillWanted: () => boolean): Promise<boolean> {
    return this.saving.guardedSave(copy, stillWanted);
  }

  saveDocument(options: { copy: boolean; stillWanted?: () => boolean; guarded?: boolean }): Promise<boolean> {
    return this.saving.saveDocument(options);
  }

  exportMd = () => this.exports.exportMd();
  confirmExport = () => this.exports.confirmExport();
  cancelExport = () => this.exports.cancelExport();
  exportTemplate = () => this.exports.exportTemplate();
  exportDocx = () => this.exports.exportDocx();
  exportPptx = () => this.exports.exportPptx();
  insertImage = () => this.images.insertImage();

  // Closing and leaving

  /** The close request of the window: true holds the close back. */
  onCloseRequested(): boolean {
    return this.guard.onCloseRequested();
  }

  confirmClose(choice: OpenChoice): Promise<void> {
    return this.guard.confirmClose(choice);
  }

  cancelClose(): void {
    this.guard.cancelClose();
  }

  /** "Quit Korvel" of the leave notice: the held action once more. */
  quitHeldClose(): Promise<void> {
    return this.guard.quitHeldClose();
  }

  leaveForUpdate(install: () => Promise<boolean>): Promise<"busy" | "asked" | "leaving"> {
    return this.guard.leaveForUpdate(install);
  }
}
