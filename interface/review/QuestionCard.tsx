import { Icon } from "../ui/icons";
import type { QuestionRecord, TemplateController } from "../session/templateController";

// A question the drafting agent put to the user, as a card of the review list.

const STATUS_LABELS: Record<QuestionRecord["status"], string> = {
  open: "Open",
  answered: "Answered",
  updatePending: "Update pending",
  resolved: "Resolved",
};

export function questionBadge(question: QuestionRecord): string {
  if (question.supersededBy !== undefined) return "Replaced";
  if (question.dismissedAt !== undefined) return "Dismissed";
  return STATUS_LABELS[question.status];
}

export interface QuestionCardProps {
  question: QuestionRecord;
  templates: TemplateController;
  focused: boolean;
  archived: boolean;
  readOnly: boolean;
  onSelect(id: string): void;
}

export function QuestionCard({ question, templates, focused, archived, readOnly, onSelect }: QuestionCardProps) {
  const badge = questionBadge(question);
  const resolved = question.resolution !== undefined;
  const onCardPress = (event: React.MouseEvent) => {
    if (archived || (event.target as HTMLElement).closest("button")) return;
    onSelect(question.id);
  };
  return (
    <article
      className={`comment-card question-card question-${question.status}${focused ? " focused" : ""}${archived ? " archived" : ""}`}
      data-card-id={question.id}
      data-question-id={question.id}
      tabIndex={-1}
      onClick={onCardPress}
    >
      <header className="card-head">
        <span className="card-mode" aria-label="Question">
          <Icon name="discussion" />
        </span>
        <span className="card-kind">Question {question.ordinal}</span>
        {archived ? (
          <span className="badge">{badge}</span>
        ) : (
          <button
            type="button"
            className={`badge badge-question-${question.status}`}
            data-badge
            title="Show where this question applies"
            aria-label={`Show where this question applies — ${badge}`}
            onClick={() => onSelect(question.id)}
          >
            {badge}
          </button>
        )}
        {question.blocking && !resolved && <span className="chip" title="The section cannot be completed without an answer">Blocking</span>}
      </header>
      <div className="card-body">
        <p className="question-label">{question.label}</p>
        <p className="question-text">{question.text}</p>
        {question.reason && <p className="card-note">{question.reason}</p>}
        {question.answers.length > 0 && <p className="question-answer">Your answer: {question.answers[question.answers.length - 1]!.text}</p>}
      </div>
      <footer className="card-actions">
        <div className="button-row">
          {archived || resolved ? (
            <button type="button" className="button" disabled={readOnly} onClick={() => templates.reopenQuestion(question.id)}>
              Reopen
            </button>
          ) : (
            <>
              <button type="button" className="button primary" disabled={readOnly} title="Mark this question as settled" onClick={() => templates.resolveQuestion(question.id)}>
                Resolve
              </button>
              <button type="button" className="button" disabled={readOnly} title="Set this question aside" onClick={() => templates.dismissQuestion(question.id)}>
                Dismiss
              </button>
            </>
          )}
        </div>
      </footer>
    </article>
  );
}
