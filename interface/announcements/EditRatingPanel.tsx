import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Icon } from "../ui/icons";
import type { EditRatingViewOf } from "./editRatingStore";
import { cleanNote, NOTE_LIMIT, type ContextSelection, type ShareableContext } from "./editRatings";

// "Rate this edit" on a review card: a score from 1 to 5, an optional note
// with context the user picks for this one submission, and the rating's
// status. Only view state lives here; every change goes to the rating store.

const SCALE = [
  [1, "Bad"],
  [2, "Weak"],
  [3, "Okay"],
  [4, "Decent"],
  [5, "Good"],
] as const;

const ITEMS = [
  { key: "original_sentence", label: "Original input sentence", description: "The annotated sentence before the rewrite.", none: "Unavailable: context must be a single sentence within the sharing limits." },
  { key: "rewritten_sentence", label: "Rewritten sentence", description: "The sentence in this proposal revision.", none: "Unavailable: context must be a single sentence within the sharing limits." },
  {
    key: "conversation",
    label: "Refinement conversation",
    description: "Visible refinement messages and rewrites through this revision; excludes the initial instruction and tool results.",
    none: "No refinement conversation available, or it exceeds the sharing limits.",
  },
] as const;

/** When new ratings open again, in the user's local time. */
export function reopenDescription(at: string | undefined, now = new Date()): string {
  const time = at === undefined ? NaN : Date.parse(at);
  if (Number.isNaN(time)) return "tomorrow";
  const when = new Date(time);
  const clock = when.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  const day = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  const days = Math.round((day(when) - day(now)) / 86_400_000);
  if (days <= 0) return `at ${clock}`;
  if (days === 1) return `tomorrow at ${clock}`;
  return `${when.toLocaleDateString(undefined, { weekday: "long" })} at ${clock}`;
}

export interface EditRatingPanelProps {
  view: EditRatingViewOf;
  onRate(score: number): void;
  onSendNote(note: string, selection: ContextSelection): void;
  onRemoveNote(): void;
  onRetry(): void;
  noteDraft: string;
  onNoteDraftChange(text: string): void;
  getContext(): ShareableContext | null;
  onRemoveSharedText?(): void;
  onOpenFeedbackBoard?(): void;
}

const NO_SELECTION: ContextSelection = {};

export function EditRatingPanel(props: EditRatingPanelProps) {
  const { view } = props;
  const [open, setOpen] = useState(false);
  const [noteOpen, setNoteOpen] = useState(props.noteDraft !== "");
  const [text, setText] = useState(props.noteDraft);
  const [selection, setSelection] = useState<ContextSelection>(NO_SELECTION);
  const [roving, setRoving] = useState<number>(view.score ?? 1);
  const [focusNote, setFocusNote] = useState(false);
  const points = useRef<(HTMLButtonElement | null)[]>([]);
  const noteBox = useRef<HTMLTextAreaElement>(null);
  const locked = view.status === "blocked" || view.status === "limited";
  const saving = view.status === "saving";
  const savedContext = view.attachments !== undefined && Object.values(view.attachments).some(Boolean);
  const clean = cleanNote(text);
  const tooLong = clean.length > NOTE_LIMIT;
  const selected = Object.values(selection).some(Boolean);
  const noteKept = view.hasFeedback || view.noteUncertain;
  const id = `edit-rating-${view.proposalId}`;

  useEffect(() => {
    if (focusNote && noteOpen) noteBox.current?.focus();
  }, [focusNote, noteOpen]);

  const changeText = (value: string) => {
    setText(value);
    props.onNoteDraftChange(value);
  };
  const cancel = () => {
    setSelection(NO_SELECTION);
    setNoteOpen(false);
    setFocusNote(false);
    changeText("");
  };
  const send = () => {
    props.onSendNote(clean, selection);
    setSelection(NO_SELECTION);
    setNoteOpen(false);
    setText("");
  };
  const onScaleKey = (event: KeyboardEvent<HTMLButtonElement>, score: number) => {
    const moves: Record<string, number> = { ArrowRight: score % 5 + 1, ArrowDown: score % 5 + 1, ArrowLeft: ((score + 3) % 5) + 1, ArrowUp: ((score + 3) % 5) + 1, Home: 1, End: 5 };
    const next = moves[event.key];
    if (next === undefined) return;
    event.preventDefault();
    setRoving(next);
    points.current[next - 1]?.focus();
  };

  let status: string | null = null;
  if (saving) status = view.feedbackPending ? "Sending note…" : "Saving…";
  else if (view.status === "saved") {
    status = view.noteUncertain || view.attachmentsUncertain ? "Text may be saved" : savedContext ? "Saved with context" : view.hasFeedback ? "Saved with note" : "Saved";
  }
  const draftShown = !open && text.trim() !== "";
  const context = open && noteOpen ? props.getContext() : null;
  const guidance = view.attachmentsUncertain
    ? "A previous submission may have shared context. Remove shared text clears it without sending it again."
    : savedContext
      ? "Context is attached. Changing the score removes these attachments; your note stays. Accept/reject updates only the outcome."
      : "Scores share no document text. Add feedback to optionally attach context.";
  const showBoard =
    props.onOpenFeedbackBoard && view.feedbackSaved && view.status === "saved" && (view.hasFeedback || savedContext) && !view.feedbackPending && !view.noteUncertain && !view.attachmentsUncertain;

  return (
    <div className="edit-rating" onClick={(event) => event.stopPropagation()}>
      <div className="edit-rating-head">
        <button
          type="button"
          id={`${id}-label`}
          className="edit-rating-toggle edit-rating-label link-button"
          aria-expanded={open}
          aria-controls={`${id}-panel`}
          onClick={() => (setOpen(!open), setSelection(NO_SELECTION))}
        >
          Rate this edit <Icon name="down" size={12} />
        </button>
        <span className={`edit-rating-status edit-rating-status-${view.status}`} role="status">
          {view.status === "saved" && status && <Icon name="check" size={12} />}
          {status}
          {draftShown && `${status && (view.status === "saved" || saving) ? " · " : ""}Feedback draft`}
        </span>
      </div>
      {(view.status === "failed" || view.status === "conflict" || view.status === "blocked" || view.status === "limited") && (
        <p className={`edit-rating-alert edit-rating-alert-${view.status}`} role="alert">
          {view.message}
          {view.status === "limited" && view.reopensAt !== undefined && ` New ratings reopen ${reopenDescription(view.reopensAt)}.`}
          {view.canRetry && (
            <>
              {" "}
              <button type="button" className="link-button" onClick={() => (setSelection(NO_SELECTION), props.onRetry())}>
                <Icon name="retry" size={12} /> Retry
              </button>
            </>
          )}
        </p>
      )}
      {showBoard && (
        <p className="edit-rating-board">
          <button type="button" className="link-button" aria-label="See other feedback and vote (opens in browser)" onClick={props.onOpenFeedbackBoard}>
            See other feedback and vote <Icon name="external" size={12} />
          </button>
        </p>
      )}
      {open && (
        <div className="edit-rating-panel" id={`${id}-panel`}>
          <div className="edit-rating-row">
            <span aria-hidden="true">Bad</span>
            <span role="radiogroup" aria-labelledby={`${id}-label`} aria-describedby={`${id}-keys`} className="edit-rating-scale">
              {SCALE.map(([score, label]) => (
                <button
                  key={score}
                  ref={(element) => void (points.current[score - 1] = element)}
                  type="button"
                  role="radio"
                  className={`edit-rating-point${view.score === score ? " chosen" : ""}`}
                  aria-checked={view.score === score}
                  aria-label={`${score} of 5, ${label}`}
                  title={`${score} — ${label}`}
                  tabIndex={roving === score ? 0 : -1}
                  disabled={locked}
                  onFocus={() => setRoving(score)}
                  onKeyDown={(event) => onScaleKey(event, score)}
                  onClick={() => (setSelection(NO_SELECTION), props.onRate(score))}
                >
                  {score}
                </button>
              ))}
            </span>
            <span aria-hidden="true">Good</span>
            {!noteOpen && !locked && view.score !== null && (
              <>
                <button type="button" className="link-button" onClick={() => (setNoteOpen(true), setFocusNote(true))}>
                  {view.hasFeedback ? "Edit feedback" : "Add feedback"}
                </button>
                {noteKept && (
                  <button type="button" className="link-button" onClick={props.onRemoveNote}>
                    Remove
                  </button>
                )}
              </>
            )}
          </div>
          <p id={`${id}-keys`} className="visually-hidden">
            Arrow keys move between points; Space or Enter chooses. Sends your score and whether you kept the edit. Sentence and conversation text is sent only if you
            select it and press Send feedback.
          </p>
          <p className="edit-rating-guidance hint">{guidance}</p>
          {(savedContext || view.attachmentsUncertain || noteKept) && props.onRemoveSharedText && (
            <button type="button" className="link-button" disabled={locked} onClick={() => (setSelection(NO_SELECTION), props.onRemoveSharedText?.())}>
              Remove shared text
            </button>
          )}
          {noteOpen && view.status !== "blocked" && (
            <div className="edit-rating-note">
              <textarea
                ref={noteBox}
                rows={2}
                maxLength={NOTE_LIMIT}
                aria-label="Optional note about this edit"
                placeholder={view.hasFeedback ? "Replaces the note you sent" : "What made this edit good or bad?"}
                value={text}
                onChange={(event) => changeText(event.target.value)}
              />
              <p className="hint">Optional. Sent to the Korvel team with your rating. Don't include client names, confidential details or text from your document in the note.</p>
              <fieldset className="edit-rating-attachments" disabled={locked || saving}>
                <legend>Optional context for this submission</legend>
                <p className="hint">
                  Checked items are sent to the Korvel team. Unchecked items are not sent. Select again for every submission. Sending feedback replaces earlier
                  attachments; leaving all unchecked removes them. No whole document is attached.
                </p>
                {ITEMS.map((item) => {
                  const value = context?.[item.key] ?? null;
                  const checked = value !== null && selection[item.key] === true;
                  return (
                    <div key={item.key} className="edit-rating-item">
                      <label>
                        <input
                          type="checkbox"
                          disabled={value === null}
                          checked={checked}
                          onChange={(event) => setSelection({ ...selection, [item.key]: event.target.checked })}
                        />{" "}
                        {item.label}
                      </label>
                      <p className="hint">{value !== null ? item.description : item.none}</p>
                      {checked && (
                        <details>
                          <summary>{`Preview ${item.label.toLowerCase()}`}</summary>
                          {typeof value === "string" ? (
                            <p>{value}</p>
                          ) : (
                            (value as { role: string; content: string }[]).map((message, at) => (
                              <p key={at}>
                                <strong>{message.role === "user" ? "You" : "Korvel"}:</strong> {message.content}
                              </p>
                            ))
                          )}
                        </details>
                      )}
                    </div>
                  );
                })}
              </fieldset>
              <div className="button-row">
                <button type="button" className="button primary" disabled={!((clean !== "" || selected) && !tooLong && view.score !== null && !locked && !saving)} onClick={send}>
                  Send feedback
                </button>
                <button type="button" className="button" onClick={cancel}>
                  Cancel
                </button>
                {noteKept && view.status !== "limited" && (
                  <button type="button" className="button" onClick={() => (props.onRemoveNote(), cancel())}>
                    Remove note
                  </button>
                )}
                <span className="edit-rating-count">{`${clean.length}/1000`}</span>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
