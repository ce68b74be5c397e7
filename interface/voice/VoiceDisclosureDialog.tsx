import { useEffect, useId, useRef } from "react";
import { keepTabInside, useReturnFocus } from "../ui/focusTrap";
import { DISCLOSURE_CANCEL, DISCLOSURE_CONFIRM, DISCLOSURE_POINTS, DISCLOSURE_TITLE } from "./disclosure";

/** The one-time notice before the first voice session; only its buttons close it. */
export function VoiceDisclosureDialog({ onAccept, onCancel }: { onAccept: () => void; onCancel: () => void }) {
  const titleId = useId();
  const pointsId = useId();
  const confirm = useRef<HTMLButtonElement>(null);
  useReturnFocus(true);
  useEffect(() => confirm.current?.focus(), []);
  return (
    <div className="modal-scrim">
      <div
        className="modal voice-disclosure"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={pointsId}
        tabIndex={-1}
        onKeyDown={keepTabInside}
      >
        <h2 className="modal-title" id={titleId}>
          {DISCLOSURE_TITLE}
        </h2>
        <ol className="voice-disclosure-points" id={pointsId}>
          {DISCLOSURE_POINTS.map((point) => (
            <li key={point}>{point}</li>
          ))}
        </ol>
        <div className="button-row modal-actions">
          <button type="button" className="button" onClick={onCancel}>
            {DISCLOSURE_CANCEL}
          </button>
          <button type="button" className="button primary" ref={confirm} onClick={onAccept}>
            {DISCLOSURE_CONFIRM}
          </button>
        </div>
      </div>
    </div>
  );
}
