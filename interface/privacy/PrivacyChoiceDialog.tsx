import { useEffect, useSyncExternalStore } from "react";
import { Modal } from "../ui/ModalDialog";
import { pendingPrivacyChoice } from "./release";

// The question asked before a request that would send text marked Not
// private which is also kept private elsewhere: leave the shown copies as
// they are, or make every copy private. Either continues the send.

export function PrivacyChoiceDialog() {
  const pending = useSyncExternalStore(pendingPrivacyChoice.subscribe, pendingPrivacyChoice.snapshot);
  // The release asks only while a dialog can show its question.
  useEffect(() => {
    pendingPrivacyChoice.hosts += 1;
    return () => {
      pendingPrivacyChoice.hosts -= 1;
      pendingPrivacyChoice.snapshot()?.cancel();
    };
  }, []);
  if (!pending) return null;
  const { occurrences, all } = pending.plan;
  const n = occurrences.length;
  return (
    <Modal title="Resolve privacy choices before sending" className="privacy-choice" onDismiss={() => pending.cancel()}>
      <p>The following text is marked private elsewhere in this document.</p>
      <p>{`${n} ${n === 1 ? "occurrence needs" : "occurrences need"} your choice:`}</p>
      <ol className="privacy-choice-list">
        {occurrences.map((occurrence) => (
          <li key={`${occurrence.from}:${occurrence.to}`}>
            <strong>{occurrence.text}</strong> {`Passage ${occurrence.block}: `}
            <q>{occurrence.context}</q>
          </li>
        ))}
      </ol>
      <p className="settings-hint">
        Leave as is marks only the displayed occurrences Not private and sends them unmasked, even though this text is private elsewhere. Private copies, link destinations and
        conversation stay masked. Editing or copying an occurrence does not carry this approval to new text.
      </p>
      <p className="settings-hint">
        {`Mark all private protects all ${all.length} matching occurrences in this document, including case and whitespace variants. Either choice continues this send. Cancel sends nothing.`}
      </p>
      <div className="modal-actions">
        <button type="button" className="button" onClick={() => pending.cancel()}>
          Cancel
        </button>
        <button type="button" className="button" onClick={() => pending.choose("leave")}>
          Leave as is
        </button>
        <button type="button" className="button primary" onClick={() => pending.choose("private")}>
          Mark all private
        </button>
      </div>
    </Modal>
  );
}
