import type { Editor } from "@tiptap/core";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Icon } from "../ui/icons";
import { Modal } from "../ui/ModalDialog";
import { privacyKindLabel } from "./masking";
import type { PrivacyController, PrivacyState } from "./privacyController";
import {
  applyMarkAll, listed, pendingConfirmation, plural, privacyMessages, runMarkAllPrivate, runNotPrivate, runNotPrivateEverywhere, selectRange,
  showPrivacyMessage,
} from "./privacyActions";
import {
  applyNotPrivateEverywhere, clearPrivateTerms, CROSSING_EVERYWHERE, NOT_PRIVATE_MESSAGES, removeAllNotPrivateSpans, unmarkPrivateTerm,
  type MarkPrivatePlan, type NotPrivateEverywherePlan,
} from "./release";
import { maskedRangesAt, privacyScanSummary, type ScanSummary } from "./release";
import { usePrivacyMode } from "./privacyInstance";
import { privacyModelPins } from "./screening";
import { PrivacyChoiceDialog } from "./PrivacyChoiceDialog";
import { PrivacyMarkMenu } from "./PrivacyMarkMenu";
import { PrivacyStatusLine } from "./PrivacyStatusLine";
import { pinnedTotal } from "./PrivacyTermsDialog";
import { privacyStatusSummary } from "./privacyStatus";
import { documentPrivateTerms, findTextOccurrences, MAX_NOT_PRIVATE_SPANS, validNotPrivateSpans } from "./release";
import "./release/privacy.css";

// What the user sees of privacy mode in the document: the indicator in the
// formatting bar with its panel, the buttons over a selection, and the two
// confirmations. Every action is an edit of the marks.

/**
 * What `read` answers of the editor, read again after every transaction; the
 * component renders again only when the answer changes (compared with
 * `Object.is`, so it answers a string or another plain value). Typing would
 * otherwise render the indicator and the selection buttons at every key,
 * though neither shows anything the keystroke changed.
 */
function useEditorReading<T extends string | number | boolean | null>(editor: Editor, read: (editor: Editor) => T): T {
  const latest = useRef(read);
  latest.current = read;
  const subscribe = useCallback(
    (listener: () => void) => {
      editor.on("transaction", listener);
      return () => void editor.off("transaction", listener);
    },
    [editor],
  );
  return useSyncExternalStore(subscribe, () => latest.current(editor));
}

/** Re-renders on every transaction of the editor. */
function useEditorVersion(editor: Editor): number {
  const version = useRef(0);
  return useSyncExternalStore(
    (listener) => {
      const bump = () => {
        version.current += 1;
        listener();
      };
      editor.on("transaction", bump);
      return () => void editor.off("transaction", bump);
    },
    () => version.current,
  );
}

export type Tone = "ok" | "working" | "warn" | "error";

export function indicatorStatus(state: PrivacyState, summary: ScanSummary): { word: string; sentence: string; tone: Tone } {
  if (state.kind === "ready") {
    if (summary.failed) {
      return { word: "Incomplete", sentence: "The screening model couldn't check part of this document, so its highlights are incomplete. Editing it scans again.", tone: "warn" };
    }
    if (summary.scanning || !summary.complete) return { word: "Scanning", sentence: "Scanning this document for private details on this device…", tone: "working" };
    return { ...privacyStatusSummary(state), tone: "ok" };
  }
  const { word, sentence } = privacyStatusSummary(state);
  const tone: Tone = state.kind === "error" || (state.kind === "unknown" && state.message !== undefined) ? "error" : state.kind === "needsDownload" || state.kind === "needsAssent" ? "warn" : "working";
  return { word, sentence, tone };
}

export function countsLine(state: PrivacyState, summary: ScanSummary, marked: number): string {
  let line = `${summary.detected} detected · ${marked} marked`;
  if (state.kind === "ready") {
    if (summary.failed) line += " · detection incomplete";
    else if (summary.scanning || !summary.complete) line += " · still scanning";
  }
  return line;
}

/** Cancel and the confirming button, which closes the dialog before it acts. */
function ConfirmActions({ label, onClose, onConfirm }: { label: string; onClose: () => void; onConfirm: () => void }) {
  return (
    <div className="modal-actions">
      <button type="button" className="button" onClick={onClose}>
        Cancel
      </button>
      <button
        type="button"
        className="button primary"
        onClick={() => {
          onClose();
          onConfirm();
        }}
      >
        {label}
      </button>
    </div>
  );
}

function MarkAllPrivateDialog({ editor, plan, onClose }: { editor: Editor; plan: MarkPrivatePlan; onClose: () => void }) {
  const [stop, setStop] = useState(false);
  const n = plan.occurrences;
  const spans = plan.releases;
  return (
    <Modal title={`Mark all “${listed(plan.value)}” private?`} className="privacy-confirm" onDismiss={onClose}>
      <p className="privacy-confirm-value">{plan.value}</p>
      <p>
        Every copy of this exact text in this document — {n === 1 ? "1 place" : `${n} places`} now — becomes private: it is highlighted and replaced with a placeholder before anything is sent.
      </p>
      <ul className="privacy-confirm-rules">
        <li>Matching is exact and case-sensitive: the same letters in different capitals are not marked.</li>
        <li>Copies inside longer words are marked too.</li>
        <li>It stays private in this document until you remove it from the privacy card — even if every copy is deleted, a copy you type or paste later is private too.</li>
        <li>Text typed right against a marked copy joins that copy; the text you selected stays private as well.</li>
        <li>Other documents are not changed.</li>
        {spans > 0 && <li>{`${spans === 1 ? "The Not private span" : `The ${spans} Not private spans`} over the selection ${spans === 1 ? "is" : "are"} removed.`}</li>}
        {plan.revokesConsent && <li>Text you marked Not private over private text becomes private again.</li>}
        <li>Undo reverses all of it in one step.</li>
      </ul>
      <label className="privacy-confirm-check">
        <input type="checkbox" checked={stop} onChange={(event) => setStop(event.target.checked)} /> Don't show this again
      </label>
      <p className="settings-hint">You can turn it back on in Settings.</p>
      <ConfirmActions label="Mark all private" onClose={onClose} onConfirm={() => applyMarkAll(editor, plan, stop)} />
    </Modal>
  );
}

function NotPrivateEverywhereDialog({ editor, plan, onClose, controller }: { editor: Editor; plan: NotPrivateEverywherePlan; onClose: () => void; controller?: PrivacyController | undefined }) {
  const mode = usePrivacyMode(controller);
  const n = plan.ranges.length;
  const occurrences = plural(n, "occurrence", "occurrences");
  return (
    <Modal title="Not private everywhere in this document?" className="privacy-confirm" onDismiss={onClose}>
      <p className="privacy-confirm-value">{plan.text}</p>
      <p>{`All ${n} matching ${occurrences} in this document will be marked Not private and may be sent as written.`}</p>
      <ul className="privacy-confirm-rules">
        <li>Matching is exact and case-sensitive, including copies inside longer words.</li>
        <li>Only the matching text is released. Other private text stays protected.</li>
        <li>Other documents are not changed. Copies typed or pasted later are screened normally.</li>
        <li>Editing a released occurrence ends its override. Marking private again revokes its consent.</li>
        <li>A private value crossing an occurrence’s edge stays protected. If private copies conflict, you’ll be asked before sending.</li>
        <li>Undo reverses all of it in one step.</li>
      </ul>
      <ConfirmActions
        label="Not private everywhere"
        onClose={onClose}
        onConfirm={() => {
          if (editor.isDestroyed || mode.policy !== true) return showPrivacyMessage(NOT_PRIVATE_MESSAGES.stale);
          const result = applyNotPrivateEverywhere(editor, plan);
          if ("reason" in result) return showPrivacyMessage(result.reason === "crossing" ? CROSSING_EVERYWHERE : NOT_PRIVATE_MESSAGES[result.reason]);
          showPrivacyMessage(`Marked ${n} matching ${occurrences} Not private in this document. Other private text stays protected. New copies are screened normally.`);
        }}
      />
    </Modal>
  );
}

/** The confirmations waiting for the user, page-wide. */
export function PrivacyDialogs({ editor, controller }: { editor: Editor; controller?: PrivacyController | undefined }) {
  const current = useSyncExternalStore(pendingConfirmation.subscribe, pendingConfirmation.snapshot);
  const close = () => pendingConfirmation.set(null);
  if (!current) return null;
  if (current.kind === "markAll") return <MarkAllPrivateDialog editor={editor} plan={current.plan} onClose={close} />;
  return <NotPrivateEverywhereDialog editor={editor} plan={current.plan} onClose={close} controller={controller} />;
}

export function PrivacyPanel({ editor, onOpenSettings, controller }: { editor: Editor; onOpenSettings?: () => void; controller?: PrivacyController | undefined }) {
  useEditorVersion(editor);
  const mode = usePrivacyMode(controller);
  const message = useSyncExternalStore(privacyMessages.subscribe, privacyMessages.snapshot);
  const summary = privacyScanSummary(editor.state);
  const status = indicatorStatus(mode.state, summary);
  const doc = editor.state.doc;
  const terms = documentPrivateTerms(doc);
  const spans = validNotPrivateSpans(doc);
  const scanShown = mode.state.kind === "ready" && (summary.scanning || !summary.complete || summary.failed);
  return (
    <section className="privacy-panel" aria-label="Privacy mode">
      <div className="privacy-panel-head">
        <Icon name="lock" />
        <h3>Privacy mode</h3>
        <span className={`privacy-pill tone-${status.tone}`}>{status.word}</span>
        {onOpenSettings && (
          <button type="button" className="button" onClick={onOpenSettings}>
            Settings
          </button>
        )}
      </div>
      <p className="privacy-counts">{countsLine(mode.state, summary, terms.length)}</p>
      {scanShown ? <p className="privacy-scan-sentence">{status.sentence}</p> : <PrivacyStatusLine state={mode.state} controller={mode.controller} totalBytes={pinnedTotal(privacyModelPins())} onReviewTerms={() => onOpenSettings?.()} compact />}
      {message && <p className="privacy-message" role="status">{message.text}</p>}
      <h4>Marked private</h4>
      <ul className="privacy-terms-list">
        {terms.map((term) => (
          <li key={term.value}>
            <span className="privacy-term-value">{term.value}</span>
            {term.kind && <span className="privacy-term-kind"> {privacyKindLabel(term.kind)}</span>}
            {findTextOccurrences(doc, term.value).length === 0 && (
              <span className="privacy-term-gone" title="No copy is in the document now. A copy you type or paste later is private too, until you remove this.">
                {" "}
                not in the document now
              </span>
            )}
            <button type="button" className="icon-button" aria-label={`Unmark “${term.value}”`} title="Stop treating this as private" onClick={() => unmarkPrivateTerm(editor, term.value)}>
              <Icon name="close" size={12} />
            </button>
          </li>
        ))}
      </ul>
      {terms.length > 0 && (
        <button type="button" className="button" onClick={() => clearPrivateTerms(editor)}>
          Clear marked terms
        </button>
      )}
      {spans.length > 0 && (
        <div className="not-private-list">
          <h4>{`Not private (${spans.length} of ${MAX_NOT_PRIVATE_SPANS}) — sent as written while unchanged; other copies stay private.`}</h4>
          <ul>
            {spans.map((span) => (
              <li key={span.id}>
                <span className="privacy-term-value">{listed(span.text)}</span>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Mark all “${span.text}” private`}
                  title="Mark all private — the span comes off and every copy of this text in the document is marked private"
                  onClick={() => {
                    selectRange(editor, span.from, span.to);
                    runMarkAllPrivate(editor);
                  }}
                >
                  <Icon name="lock" size={12} />
                </button>
              </li>
            ))}
          </ul>
          <button type="button" className="button" onClick={() => removeAllNotPrivateSpans(editor)}>
            Remove all Not private spans
          </button>
        </div>
      )}
      <p className="settings-hint">
        Select text and choose <strong>Mark all private</strong> for anything the screening misses. Detection is imperfect and not a compliance guarantee.
      </p>
    </section>
  );
}

/** The lock in the formatting bar while privacy mode is on; it opens the panel, which also opens for any privacy message. */
// What the indicator shows of the editor: the scan's summary and the count of marked terms.
const indicatorReading = (editor: Editor): string => {
  const { detected, manual, complete, failed, scanning } = privacyScanSummary(editor.state);
  return `${detected} ${manual} ${complete} ${failed} ${scanning} ${documentPrivateTerms(editor.state.doc).length}`;
};

export function PrivacyIndicator({ editor, onOpenSettings, controller }: { editor: Editor; onOpenSettings?: () => void; controller?: PrivacyController }) {
  const mode = usePrivacyMode(controller);
  // Off, it shows nothing: the document's terms are not read at every keystroke.
  useEditorReading(editor, (e) => (mode.policy === true ? indicatorReading(e) : null));
  const message = useSyncExternalStore(privacyMessages.subscribe, privacyMessages.snapshot);
  const [open, setOpen] = useState(false);
  const announced = useRef<{ word: string; text: string; tone: Tone } | null>(null);
  useEffect(() => {
    if (message) setOpen(true);
  }, [message]);
  if (mode.policy !== true) {
    announced.current = null;
    return null;
  }
  const summary = privacyScanSummary(editor.state);
  const status = indicatorStatus(mode.state, summary);
  const label = `Privacy mode: ${status.word}. ${status.sentence} ${countsLine(mode.state, summary, documentPrivateTerms(editor.state.doc).length)}.`;
  // A re-scan after every edit would otherwise be read out at each pause in typing.
  const quiet = status.word === "Scanning" && (announced.current?.word === "Ready" || announced.current?.word === "Incomplete");
  if (!quiet) announced.current = { word: status.word, text: label, tone: status.tone };
  const spoken = announced.current ?? { text: label, tone: status.tone };
  return (
    <span className="privacy-indicator-wrap">
      <button type="button" className={`tool-button privacy-indicator tone-${status.tone}`} aria-label={label} aria-expanded={open} onMouseDown={(e) => e.preventDefault()} onClick={() => setOpen(!open)}>
        <Icon name="lock" /> <span className="privacy-indicator-word">{status.word}</span>
      </button>
      <span className="visually-hidden privacy-live" role={spoken.tone === "error" ? "alert" : "status"} aria-live={spoken.tone === "error" ? "assertive" : "polite"}>
        {spoken.text}
      </span>
      {open && <PrivacyPanel editor={editor} controller={controller} {...(onOpenSettings ? { onOpenSettings } : {})} />}
      <PrivacyDialogs editor={editor} controller={controller} />
      <PrivacyMarkMenu editor={editor} />
      <PrivacyChoiceDialog />
    </span>
  );
}

export type SelectionPrivacy = "private" | "released" | "mixed" | "plain" | "unknown";

/** What the selection's non-blank characters are to privacy mode. */
export function selectionPrivacy(editor: Editor): SelectionPrivacy {
  const { state } = editor;
  const { from, to } = state.selection;
  const summary = privacyScanSummary(state);
  const done = !summary.scanning && summary.complete;
  const masked = done ? maskedRangesAt(state, from, to) : [];
  const spans = validNotPrivateSpans(state.doc);
  let count = 0;
  let maskedCount = 0;
  let released = false;
  state.doc.nodesBetween(from, to, (node, pos) => {
    if (!node.isText) return;
    const start = Math.max(from, pos);
    const end = Math.min(to, pos + node.nodeSize);
    const privateMark = node.marks.some((mark) => mark.type.name === "private");
    for (let p = start; p < end; p++) {
      if (/\s/.test(node.text![p - pos]!)) continue;
      count += 1;
      if (spans.some((span) => span.from <= p && p < span.to)) released = true;
      if (done ? masked.some((range) => range.from <= p && p < range.to) : privateMark) maskedCount += 1;
    }
  });
  if (count > 0 && maskedCount === count) return "private";
  if (released) return "released";
  if (maskedCount > 0) return "mixed";
  return done ? "plain" : "unknown";
}

/** The buttons beside "+ Comment" while privacy mode is on. */
export function PrivacySelectionButtons({ editor, controller }: { editor: Editor; controller?: PrivacyController }) {
  const mode = usePrivacyMode(controller);
  // Which buttons the selection calls for: none for a caret or with privacy mode off.
  const selected = useEditorReading(editor, (e) => (mode.policy !== true || e.state.selection.empty ? null : selectionPrivacy(e)));
  if (selected === null) return null;
  const keep = (event: React.MouseEvent) => event.preventDefault();
  if (selected === "private") {
    return (
      <>
        <button type="button" className="comment-button" title="Send this selection as written — only this span, only while it is unchanged; other copies stay private" onMouseDown={keep} onClick={() => runNotPrivate(editor)}>
          Not private
        </button>
        <button type="button" className="comment-button" title="Mark all matching occurrences in this document Not private" onMouseDown={keep} onClick={() => runNotPrivateEverywhere(editor)}>
          Not private everywhere
        </button>
      </>
    );
  }
  return (
    <button
      type="button"
      className="comment-button"
      title="Mark every copy of this exact text in the document private — it is replaced before anything is sent; any Not private span it overlaps is taken off"
      onMouseDown={keep}
      onClick={() => runMarkAllPrivate(editor)}
    >
      <Icon name="lock" size={12} /> Mark all private
    </button>
  );
}


