import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { openLinkQuietly } from "../ui/links";
import { Icon } from "../ui/icons";
import { useDismissLayer } from "../ui/dismissStack";
import { fillFirstNotice } from "./blankServices";
import { choiceChips, readChoices } from "./choices";
import { commentState, type CommentMessage, type ReviewComment, type ToolTurn } from "../changes/records";
import { inlineTokens, knownSources, sourceTitle, statusLabel, toolChipText, type Source } from "./sidebarModel";
import { useDraft } from "./useDraft";
import type { DocumentSession } from "../session/documentSession";
import type { ReviewAgent } from "./reviewController";

/** What a card does; the sidebar hands its current handlers so a stale card acts on the current document. */
export type CardActions = Pick<
  ReviewAgent,
  "accept" | "reject" | "retry" | "cancel" | "archive" | "remove" | "reply" | "refine" | "smoothWording"
> & {
  jump(id: string): void;
  escalate(id: string, text: string): void;
  isFilingReview(text: string): boolean;
};

export interface CommentCardProps {
  comment: ReviewComment;
  session: DocumentSession;
  focused: boolean;
  readOnly: boolean;
  blanks: { open: number; filled: number };
  actions: () => CardActions;
  ratingPanel?: ReactNode;
  kindLabel?: string;
}

const SHOWS_ERROR = new Set(["error", "stale", "cancelled", "proposed"]);

export function CommentCard({ comment, session, focused, readOnly, blanks, actions, ratingPanel, kindLabel }: CommentCardProps) {
  const state = commentState(comment);
  const [refineDraft, setRefineDraft] = useDraft(session, `refine:${comment.id}`);
  const [replyDraft, setReplyDraft] = useDraft(session, `reply:${comment.id}`);
  const [transcript, setTranscript] = useState(false);
  const badge = statusLabel(comment, blanks.open);
  const archived = state.archived;
  const refineBlocked = refineDraft !== "";
  const blankNotice = blanks.open > 0 ? fillFirstNotice(blanks.open) : null;
  const showMessages = !state.resolved || transcript;
  const choices = choiceChips(readChoices(comment.choices));
  const instruction = comment.instruction ?? comment.messages[0]?.text ?? "";

  const onCardPress = (event: React.MouseEvent) => {
    if (archived) return;
    if ((event.target as HTMLElement).closest("button, input, textarea, select, a, [role='button']")) return;
    actions().jump(comment.id);
  };
  const sendRefine = () => {
    if (refineDraft.trim() === "") return;
    actions().refine(comment.id, refineDraft);
    setRefineDraft("");
  };

  return (
    <article
      className={`comment-card status-${comment.status}${focused ? " focused" : ""}${archived ? " archived" : ""}`}
      data-comment-id={comment.id}
      data-card-id={comment.id}
      tabIndex={-1}
      onClick={onCardPress}
    >
      <header className="card-head">
        <span className="card-mode" aria-label={comment.mode === "edit" ? "Suggestion" : "Discussion"}>
          <Icon name={comment.mode === "edit" ? "edit" : "discussion"} />
        </span>
        {kindLabel && kindLabel !== badge && <span className="card-kind">{kindLabel}</span>}
        {archived ? (
          <span className={`badge badge-${comment.status}`}>{badge}</span>
        ) : (
          <button
            type="button"
            className={`badge badge-${comment.status}`}
            data-badge
            title="Jump to the annotated text"
            aria-label={`Jump to the annotated text — ${badge}`}
            onClick={() => actions().jump(comment.id)}
          >
            {badge}
          </button>
        )}
        {comment.batchId !== undefined && <span className="chip" title="Created by document feedback">Doc feedback</span>}
        <span className="card-head-end">
          {archived ? (
            <DeleteControl readOnly={readOnly} onDelete={() => actions().remove(comment.id)} />
          ) : (
            <button
              type="button"
              className="icon-button"
              aria-label="Archive comment"
              title={state.canArchive ? "Archive comment" : "Cancel the run or resolve the proposal before archiving"}
              disabled={readOnly || !state.canArchive}
              onClick={() => actions().archive(comment.id)}
            >
              <Icon name="archive" />
            </button>
          )}
        </span>
      </header>

      <div className="card-body">
        {state.resolved && (
          <button type="button" className="link-button" aria-expanded={transcript} onClick={() => setTranscript(!transcript)}>
            {transcript ? "Collapse transcript" : "Show transcript"}
          </button>
        )}
        {refineDraft !== "" && (
          <p className="card-note">
            Send or clear your refine draft before resolving this change.{" "}
            <button type="button" className="link-button" onClick={() => setRefineDraft("")}>
              Clear draft
            </button>
          </p>
        )}
        {showMessages && (
          <ol className="messages">
            {comment.messages.map((message, index) => (
              <li key={index} className={`message message-${message.role}${message.kind ? ` message-${message.kind}` : ""}`}>
                <MessageView comment={comment} message={message} index={index} />
                {index === 0 && choices.length > 0 && (
                  <ul className="choice-list" aria-label="Choices sent with this request">
                    {choices.map((chip, i) => (
                      <li key={i}>
                        {chip.lead}
                        <strong>{chip.value}</strong>
                        {chip.tail}
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            ))}
          </ol>
        )}
        {comment.status === "working" && !archived && <div className="progress" role="progressbar" aria-label="Working" />}
        {comment.errorMessage && SHOWS_ERROR.has(comment.status) && <p className="card-error" role="alert">{comment.errorMessage}</p>}
        {comment.notice && <p className="card-notice">{comment.notice}</p>}
        {actions().isFilingReview(instruction) && (
          <p className="card-notice">
            Filing review: a draft finding for attorney review, not legal advice. Any statement of law in it is unverified, and the criteria
            and sources behind it are the ones you supplied — Korvel checked none of them.
          </p>
        )}
      </div>

      {!archived && (
        <footer className="card-actions">
          {comment.status === "working" && (
            <button type="button" className="button" onClick={() => actions().cancel(comment.id)}>
              Cancel
            </button>
          )}
          {comment.status === "proposed" && (
            <>
              <DraftField
                value={refineDraft}
                onChange={setRefineDraft}
                placeholder="Refine or ask about this change…"
                label="Refine this change"
                onSend={sendRefine}
                enterSends
              />
              <div className="button-row">
                <button
                  type="button"
                  className="button primary"
                  title={blankNotice ?? "Accept this change"}
                  aria-label={blankNotice ? `Accept — ${blankNotice}` : undefined}
                  disabled={readOnly || refineBlocked || blanks.open > 0}
                  onClick={() => actions().accept(comment.id)}
                >
                  Accept
                </button>
                <button type="button" className="button" title="Reject this change" disabled={readOnly || refineBlocked} onClick={() => actions().reject(comment.id)}>
                  Reject
                </button>
                {comment.errorMessage && (
                  <button type="button" className="button" disabled={readOnly} onClick={() => actions().retry(comment.id)}>
                    Retry
                  </button>
                )}
                {blanks.filled > 0 && blanks.open === 0 && refineDraft === "" && (
                  <button
                    type="button"
                    className="button"
                    title="Ask the agent to smooth the sentence around the values you filled in"
                    disabled={readOnly}
                    onClick={() => actions().smoothWording(comment.id)}
                  >
                    Smooth wording
                  </button>
                )}
                <button type="button" className="button" disabled={readOnly || refineDraft.trim() === ""} onClick={sendRefine}>
                  Send
                </button>
              </div>
            </>
          )}
          {(comment.status === "error" || comment.status === "stale" || comment.status === "cancelled") && (
            <button type="button" className="button" disabled={readOnly} onClick={() => actions().retry(comment.id)}>
              Retry
            </button>
          )}
          {comment.mode === "thread" && (comment.status === "pending" || comment.status === "error" || comment.status === "cancelled") && (
            <>
              <DraftField
                value={replyDraft}
                onChange={setReplyDraft}
                placeholder="Reply…"
                label="Reply"
                enterSends
                onSend={() => {
                  if (replyDraft.trim() === "" || readOnly) return;
                  actions().reply(comment.id, replyDraft);
                  setReplyDraft("");
                }}
              />
              <div className="button-row">
                <button
                  type="button"
                  className="button"
                  disabled={readOnly || replyDraft.trim() === ""}
                  onClick={() => {
                    actions().reply(comment.id, replyDraft);
                    setReplyDraft("");
                  }}
                >
                  Reply
                </button>
                <button
                  type="button"
                  className="button primary"
                  title="Have the agent apply the change discussed here"
                  disabled={readOnly}
                  onClick={() => {
                    actions().escalate(comment.id, replyDraft);
                    setReplyDraft("");
                  }}
                >
                  Make this change
                </button>
              </div>
            </>
          )}
          {state.resolved && <p className="card-resolved">Resolved — kept in file history</p>}
        </footer>
      )}
      {ratingPanel}
    </article>
  );
}

function DraftField({ value, onChange, placeholder, label, onSend, enterSends }: {
  value: string;
  onChange: (text: string) => void;
  placeholder: string;
  label: string;
  onSend: () => void;
  enterSends: boolean;
}) {
  const onKey = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (enterSends && event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      onSend();
    }
  };
  return (
    <textarea
      className="card-field"
      rows={1}
      value={value}
      placeholder={placeholder}
      aria-label={label}
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={onKey}
    />
  );
}

function DeleteControl({ readOnly, onDelete }: { readOnly: boolean; onDelete: () => void }) {
  const [asking, setAsking] = useState(false);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const question = useRef<HTMLSpanElement>(null);
  const wasAsking = useRef(false);
  const done = useRef(false);
  useDismissLayer(asking, question, () => setAsking(false));
  useEffect(() => {
    if (asking) cancelButton.current?.focus();
    else if (wasAsking.current) deleteButton.current?.focus();
    wasAsking.current = asking;
  }, [asking]);
  if (!asking) {
    return (
      <button ref={deleteButton} type="button" className="icon-button" title="Delete permanently" aria-label="Delete permanently" onClick={() => setAsking(true)}>
        <Icon name="trash" />
      </button>
    );
  }
  return (
    <span ref={question} className="delete-question" role="group" aria-label="Delete for good?">
      Delete for good?
      <button ref={cancelButton} type="button" className="button small" onClick={() => setAsking(false)}>
        Cancel
      </button>
      <button
        type="button"
        className="button small danger"
        disabled={readOnly}
        onClick={(event) => {
          if (event.detail > 1 || done.current) return;
          done.current = true;
          setAsking(false);
          onDelete();
        }}
      >
        Delete
      </button>
    </span>
  );
}

function MessageView({ comment, message, index }: { comment: ReviewComment; message: CommentMessage; index: number }) {
  if (message.kind === "tools") return <ToolChips message={message} />;
  if (message.kind === "proposal") return <p className="message-proposal-line">Proposed a change</p>;
  const sources = knownSources(comment, index);
  return (
    <>
      <span className="message-author">{message.role === "user" ? "You" : "Agent"}</span>
      <div className="message-text">
        {message.text.split("\n").map((line, i) => (
          <p key={i}>
            <InlineLine line={line} sources={sources} />
          </p>
        ))}
      </div>
    </>
  );
}

function InlineLine({ line, sources }: { line: string; sources: Map<number, Source> }) {
  return (
    <>
      {inlineTokens(line).map((token, i) => {
        switch (token.kind) {
          case "code":
            return <code key={i}>{token.text}</code>;
          case "bold":
            return <strong key={i}>{token.text}</strong>;
          case "italic":
            return <em key={i}>{token.text}</em>;
          case "cite": {
            const source = sources.get(token.number);
            if (!source) return <span key={i}>{token.text}</span>;
            return (
              <button key={i} type="button" className="cite" title={sourceTitle(source)} onClick={() => source.url && openLinkQuietly(source.url)}>
                {token.number}
              </button>
            );
          }
          default:
            return <span key={i}>{token.text}</span>;
        }
      })}
    </>
  );
}

const SUSPICIOUS = "This page contained text that looks like instructions to an AI — treat its claims with care.";

function ToolChips({ message }: { message: CommentMessage }) {
  const turns = message.toolTurns ?? [];
  if (turns.length === 0) {
    return (
      <p className="tool-line">
        <Icon name="tool" /> {message.text}
      </p>
    );
  }
  return (
    <ul className="tool-chips">
      {turns.map((turn) => (
        <ToolChip key={turn.id} turn={turn} />
      ))}
    </ul>
  );
}

function ToolChip({ turn }: { turn: ToolTurn }) {
  const [open, setOpen] = useState(false);
  const failed = typeof turn.error === "string" && turn.error !== "";
  const results = turn.results ?? [];
  const opensPage = turn.name === "web_fetch" && !failed && typeof turn.url === "string";
  const toggles = results.length > 0;
  return (
    <li className="tool-chip-item">
      <button
        type="button"
        className="chip tool-chip"
        disabled={!opensPage && !toggles}
        aria-expanded={toggles ? open : undefined}
        onClick={() => {
          if (opensPage) openLinkQuietly(turn.url!);
          else if (toggles) setOpen(!open);
        }}
      >
        {toolChipText(turn)}
      </button>
      {failed && <span className="tool-error"> {String(turn.error)}</span>}
      {turn.suspicious === true && <p className="tool-warning">{SUSPICIOUS}</p>}
      {open && (
        <ol className="source-list">
          {results.map((result, i) => (
            <li key={i}>
              <button type="button" className="link-button" onClick={() => typeof result.url === "string" && openLinkQuietly(result.url)}>
                {result.title ?? result.url} {typeof result.site === "string" ? `· ${result.site}` : typeof result.url === "string" && result.title ? `· ${result.url}` : ""}
              </button>
            </li>
          ))}
        </ol>
      )}
    </li>
  );
}
