import { Modal } from "../ui/ModalDialog";
import type { DraftAssessment, DraftItem } from "./assessDraft";

// Asked before a drafted document with gaps is exported as plain Markdown:
// what is still missing, each with a way to go and look at it.

const GROUPS: { key: Exclude<keyof DraftAssessment, "staging" | "complete" | "revision">; title: string; note: string }[] = [
  { key: "openQuestions", title: "Open questions", note: "Nothing has been supplied for these." },
  { key: "dismissedQuestions", title: "Dismissed questions", note: "Dismissed is not resolved: these gaps are still in the document." },
  { key: "unappliedAnswers", title: "Answers not yet in the document", note: "Answered, but the change it needs is not accepted yet." },
  { key: "lostLocations", title: "Places that lost their marker", note: "Their section is gone; the question is kept." },
  { key: "ungeneratedSections", title: "Sections not generated", note: "These headings have no drafted text." },
  { key: "pendingEdits", title: "Edits waiting for review", note: "Proposed changes that are neither accepted nor rejected." },
];

export interface IncompleteExportDialogProps {
  assessment: DraftAssessment;
  notice?: string | null;
  readOnly?: boolean;
  onShow(item: DraftItem): void;
  onResume?(): void;
  onKeep?(): void;
  onExport(): void;
  onCancel(): void;
}

export function IncompleteExportDialog({ assessment, notice, readOnly = false, onShow, onResume, onKeep, onExport, onCancel }: IncompleteExportDialogProps) {
  return (
    <Modal title="Export an incomplete draft?" onDismiss={onCancel} className="modal-wide incomplete-export">
      <p>
        The exported file has the document's text only. Question markers, questions and review controls are left out, so missing details stay missing — they do
        not turn into placeholder text. Pending insertions are left out and text pending deletion is kept. Exporting resolves, dismisses and accepts nothing.
      </p>
      {notice && <p className="dialog-notice" role="status">{notice}</p>}
      {assessment.staging && (
        <section className="export-group">
          <h3>The first draft is not finished</h3>
          <p>Some sections are still being drafted or were paused. Resume drafting, or keep the available draft and leave the rest ungenerated, before exporting it.</p>
          <div className="button-row">
            {onResume && <button type="button" className="button" disabled={readOnly} onClick={onResume}>Resume drafting</button>}
            {onKeep && <button type="button" className="button" disabled={readOnly} onClick={onKeep}>Keep available draft</button>}
          </div>
        </section>
      )}
      {GROUPS.filter((group) => assessment[group.key].length > 0).map((group) => (
        <section key={group.key} className="export-group" aria-label={group.title}>
          <h3>{`${group.title} (${assessment[group.key].length})`}</h3>
          <p className="hint">{group.note}</p>
          <ul>
            {assessment[group.key].map((item) => (
              <li key={`${item.kind}:${item.id}`}>
                <span>{item.label}</span>{" "}
                <button type="button" className="link-button" onClick={() => onShow(item)}>
                  Show
                </button>
              </li>
            ))}
          </ul>
        </section>
      ))}
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="button primary" onClick={onExport}>
          Export incomplete draft
        </button>
      </div>
    </Modal>
  );
}
