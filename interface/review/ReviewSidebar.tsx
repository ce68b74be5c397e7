import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Icon } from "../ui/icons";
import { PanelBoundary } from "../ui/CrashBoundary";
import { useTestRenderFailure } from "../ui/testRenderFailure";
import { windowRecoveredWork } from "../session/recoveredCopy";
import { blankCountsOf } from "./blankServices";
import { CommentCard, type CardActions } from "./CommentCard";
import { QuestionCard, type QuestionPlace } from "./QuestionCard";
import { templateSection } from "../editor/directives";
import type { QuestionRecord } from "../session/templateController";
import { commentState, type ReviewBatch, type ReviewComment } from "../changes/records";
import type { ReviewController } from "./reviewController";
import { commentSpans } from "../changes/reviewMarkQueries";
import {
  BATCH_BADGES, FILTERS, SIDEBAR_MAX, SIDEBAR_MIN, TEMPLATE_FILTERS, archivedComments, batchProgress, batchSites, clampSidebarWidth,
  filterKeeps, listedComments, shortenRequest, sidebarBatches, skippedText, stepNoun, templateCountLine, unplacedDivider, type SidebarFilter,
} from "./sidebarModel";
import { archivedQuestions } from "../session/templateController";
import { useSessionSnapshot } from "./useReview";
import type { ReviewView } from "./reviewView";

export interface ReviewSidebarProps {
  controller: ReviewController;
  view: ReviewView;
  editable: boolean;
  width: number;
  drawer: boolean;
  onWidth: (width: number) => void;
  onClose: () => void;
  /** The agent's review request dialog; "Review document" stays disabled without it. */
  reviewRequest?: (submit: (request: string) => void, close: () => void) => ReactNode;
  /** The filing-review check of the agent's requests. */
  isFilingReview?: (text: string) => boolean;
  ratingPanel?: (comment: ReviewComment) => ReactNode;
}

export function ReviewSidebar(props: ReviewSidebarProps) {
  const { drawer, width, onClose } = props;
  return (
    <>
      {drawer && <button type="button" className="drawer-scrim" aria-label="Close review drawer" onClick={onClose} />}
      <aside className={`review-sidebar${drawer ? " drawer" : ""}`} style={{ width: drawer ? `min(${width}px, 90vw)` : width }} aria-label="Review">
        {!drawer && <ResizeHandle width={width} onWidth={props.onWidth} />}
        <PanelBoundary recovered={windowRecoveredWork}>
          <SidebarContents {...props} />
        </PanelBoundary>
      </aside>
    </>
  );
}

function ResizeHandle({ width, onWidth }: { width: number; onWidth: (width: number) => void }) {
  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    const target = event.currentTarget;
    target.setPointerCapture?.(event.pointerId);
    const move = (e: PointerEvent) => onWidth(clampSidebarWidth(window.innerWidth - e.clientX));
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  };
  const onKey = (event: React.KeyboardEvent) => {
    const next: Record<string, number> = { ArrowLeft: width + 10, ArrowRight: width - 10, Home: SIDEBAR_MIN, End: SIDEBAR_MAX };
    if (!(event.key in next)) return;
    event.preventDefault();
    onWidth(clampSidebarWidth(next[event.key]!));
  };
  return (
    <div
      className="resize-handle"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize review sidebar"
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onKeyDown={onKey}
    />
  );
}

function SidebarContents({ controller, view, editable, reviewRequest, isFilingReview, ratingPanel }: ReviewSidebarProps) {
  useTestRenderFailure("sidebar");
  const snapshot = useSessionSnapshot(controller);
  const { editor, session } = controller;
  const doc = editor.state.doc;
  const spans = commentSpans(doc);
  const listed = listedComments(snapshot.comments, spans);
  const archived = archivedComments(snapshot.comments);
  const outstanding = listed.filter((comment) => commentState(comment).outstanding).length;
  const batches = sidebarBatches(snapshot.batches, snapshot.comments);
  const counts = blankCountsOf(doc);
  const readOnly = !editable;
  const [requestOpen, setRequestOpen] = useState(false);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const documentId = useRef(snapshot.id);
  useEffect(() => {
    if (view.archivedRequest > 0) setArchivedOpen(true);
  }, [view.archivedRequest]);
  useEffect(() => {
    if (documentId.current === snapshot.id) return;
    documentId.current = snapshot.id;
    setRequestOpen(false);
    setArchivedOpen(false);
  }, [snapshot.id]);

  const docOpen = !snapshot.welcome;
  const docEmpty = doc.childCount <= 1 && doc.textContent.trim() === "";
  const reviewDisabled = snapshot.practice || !docOpen || docEmpty || !editable || outstanding > 0 || requestOpen || !reviewRequest;
  const shown = listed.filter((comment) => filterKeeps(view.filter, comment));
  const proposals = view.proposals;
  const templates = controller.templates;
  const templateMode = view.templateMode;
  const reviewList = templateMode ? templates.reviewItems() : [];
  const archivedAsked = templateMode ? archivedQuestions(templates.questions()) : [];
  const divider = templateMode ? unplacedDivider(view.entries) : -1;
  const noun = stepNoun(view.filter);
  const stepLabels = templateMode ? [`Previous ${noun}`, `Next ${noun}`] : ["Previous change", "Next change"];
  const canStep = templateMode ? view.entries.length > 0 : proposals.length > 0;
  const archivedCount = archived.length + archivedAsked.length;
  const title = templateMode
    ? reviewList.length > 0 ? `Review — ${reviewList.length}` : "Review"
    : listed.length > 0 ? `Comments — ${listed.length}` : "Comments";
  const countLine = templateMode
    ? templateCountLine(templates.unresolvedCount(), listed.filter((comment) => commentState(comment).proposal).length)
    : `${outstanding} outstanding`;

  const actions = (): CardActions => ({ ...view.cardActions(), isFilingReview: isFilingReview ?? (() => false) });
  const drafting = useSyncExternalStore(templates.subscribeDrafting, templates.status);
  // The update's progress and outcome show on the card of the question it was run for.
  const [updatedQuestion, setUpdatedQuestion] = useState<{ document: string; id: string } | null>(null);
  const asked = templateMode ? templates.questions() : [];
  const contract = (snapshot.template as { pinned?: { contract?: { sections?: { id: string; titleText: string }[] } } } | null)?.pinned?.contract;
  const titleOf = (sectionId: string) => contract?.sections?.find((section) => section.id === sectionId)?.titleText || "A section";
  const placesOf = (question: QuestionRecord): QuestionPlace[] =>
    question.locations.map((location) => ({
      id: location.id,
      title: titleOf(location.sectionId),
      state: location.state,
      lost: templateSection(doc, location.sectionId) === null,
      sectionWide: location.anchor.kind === "section",
    }));
  const questionCard = (question: QuestionRecord, archivedCard: boolean) => (
    <QuestionCard
      key={question.id}
      question={question}
      survivorOrdinal={asked.find((other) => other.id === question.supersededBy)?.ordinal ?? null}
      places={placesOf(question)}
      session={session}
      actions={templates.questionActions}
      focused={!archivedCard && view.focused === question.id}
      archived={archivedCard}
      readOnly={readOnly}
      updating={drafting.activity !== "idle"}
      onSelect={view.selectQuestion}
      onShowLocation={(locationId) => templates.showLocation(locationId)}
      statusMessage={updatedQuestion?.document === snapshot.id && updatedQuestion.id === question.id ? drafting.message : null}
      onUseAnswer={(id) => {
        setUpdatedQuestion({ document: snapshot.id, id });
        void templates.updateFromAnswer(id);
      }}
      onNext={(id) => view.step(1, id)}
    />
  );

  return (
    <div className="sidebar-inner">
      <div className="sidebar-heading">
        <h2 className="sidebar-title">{title}</h2>
        <button
          type="button"
          className="button primary"
          disabled={reviewDisabled}
          title={snapshot.practice ? "Not available in the practice document" : "Up to 20 suggestions per pass. Resolve outstanding changes before another pass."}
          onClick={() => setRequestOpen(true)}
        >
          Review document
        </button>
      </div>
      {requestOpen && reviewRequest?.(
        (request) => {
          setRequestOpen(false);
          controller.feedback.run(request);
        },
        () => setRequestOpen(false),
      )}

      <div className="review-controls">
        <span className="count-line">{countLine}</span>
        <label className="filter">
          Show{" "}
          <select aria-label="Review filter" value={view.filter} onChange={(event) => view.setFilter(event.target.value as SidebarFilter)}>
            {(templateMode ? TEMPLATE_FILTERS : FILTERS).map((filter) => (
              <option key={filter.value} value={filter.value}>
                {filter.label}
              </option>
            ))}
          </select>
        </label>
        <span className="step-buttons">
          <button type="button" className="icon-button" aria-label={stepLabels[0]} title={stepLabels[0]} disabled={!canStep} onClick={() => view.step(-1)}>
            <Icon name="up" />
          </button>
          <button type="button" className="icon-button" aria-label={stepLabels[1]} title={stepLabels[1]} disabled={!canStep} onClick={() => view.step(1)}>
            <Icon name="down" />
          </button>
        </span>
      </div>

      {batches
        .filter((batch) => batch.dismissedAt === undefined)
        .map((batch) => (
          <BatchCard key={batch.id} batch={batch} controller={controller} comments={snapshot.comments} drafts={snapshot.drafts} editable={editable} isFilingReview={isFilingReview} />
        ))}
      {batches.length > 0 && outstanding === 0 && <p className="sidebar-note">Ready for another pass using the current text and prior decisions.</p>}

      {listed.length === 0 && reviewList.length === 0 && (
        <p className="sidebar-empty">
          {docOpen ? "Select text in the document to add a comment." : "Comments and proposed changes will appear here once a document is open."}
        </p>
      )}

      <div className="card-list">
        {templateMode && view.entries.map((entry, index) => (
          <div key={entry.id} className="card-slot">
            {index === divider && <p className="unplaced-divider" role="separator">No longer placed in the document</p>}
            {entry.kind === "question" ? (
              questionCard(entry.question, false)
            ) : (
              <CommentCard
                comment={entry.comment}
                session={session}
                focused={view.focused === entry.id}
                readOnly={readOnly}
                blanks={counts.get(entry.id) ?? { open: 0, filled: 0 }}
                actions={actions}
                ratingPanel={ratingPanel?.(entry.comment)}
                kindLabel={entry.kind === "edit" ? "Edit" : "Discussion"}
              />
            )}
          </div>
        ))}
        {!templateMode && shown.map((comment) => (
          <CommentCard
            key={comment.id}
            comment={comment}
            session={session}
            focused={view.focused === comment.id}
            readOnly={readOnly}
            blanks={counts.get(comment.id) ?? { open: 0, filled: 0 }}
            actions={actions}
            ratingPanel={ratingPanel?.(comment)}
          />
        ))}
      </div>

      {archivedCount > 0 && (
        <section className="archived-section">
          <button type="button" className="link-button archived-toggle" aria-expanded={archivedOpen} onClick={() => setArchivedOpen(!archivedOpen)}>
            Archived — {archivedCount}
          </button>
          {archivedOpen &&
            archivedAsked.map((question) => (
              questionCard(question, true)
            ))}
          {archivedOpen &&
            archived.map((comment) => (
              <CommentCard
                key={comment.id}
                comment={comment}
                session={session}
                focused={false}
                readOnly={readOnly}
                blanks={counts.get(comment.id) ?? { open: 0, filled: 0 }}
                actions={actions}
              />
            ))}
        </section>
      )}
    </div>
  );
}

const FILING_NOTICES = [
  "Draft review for attorney review. Korvel is not a law firm and this is not legal advice.",
  "Any statement of law in a finding is unverified. [VERIFY] asks the reviewer to mark its uncertainty — it is not proof that it did.",
  "Criteria and citations are yours. Korvel ships no immigration rules and does not check, resolve or update the sources you paste.",
];

function BatchCard({ batch, controller, comments, drafts, editable, isFilingReview }: {
  batch: ReviewBatch;
  controller: ReviewController;
  comments: readonly ReviewComment[];
  drafts: Readonly<Record<string, string>>;
  editable: boolean;
  isFilingReview?: (text: string) => boolean;
}) {
  const [full, setFull] = useState(false);
  const sites = batchSites(batch, comments);
  const busy = batch.status === "planning" || batch.status === "running";
  const request = batch.feedback;
  const short = request === undefined ? "" : shortenRequest(request);
  const blocked = !editable || sites.proposals.some((comment) => (drafts[`refine:${comment.id}`] ?? "") !== "");
  const blockedTitle = "A change below has an unsent refine draft — send or clear it first";
  const retryable = sites.failed > 0 || (request !== undefined && sites.sites.length === 0 && (batch.status === "error" || batch.status === "interrupted"));
  return (
    <section className={`batch-card batch-${batch.status}`} aria-label="Document feedback">
      <header className="card-head">
        <span className={`badge batch-badge-${batch.status}`}>{BATCH_BADGES[batch.status]}</span>
        {!busy && (
          <button type="button" className="icon-button card-head-end" aria-label="Dismiss" title="Dismiss" onClick={() => controller.feedback.dismissBatch(batch.id)}>
            <Icon name="close" />
          </button>
        )}
      </header>
      <div className="card-body">
        {request !== undefined ? (
          <>
            <p className="batch-request-title">Document feedback</p>
            <p className="batch-request">{full ? request : short}</p>
            {short !== request && (
              <button type="button" className="link-button" onClick={() => setFull(!full)}>
                {full ? "Show less" : "Show the full request"}
              </button>
            )}
            {isFilingReview?.(request) && FILING_NOTICES.map((notice) => <p key={notice} className="card-notice">{notice}</p>)}
          </>
        ) : (
          <p className="batch-request-title">Previous review pass</p>
        )}
        <p className="batch-progress">{batchProgress(batch, sites)}</p>
        {busy && <div className="progress" role="progressbar" aria-label="Working" />}
        {batch.status === "error" && batch.errorMessage && <p className="card-error">{batch.errorMessage}</p>}
        {batch.skipped.length > 0 && (
          <p className="batch-skipped" title={batch.skipped.map((skip) => `“${skip.quote}”`).join("\n")}>
            {skippedText(batch.skipped.length)}
          </p>
        )}
      </div>
      <footer className="card-actions">
        {busy ? (
          <button type="button" className="button" onClick={() => controller.feedback.cancel()}>
            Cancel all
          </button>
        ) : (
          <>
            {sites.proposals.length > 0 && (
              <div className="button-row">
                {(["accepted", "rejected"] as const).map((outcome) => (
                  <button
                    key={outcome}
                    type="button"
                    className={outcome === "accepted" ? "button primary" : "button"}
                    disabled={blocked}
                    title={blocked ? blockedTitle : `${outcome === "accepted" ? "Accept" : "Reject"} every pending change from this batch`}
                    onClick={() => controller.feedback.resolveBatch(batch.id, outcome)}
                  >
                    {outcome === "accepted" ? "Accept all" : "Reject all"}
                  </button>
                ))}
              </div>
            )}
            {retryable && (
              <div className="button-row">
                <button type="button" className="button" onClick={() => controller.feedback.retrySites(batch.id)}>
                  {sites.sites.length > 0 ? "Retry unfinished sites" : "Retry planning"}
                </button>
              </div>
            )}
          </>
        )}
      </footer>
    </section>
  );
}

