import { useCallback, useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import {
  buildFilingReviewRequest, exhibitScanLines, fieldLimitMessage, overLimitAlert, overLimitFields, scanExhibitReferences, type ExhibitScan, type FilingReviewProfile,
} from "./filingReview";
import "./feedback.css";

// The "Document feedback" card of the review sidebar: general feedback about
// the whole document, or the filing-review preset. Every input is a draft of
// the document's session, so it survives a reload of the window.

/** The part of the document session the card keeps its drafts in. */
export interface DraftStore {
  subscribe(listener: () => void): () => void;
  getSnapshot(): { drafts: Readonly<Record<string, string>> };
  setDraft(key: string, text: string): void;
}

export interface FeedbackComposerProps {
  drafts: DraftStore;
  /** The document's Markdown, read when the exhibit references are scanned. */
  documentMarkdown: () => string;
  submit(text: string): void;
  cancel(): void;
}

const KINDS = [
  { value: "general", label: "General", description: "Your own feedback about the whole document" },
  { value: "filing", label: "Filing review", description: "Review an immigration filing draft against criteria you supply" },
] as const;

function useDraftText(store: DraftStore, key: string): [string, (text: string) => void] {
  const text = useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.getSnapshot().drafts[key] ?? "",
  );
  const set = useCallback((value: string) => store.setDraft(key, value), [store, key]);
  return [text, set];
}

const sendsOnEnter = (event: KeyboardEvent) => event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing;

export function FeedbackComposer({ drafts, documentMarkdown, submit, cancel }: FeedbackComposerProps) {
  const [general, setGeneral] = useDraftText(drafts, "review");
  const [kind, setKind] = useDraftText(drafts, "review-filing");
  const [category, setCategory] = useDraftText(drafts, "review-filing-category");
  const [role, setRole] = useDraftText(drafts, "review-filing-role");
  const [criteria, setCriteria] = useDraftText(drafts, "review-filing-criteria");
  const [notes, setNotes] = useDraftText(drafts, "review-filing-notes");
  const filing = kind === "on";
  const [scan, setScan] = useState<ExhibitScan | null>(() => (filing ? scanExhibitReferences(documentMarkdown()) : null));
  const radios = useRef<(HTMLInputElement | null)[]>([]);
  const generalBox = useRef<HTMLTextAreaElement | null>(null);
  // The text box takes the focus when the card opens, not when the arrow keys
  // come back to General: the focus stays in the radio group then.
  useEffect(() => {
    generalBox.current?.focus();
  }, []);

  const choose = (value: "general" | "filing") => {
    setKind(value === "filing" ? "on" : "");
    if (value === "filing") setScan(scanExhibitReferences(documentMarkdown()));
  };
  const onKindKey = (event: KeyboardEvent, index: number) => {
    const step = event.key === "ArrowDown" || event.key === "ArrowRight" ? 1 : event.key === "ArrowUp" || event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = (index + step + KINDS.length) % KINDS.length;
    choose(KINDS[next]!.value);
    radios.current[next]?.focus();
  };

  const profile: FilingReviewProfile = { category, role, criteria, notes };
  const tooLong = overLimitFields(profile);
  // Each over-long field says so beside itself: the alert and Send may lie
  // below the visible part of the sidebar.
  const idBase = useId();
  const limitIdOf = (field: string) => `${idBase}-${field.replace(/\W+/g, "-")}-limit`;
  const limitProps = (field: string) =>
    tooLong.some((over) => over.field === field) ? { "aria-invalid": true, "aria-describedby": limitIdOf(field) } : {};
  const limitNote = (field: string) => {
    const over = tooLong.find((entry) => entry.field === field);
    return over ? (
      <small className="feedback-field-error" id={limitIdOf(field)}>
        {fieldLimitMessage(over)}
      </small>
    ) : null;
  };
  const canSend = filing ? category.trim() !== "" && tooLong.length === 0 : general.trim() !== "";
  const send = () => {
    if (!canSend) return;
    if (filing) {
      const request = buildFilingReviewRequest(profile);
      setNotes("");
      submit(request);
    } else {
      const request = general.trim();
      setGeneral("");
      submit(request);
    }
  };

  return (
    <section className="feedback-composer" aria-label="Document feedback">
      <h3 className="feedback-title">Document feedback</h3>
      <div className="feedback-kinds" role="radiogroup" aria-label="Review kind">
        {KINDS.map((option, index) => {
          const checked = (option.value === "filing") === filing;
          return (
            <label key={option.value} className={`feedback-kind${checked ? " chosen" : ""}`}>
              <input
                ref={(element) => void (radios.current[index] = element)}
                type="radio"
                name="review-kind"
                value={option.value}
                checked={checked}
                tabIndex={checked ? 0 : -1}
                onChange={() => choose(option.value)}
                onKeyDown={(event) => onKindKey(event, index)}
              />
              <span className="feedback-kind-label">{option.label}</span>
              <span className="feedback-kind-description">{option.description}</span>
            </label>
          );
        })}
      </div>

      {!filing ? (
        <>
          <p className="card-notice">Up to 20 suggestions per pass. Review and resolve them before another pass.</p>
          <textarea
            className="composer-input"
            aria-label="Feedback about the whole document"
            placeholder="What should change across the whole document? (↵ to send, ⇧↵ for a new line)"
            ref={generalBox}
            value={general}
            onChange={(event) => setGeneral(event.target.value)}
            onKeyDown={(event) => {
              if (!sendsOnEnter(event)) return;
              event.preventDefault();
              send();
            }}
          />
        </>
      ) : (
        <>
          <p className="card-notice">Draft review for attorney review. Korvel is not a law firm and this is not legal advice.</p>
          <label className="feedback-field">
            <span>Filing label</span>
            <input className="text-field" value={category} placeholder="e.g. the category you are preparing" onChange={(event) => setCategory(event.target.value)} {...limitProps("Filing label")} />
            {limitNote("Filing label")}
            <small>A label for your own reference. Korvel claims no coverage of any visa category and applies no category-specific rules.</small>
          </label>
          <label className="feedback-field">
            <span>Reviewing for</span>
            <input className="text-field" value={role} placeholder="e.g. petitioner, beneficiary, counsel" onChange={(event) => setRole(event.target.value)} {...limitProps("Reviewing for")} />
            {limitNote("Reviewing for")}
          </label>
          <label className="feedback-field">
            <span>Criteria and your sources</span>
            <textarea className="text-field" rows={5} value={criteria} placeholder="One per line: criterion | your citation" onChange={(event) => setCriteria(event.target.value)} {...limitProps("Criteria and your sources")} />
            {limitNote("Criteria and your sources")}
            <small>Criteria and citations are yours. Korvel ships no immigration rules and does not check, resolve or update the sources you paste.</small>
            <small>
              Korvel does not read, split or check this box — it is sent exactly as you type it. Any line without a source is sent that way too, and a
              finding resting on it says its basis is your own statement.
            </small>
          </label>
          <label className="feedback-field">
            <span>Notes</span>
            <textarea className="text-field" rows={2} value={notes} placeholder="Anything else the review should take into account (optional)" onChange={(event) => setNotes(event.target.value)} {...limitProps("Notes")} />
            {limitNote("Notes")}
          </label>
          <p className="card-notice">Any statement of law in a finding is unverified. [VERIFY] asks the reviewer to mark its uncertainty — it is not proof that it did.</p>
          <div className="feedback-exhibits">
            <div className="feedback-exhibits-head">
              <span>Exhibit references</span>
              <button type="button" className="button small" onClick={() => setScan(scanExhibitReferences(documentMarkdown()))}>
                Rescan
              </button>
            </div>
            <small>
              Exhibit references Korvel recognised in your draft, to read alongside it. A text scan, not a check: it misses formats it does not know, and it
              does not compare these against your exhibit list.
            </small>
            {scan && exhibitScanLines(scan).map((line) => <p key={line} className="feedback-exhibit-line">{line}</p>)}
          </div>
          {tooLong.length > 0 && (
            <p className="card-error" role="alert">
              {overLimitAlert(tooLong)}
            </p>
          )}
        </>
      )}
      <div className="button-row">
        <button type="button" className="button primary" disabled={!canSend} onClick={send}>
          Send
        </button>
        <button type="button" className="button" onClick={cancel}>
          Cancel
        </button>
      </div>
    </section>
  );
}
