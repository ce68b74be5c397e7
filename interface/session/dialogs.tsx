import { useState } from "react";
import { Modal } from "../ui/ModalDialog";
import { DRAFT_TEMPLATE_ID, incomingName } from "./builtins";
import { baseName } from "./fileLayer";
import type { RecoveryEntry } from "./recoveryClient";
import { importFacts } from "./opening";
import type { OpenChoice, PendingImport } from "./sessionCore";

// The document shell's dialogs. Each sits above the window on the page's one
// dismiss stack, so Escape or a press outside acts as its cancel.

export { Modal };

export interface UnsavedWorkDialogProps {
  /** The open document's file name, or none when it was never saved. */
  currentName: string | null;
  /** What would replace it; null when the window is closing. */
  incoming: string | null;
  forUpdate: boolean;
  drafting: "template" | "document" | null;
  failure: boolean;
  onChoose(choice: OpenChoice): void;
  onCancel(): void;
}

export function UnsavedWorkDialog(props: UnsavedWorkDialogProps) {
  const { currentName, incoming, forUpdate, drafting, failure } = props;
  const title = forUpdate
    ? "Save changes before updating?"
    : drafting === "template"
      ? "Save the template before drafting?"
      : drafting === "document"
        ? "Save changes before drafting a document?"
        : incoming === null
          ? "Save changes before closing?"
          : `Save changes before opening ${incoming}?`;
  const text = failure
    ? "The document could not be saved. Retry, save a copy, or cancel to keep working."
    : forUpdate
      ? `${currentName ?? "This document"} has unsaved work. Save it before Korvel restarts to install the update, or cancel to keep working and update later.`
      : drafting === "template"
        ? `${currentName ?? "This template"} has unsaved changes. The drafted document replaces it in this window: save the template first, or explicitly discard its changes and recovery checkpoints. Nothing is sent until you choose.`
        : drafting === "document"
          ? `${currentName ?? "This document"} has unsaved work. The drafted document replaces it in this window: save it first, or explicitly discard it and its recovery checkpoints. Nothing is sent until you choose.`
          : `${currentName ?? "This document"} has unsaved work. Save it before continuing, or explicitly discard the document and its recovery checkpoints.`;
  const primary = failure ? "Retry" : forUpdate ? "Save and update" : drafting ? "Save and draft" : incoming === null ? "Save and close" : "Save and open";
  return (
    <Modal title={title} onDismiss={props.onCancel}>
      <p className="modal-text">{text}</p>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={props.onCancel}>Cancel</button>
        {!failure && !forUpdate && (
          <button type="button" className="button danger" onClick={() => props.onChoose("discard")}>Discard changes</button>
        )}
        <button type="button" className="button" onClick={() => props.onChoose("copy")}>Save a copy</button>
        <button type="button" className="button primary" onClick={() => props.onChoose("save")}>{primary}</button>
      </div>
    </Modal>
  );
}

export function openDialogNames(target: string, currentPath: string | null) {
  return { incoming: incomingName(target, baseName), drafting: target === DRAFT_TEMPLATE_ID, currentName: currentPath ? baseName(currentPath) : null };
}

export function RecoveryDialog({ entries, onRestore, onDiscard, onLater }: {
  entries: RecoveryEntry[];
  onRestore(entry: RecoveryEntry): void;
  onDiscard(id: string): void;
  onLater(): void;
}) {
  return (
    <Modal title="Recover unfinished work" onDismiss={onLater}>
      <p className="modal-text">Restore opens a detached copy that requires Save. Later keeps these checkpoints available next time.</p>
      <ul className="recovery-list">
        {entries.map((entry) => (
          <li key={entry.id} className="recovery-row">
            <div className="recovery-facts">
              <strong>{entry.displayName}</strong>
              {entry.error ? (
                <span role="alert" className="recovery-error">{entry.error}</span>
              ) : (
                <span className="recovery-when">Checkpoint saved {new Date(entry.checkpointedAt).toLocaleString()}</span>
              )}
            </div>
            <div className="button-row">
              <button type="button" className="button primary small" disabled={entry.error !== null} onClick={() => onRestore(entry)}>Restore</button>
              <button type="button" className="button small" onClick={() => onDiscard(entry.id)}>Discard</button>
            </div>
          </li>
        ))}
      </ul>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={onLater}>Later</button>
      </div>
    </Modal>
  );
}

export function WordImportDialog({ pending, onImport, onCancel }: { pending: PendingImport; onImport(importComments: boolean): void; onCancel(): void }) {
  const [importComments, setImportComments] = useState(true);
  return (
    <Modal title={`Import ${baseName(pending.path) || "document"}`} onDismiss={onCancel}>
      {importFacts(pending).map((fact) => (
        <p key={fact} className="modal-text">{fact}</p>
      ))}
      {pending.comments > 0 && (
        <label className="modal-check">
          <input type="checkbox" checked={importComments} onChange={(event) => setImportComments(event.target.checked)} /> Import Word comments as discussion threads
        </label>
      )}
      <p className="modal-note">The original file is left untouched. Formatting is preserved so the document can be exported back to Word.</p>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={onCancel}>Cancel</button>
        <button type="button" className="button primary" onClick={() => onImport(importComments)}>Import</button>
      </div>
    </Modal>
  );
}

export function LeaveNotice({ onQuit }: { onQuit(): void }) {
  return (
    <Modal title="Korvel is still closing this window." role="alertdialog">
      <p className="modal-text">Editing stays locked because the close can’t be called off now. If the window doesn’t close, quit Korvel.</p>
      <div className="button-row modal-actions">
        <button type="button" className="button primary" onClick={onQuit}>Quit Korvel</button>
      </div>
    </Modal>
  );
}
