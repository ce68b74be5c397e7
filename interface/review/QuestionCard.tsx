import { useEffect, useState, type KeyboardEvent } from "react";
import { Icon } from "../ui/icons";
import type { DocumentSession } from "../session/documentSession";
import type { QuestionRecord } from "../session/templateController";
import type { QuestionActions } from "../templates/draftingController";
import { useDraft } from "./useDraft";

// A question the drafting agent put to the user, as a card of the review list:
// its state, where it applies, the answers given, and what can be done with it.

export interface QuestionChip {
  chip: "Merged" | "Resolved" | "Waived" | "Answered" | "Open";
  detail: string | null;
}

/** The chip and its detail line; a merged question names its survivor's ordinal when it is known. */
export function questionChip(question: QuestionRecord, survivorOrdinal: number | null): QuestionChip {
  if (question.supersededBy !== undefined) {
    return { chip: "Merged", detail: survivorOrdinal !== null ? `Merged into Question ${survivorOrdinal}; answer it there.` : "Merged into another question." };
  }
  const resolution = question.resolution;
  if (resolution?.kind === "applied") return { chip: "Resolved", detail: "Resolved — the change from your answer was accepted." };
  if (resolution?.kind === "manual") return { chip: "Resolved", detail: `Resolved by hand${resolution.note ? `: ${resolution.note}` : "."}` };
  if (resolution?.kind === "waived") return { chip: "Waived", detail: `Waived — recorded as left out, not as a fact${resolution.note ? `: ${resolution.note}` : "."}` };
  if (question.status === "updatePending") return { chip: "Answered", detail: "Answer received — change awaiting review." };
  if (question.status === "answered") return { chip: "Answered", detail: "Answer saved. The document does not use it until you choose Use answer and update." };
  return { chip: "Open", detail: null };
}

export interface QuestionPlace {
  id: string;
  title: string;
  state: "open" | "addressed" | "waived";
  lost: boolean;
  sectionWide: boolean;
}

export interface QuestionCardProps {
  question: QuestionRecord;
  /** The survivor's ordinal for a merged question. */
  survivorOrdinal: number | null;
  places: QuestionPlace[];
  session: DocumentSession;
  actions: QuestionActions;
  focused: boolean;
  archived: boolean;
  readOnly: boolean;
  /** The drafting controller is writing sections from an answer. */
  updating: boolean;
  /** What the last update run from this card says. */
  statusMessage?: string | null;
  onSelect(id: string): void;
  onShowLocation(locationId: string): void;
  onUseAnswer(id: string): void;
  onNext(id: string): void;
}

export function QuestionCard(props: QuestionCardProps) {
  const { question, places, session, actions, focused, archived, readOnly, updating } = props;
  const { chip, detail } = questionChip(question, props.survivorOrdinal);
  const [answer, setAnswer] = useDraft(session, `answer:${question.id}`);
  const [earlierOpen, setEarlierOpen] = useState(false);
  const [resolving, setResolving] = useState(false);
  const [kind, setKind] = useState<"manual" | "waived">("manual");
  const [note, setNote] = useState("");
  const merged = question.supersededBy !== undefined;
  const resolved = question.resolution !== undefined || question.status === "resolved";
  const dismissed = question.dismissedAt !== undefined;
  const live = !archived && !merged && !resolved && !dismissed;
  const answered = question.answers.length > 0;
  const latest = question.answers.at(-1);
  const earlier = question.answers.slice(0, -1).reverse();
  const firstPlace = places.find((place) => place.state === "open") ?? places[0];

  useEffect(() => {
    if (!live) setResolving(false);
  }, [live]);

  const send = () => {
    if (answer.trim() === "" || readOnly) return;
    actions.answer(question.id, answer);
    setAnswer("");
  };
  const onAnswerKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    send();
  };
  const closeQuestion = () => {
    actions.resolve(question.id, kind, note);
    setResolving(false);
    setNote("");
  };
  const onCardPress = (event: React.MouseEvent) => {
    if (archived || (event.target as HTMLElement).closest("button, textarea, input, label")) return;
    props.onSelect(question.id);
  };
  const pending = question.status === "updatePending";
  const useTitle = pending ? "A change from this answer is waiting for review" : "Propose edits to the document from your answer";

  return (
    <article
      className={`comment-card question-card question-${question.status}${focused ? " focused" : ""}${archived ? " archived" : ""}`}
      data-card-id={question.id}
      data-question-id={question.id}
      aria-label={`Question ${question.ordinal}: ${question.label} — ${chip}`}
      tabIndex={-1}
      onClick={onCardPress}
    >
      <header className="card-head">
        <span className="card-mode" aria-hidden="true">
          <Icon name="discussion" />
        </span>
        {firstPlace ? (
          <button type="button" className="card-kind badge question-badge" data-badge title="Show this question's place in the document" onClick={() => props.onShowLocation(firstPlace.id)}>
            Question
          </button>
        ) : (
          <span className="card-kind badge question-badge">Question</span>
        )}
        <span className={`chip question-chip chip-${chip.toLowerCase()}`}>{chip}</span>
        {dismissed && <span className="chip">Dismissed</span>}
      </header>
      <div className="card-body">
        <p className="question-text">{question.text}</p>
        {question.reason && (
          <p className="card-note question-reason">
            <span className="visually-hidden">Why it is asked: </span>
            {question.reason}
          </p>
        )}
        {detail && <p className="question-detail">{detail}</p>}
        {live && props.statusMessage && <p className="question-status" role="status">{props.statusMessage}</p>}
        {dismissed && !resolved && <p className="card-note">Dismissed, not resolved: the marker stays in the document and export still lists it.</p>}
        {places.length > 0 && (
          <ul className="question-places" aria-label={`Places for question ${question.ordinal}`}>
            {places.map((place, at) => (
              <li key={place.id}>
                <button type="button" className="link-button" onClick={() => props.onShowLocation(place.id)}>
                  {places.length === 1 ? `In ${place.title}` : `${at + 1}. ${place.title}`}
                  {place.lost ? " (that section is gone; listed here so it is not lost)" : place.sectionWide ? " (under the heading)" : ""}
                </button>
                {place.state === "addressed" && <span className="chip">Addressed</span>}
                {place.state === "waived" && <span className="chip">Waived</span>}
              </li>
            ))}
          </ul>
        )}
        {latest && (
          <div className="question-answers">
            <p className="question-answer-label">Your answer</p>
            <p className="question-answer">{latest.text}</p>
            {earlier.length > 0 && (
              <button type="button" className="link-button" aria-expanded={earlierOpen} onClick={() => setEarlierOpen(!earlierOpen)}>
                {earlierOpen ? "Hide earlier answers" : `Earlier answers (${earlier.length})`}
              </button>
            )}
            {earlierOpen && (
              <ul className="question-earlier">
                {earlier.map((item) => <li key={item.revision}>{item.text}</li>)}
              </ul>
            )}
          </div>
        )}
      </div>
      <footer className="card-actions">
        {merged && question.supersededBy !== undefined && props.survivorOrdinal !== null && (
          <div className="button-row">
            <button type="button" className="button" onClick={() => props.onSelect(question.supersededBy!)}>
              Go to question {props.survivorOrdinal}
            </button>
          </div>
        )}
        {!merged && archived && dismissed && (
          <div className="button-row">
            <button type="button" className="button" disabled={readOnly} onClick={() => actions.reopen(question.id)}>
              Reopen
            </button>
          </div>
        )}
        {live && (
          <>
            {question.choices.length > 0 && (
              <div className="question-choices">
                {question.choices.map((choice) => (
                  <button key={choice} type="button" className="chip-button" title="Use this as your answer — you can edit it before sending" onClick={() => setAnswer(choice)}>
                    {choice}
                  </button>
                ))}
              </div>
            )}
            <textarea
              className="question-answer-box"
              aria-label={answered ? "Change your answer…" : "Answer…"}
              placeholder={answered ? "Change your answer…" : "Answer…"}
              value={answer}
              readOnly={readOnly}
              rows={2}
              onChange={(event) => setAnswer(event.target.value)}
              onKeyDown={onAnswerKey}
            />
            <div className="button-row">
              <button type="button" className="button" disabled={answer.trim() === "" || readOnly} onClick={send}>
                {answered ? "Update answer" : "Answer"}
              </button>
              {answered && (
                <button type="button" className="button primary" disabled={pending || updating || readOnly} title={useTitle} onClick={() => props.onUseAnswer(question.id)}>
                  Use answer and update
                </button>
              )}
            </div>
            <div className="button-row">
              <button type="button" className="button" title="Keep this question open and go to the next item — nothing is sent" onClick={() => props.onNext(question.id)}>
                Leave unresolved
              </button>
              <button type="button" className="button" disabled={readOnly} title="Move out of the list; the marker and export warning stay" onClick={() => actions.dismiss(question.id)}>
                Dismiss
              </button>
              <button type="button" className="button" disabled={readOnly} aria-expanded={resolving} onClick={() => setResolving(!resolving)}>
                Mark resolved…
              </button>
            </div>
            {resolving && (
              <form
                className="question-resolve"
                aria-label="Close this question because…"
                onKeyDown={(event) => {
                  if (event.key === "Escape") {
                    event.stopPropagation();
                    setResolving(false);
                  }
                }}
                onSubmit={(event) => (event.preventDefault(), closeQuestion())}
              >
                <p className="question-resolve-title">Close this question because…</p>
                <label>
                  <input type="radio" name={`resolve-${question.id}`} checked={kind === "manual"} onChange={() => setKind("manual")} />
                  I edited the document myself
                </label>
                <label>
                  <input type="radio" name={`resolve-${question.id}`} checked={kind === "waived"} onChange={() => setKind("waived")} />
                  It no longer applies (recorded as left out, not as a fact)
                </label>
                <label>
                  Reason (optional)
                  <input type="text" value={note} onChange={(event) => setNote(event.target.value)} />
                </label>
                <div className="button-row">
                  <button type="button" className="button" onClick={() => setResolving(false)}>
                    Cancel
                  </button>
                  <button type="submit" className="button primary" disabled={readOnly}>
                    Close question
                  </button>
                </div>
              </form>
            )}
          </>
        )}
        {!merged && (question.resolution?.kind === "manual" || question.resolution?.kind === "waived") && (
          <div className="button-row">
            <button type="button" className="button" disabled={readOnly} onClick={() => actions.unresolve(question.id)}>
              Undo resolution
            </button>
          </div>
        )}
      </footer>
    </article>
  );
}
