import { writeDocumentFile } from "../formats/mdannFile";
import { errorMessage, toAppError } from "../host/errors";
import { baseName, extensionOf, withoutKnownExtension } from "./fileLayer";
import type { SavingJob, SessionCore } from "./sessionCore";

// The save road: one write at a time in the session's queue, the expected
// fingerprint of the path, and what the status line says of it.

export const CONFLICT_MESSAGE = "The file changed outside Korvel. Reload it or save a copy.";
export const PRACTICE_NOTICE = "The practice document isn't saved or exported. Choose New to start a document of your own.";

export const defaultName = (displayName: string, extension: string) => `${withoutKnownExtension(displayName)}${extension}`;

export class SaveRoad implements SavingJob {
  constructor(private readonly core: SessionCore) {}

  save = () => this.saveDocument({ copy: false });

  saveCopy = () => this.saveDocument({ copy: true });

  /** The save the dialogs run: waits for saves in flight unless it is a copy. */
  guardedSave(copy: boolean, stillWanted: () => boolean): Promise<boolean> {
    return this.saveDocument({ copy, stillWanted, guarded: !copy });
  }

  async saveDocument({ copy, stillWanted = () => true, guarded = false }: { copy: boolean; stillWanted?: () => boolean; guarded?: boolean }): Promise<boolean> {
    const session = this.core.session;
    // The welcome screen hides the editor: there is no document to save yet.
    if (!this.core.editor() || session.read().welcome) return false;
    if (session.read().practice) {
      this.core.notice = PRACTICE_NOTICE;
      this.core.publish();
      return false;
    }
    if (session.isWorkHeld() || this.core.reloading) return false;
    this.core.bannerError = null;
    const sessionId = session.read().id;
    const operation = session.operation;
    if (guarded) {
      while ((this.core.savesInFlight.get(sessionId) ?? 0) > 0 && session.read().id === sessionId && session.operation === operation) {
        await session.enqueue(() => undefined);
      }
      if (session.read().id !== sessionId || session.operation !== operation || session.isWorkHeld() || this.core.reloading) return false;
    }
    if (!copy && (session.writePause !== null || session.externalConflict)) {
      if (!guarded || stillWanted()) this.core.showError(session.writePause ?? CONFLICT_MESSAGE);
      return false;
    }
    let target = session.read().path;
    if (copy || !target) {
      const chosen = await this.core.choose("mdann", "save", defaultName(session.read().displayName, ".mdann"));
      if (!chosen || session.read().id !== sessionId || session.isWorkHeld()) return false;
      target = extensionOf(chosen) === ".mdann" ? chosen : `${chosen}.mdann`;
    }
    const mutation = session.mutationRef;
    const currentPath = session.read().path;
    const toCurrent = target === currentPath;
    const file = session.capture().file!;
    const commentCount = String(file.comments.length);
    this.core.savesInFlight.set(sessionId, (this.core.savesInFlight.get(sessionId) ?? 0) + 1);
    session.update({ saving: true, error: null });
    this.core.publish();
    const still = () => session.read().id === sessionId && session.operation === operation;
    let outcome: "written" | "skipped" | unknown = "skipped";
    try {
      outcome = await session.enqueue(async () => {
        if (!still() || (toCurrent && session.read().path !== currentPath) || session.isWorkHeld()) return "skipped";
        await this.core.files.writeGrantedFile(target!, writeDocumentFile(file));
        return "written";
      });
    } catch (error) {
      this.core.reportError(error, "save");
      if (still()) {
        if (toCurrent && toAppError(error).code === "revisionConflict") session.externalConflict = true;
        if (stillWanted()) {
          session.update({ error: `Couldn't save: ${errorMessage(error)}` });
          this.core.bannerError = `Couldn't save ${baseName(target)}: ${errorMessage(error)}`;
        }
      }
      outcome = "failed";
    } finally {
      const left = (this.core.savesInFlight.get(sessionId) ?? 1) - 1;
      this.core.savesInFlight.set(sessionId, left);
      if (session.read().id === sessionId) session.update({ saving: left > 0 });
      this.core.publish();
    }
    if (outcome !== "written") return false;
    this.core.signal("Document.saved", { commentCount });
    if (!still()) return true;
    this.core.notice = null;
    void this.core.files.reportLibrarySave(target).catch(() => undefined);
    session.update({ path: target, displayName: baseName(target) });
    if (copy) {
      session.externalConflict = false;
      session.markSavedAsCopy();
    }
    void this.core.files.recordRecentDocument(target).catch(() => undefined);
    if (session.mutationRef === mutation) session.setDirty(false);
    else session.update({ savedRevision: mutation });
    this.core.publish();
    await this.core.checkpoint();
    return true;
  }
}
