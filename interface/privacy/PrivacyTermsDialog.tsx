import { useEffect, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useDismissLayer } from "../ui/dismissStack";
import { keepTabInside } from "../ui/focusTrap";
import { openLinkQuietly } from "../ui/links";
import { formatByteSize } from "./screening";
import type { PrivacyModelPins } from "./screening";

// The screening model's terms: what is downloaded, from where, under which
// licences, and the notices that come with it. Accepting is asked for before
// the first download of a revision.

export type TermsMode = "enabling" | "review";

const HUB = "https://huggingface.co";

export function pinnedTotal(pins: PrivacyModelPins): number {
  return pins.files.reduce((sum, file) => sum + file.size, 0);
}

/** "model 278,294,552 bytes, SHA-256 0123456789ab…; tokenizer … from REPO at REVISION." */
export function filesLine(pins: PrivacyModelPins): string {
  const files = pins.files.map((file) => `${file.name} ${file.size.toLocaleString("en-US")} bytes, SHA-256 ${file.sha256.slice(0, 12)}…`).join("; ");
  return `Files: ${files} from ${pins.repository} at ${pins.revision}.`;
}

export function PrivacyTermsBody({ pins }: { pins: PrivacyModelPins }) {
  const links = [
    { href: `${HUB}/${pins.repository}/tree/${pins.revision}`, what: "The model export at the pinned revision: its files, card and history." },
    ...pins.notices.filter((notice) => /^https:\/\//.test(notice.source)).map((notice) => ({ href: notice.source, what: `The source of “${notice.title}”.` })),
  ];
  return (
    <div className="privacy-terms-body">
      <p>
        Privacy mode screens text with the ONNX export {pins.repository} of an entity-recognition model, revision {pins.revision.slice(0, 7)}. It
        is downloaded from the Hugging Face model hub when privacy mode is switched on, and verified against a pinned checksum before it is used.
        The export and the model it was converted from are licensed under the Academic Free License 3.0; its base model under the MIT License.
        These terms come with Korvel and must be accepted before the first download of a revision. The model runs on this device only.
      </p>
      <p className="privacy-terms-files">{filesLine(pins)}</p>
      {pins.notices.map((notice) => (
        <details key={notice.title} className="notice">
          <summary>
            {notice.title} — {notice.licence}
          </summary>
          <p className="settings-hint">Source: {notice.source}</p>
          <pre className="notice-text">{notice.text}</pre>
        </details>
      ))}
      <h4 className="privacy-terms-heading">Source and documentation</h4>
      <ul className="privacy-terms-links">
        {links.map((link) => (
          <li key={link.href}>
            <button type="button" className="link-button" onClick={() => openLinkQuietly(link.href)}>
              {link.href}
            </button>
            <span className="settings-hint"> {link.what}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export interface PrivacyTermsDialogProps {
  mode: TermsMode;
  pins: PrivacyModelPins;
  onAccept: () => void;
  onCancel: () => void;
}

export function PrivacyTermsDialog({ mode, pins, onAccept, onCancel }: PrivacyTermsDialogProps) {
  const [ticked, setTicked] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDismissLayer(true, dialog, onCancel);
  useEffect(() => {
    dialog.current?.focus();
  }, []);
  const size = formatByteSize(pinnedTotal(pins));
  const intro =
    mode === "enabling"
      ? "Privacy mode screens text with a model that runs on this device. Before it is downloaded or loaded, its terms must be accepted on this device. Privacy mode stays off unless you accept."
      : "Privacy mode is on, but the screening model's terms haven't been accepted on this device, so it isn't downloaded or loaded and nothing is sent.";
  return createPortal(
    <div className="modal-scrim privacy-terms-scrim">
      <div
        ref={dialog}
        className="privacy-terms-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-terms-mode={mode}
        tabIndex={-1}
        onKeyDown={keepTabInside}
      >
        <h2 id={titleId} className="settings-title">
          Accept the screening model's terms
        </h2>
        <div className="privacy-terms-scroll">
          <p>
            {intro} Accepting downloads the {size} model once, from Hugging Face, if it isn't on this device yet; nothing about your documents is
            sent for the download.
          </p>
          <PrivacyTermsBody pins={pins} />
        </div>
        <label className="settings-check">
          <input type="checkbox" checked={ticked} onChange={(event) => setTicked(event.target.checked)} />
          <span>I accept the Academic Free License v3.0 terms for this model revision and acknowledge the accompanying notices</span>
        </label>
        <div className="button-row settings-footer-end">
          <button type="button" className="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="button primary" disabled={!ticked} onClick={onAccept}>
            Accept and download the model
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
