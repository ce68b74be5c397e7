import { useState } from "react";
import type { GeneratedTemplateState } from "../formats/templateRecord";
import type { TemplateDiagnostic } from "../formats/templateFile";
import { Modal } from "../ui/ModalDialog";
import { DRAFT_RUN_DEFAULTS } from "./draftRuns";
import { checkDraftInputs, type DraftInputs, type PendingTemplateView } from "./draftPlan";
import type { DraftRun } from "./draftLedger";
import { countPhrase, sectionStateLabel, type TemplateStatusText } from "./templateStatus";
import { TemplateProblems } from "./TemplateProblems";
import "./templates.css";

// The drafting screens: the toolbar's template indicator, the template dialog
// and the "Draft document" dialog. They hold no
// drafting logic beyond checking what the user typed.

export function TemplateIndicator({ status, authoring, onOpen }: { status: TemplateStatusText; authoring: boolean; onOpen(): void }) {
  // A stopped draft says why on the button itself, not only in its tooltip.
  const text = authoring ? "Template" : `${status.kindLabel} · ${status.word}${status.reason ? ` — ${status.reason}` : ""}`;
  const name = `${authoring ? "Template" : "Drafted document"}: ${status.word}. ${status.sentence}`;
  const announced = status.tone === "working" ? `${status.kindLabel}: ${status.word}.` : name;
  return (
    <>
      <button type="button" className={`tool-button template-indicator template-tone-${status.tone}`} title={name} aria-label={name} onClick={onOpen}>
        {text}
      </button>
      <span className="visually-hidden" role={status.tone === "error" ? "alert" : "status"}>{announced}</span>
    </>
  );
}

function StatusLine({ status }: { status: TemplateStatusText }) {
  return (
    <p className="modal-text template-status-line" role={status.tone === "error" ? "alert" : undefined}>
      <strong>{status.word}.</strong> {status.sentence}
    </p>
  );
}

export interface AuthoringDialogProps {
  status: TemplateStatusText;
  diagnostics: readonly TemplateDiagnostic[];
  pendingChanges: number;
  canDraft: boolean;
  onClose(): void;
  onExport(): void;
  onDraft(): void;
}

export function AuthoringTemplateDialog({ status, diagnostics, pendingChanges, canDraft, onClose, onExport, onDraft }: AuthoringDialogProps) {
  return (
    <Modal title="Template" onDismiss={onClose} className="modal-wide">
      <StatusLine status={status} />
      <TemplateProblems diagnostics={diagnostics} />
      {pendingChanges > 0 && (
        <p className="modal-note">
          {pendingChanges === 1 ? "1 pending change to the template is" : `${pendingChanges} pending changes to the template are`} not part of it yet: Export template and Draft document use the template as it is without them.
        </p>
      )}
      <p className="modal-note">Export template writes the template with its instructions as a .mdannt file, for sharing or reuse. Saving keeps this editing session as .mdann.</p>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={onClose}>Close</button>
        <button type="button" className="button" onClick={onExport}>Export template…</button>
        <button type="button" className="button primary" disabled={!canDraft} onClick={onDraft}>Draft document…</button>
      </div>
    </Modal>
  );
}

export interface DraftedDialogProps {
  status: TemplateStatusText;
  record: GeneratedTemplateState;
  staleTitles: string[];
  busy: boolean;
  readOnly: boolean;
  onClose(): void;
  onExportTemplate(): void;
  onCancel(): void;
  onKeep(): void;
  onResume(): void;
}

export function DraftedDocumentDialog({ status, record, staleTitles, busy, readOnly, onClose, onExportTemplate, onCancel, onKeep, onResume }: DraftedDialogProps) {
  const contract = record.pinned.contract;
  const title = contract.sections.find((section) => section.level === 1)?.titleText.trim() || "Untitled template";
  const run = record.run as unknown as DraftRun | null;
  const published = record.phase === "published";
  const evidence = record.evidence;
  const labels = evidence.map((item) => item.label).filter((label) => label !== "");
  const waiting = run?.state === "running" || run?.state === "queued";
  return (
    <Modal title="Drafted document" onDismiss={onClose} className="modal-wide">
      <StatusLine status={status} />
      {published && staleTitles.length > 0 && (
        <section className="template-dialog-part">
          <h3>May need an update</h3>
          <p className="modal-note">They used text that has since changed. Their prose is unchanged; ask for an update with a comment.</p>
          <ul>{staleTitles.map((stale, at) => <li key={at}>{stale}</li>)}</ul>
        </section>
      )}
      <section className="template-dialog-part">
        <h3>Template</h3>
        <p className="modal-text">
          Drafted from “{title}”, {countPhrase(contract.sections.length, "heading")}. A complete copy of that template is kept with this document, so it can be resumed without the template file.{" "}
          <button type="button" className="link-button" onClick={onExportTemplate}>Export template…</button>
        </p>
        <p className="modal-text">
          {record.brief.trim() !== "" ? "A brief" : "No brief"} and {evidence.length === 0 ? "no evidence" : `${evidence.length} evidence ${evidence.length === 1 ? "item" : "items"}`} were supplied
          {labels.length > 0 ? `: ${labels.join(", ")}` : ""}.
        </p>
      </section>
      <section className="template-dialog-part">
        <h3>Sections</h3>
        <ul className="template-sections">
          {contract.sections.map((section) => (
            <li key={section.id} style={{ paddingLeft: `${(section.level - 1) * 14}px` }}>
              <span className="template-section-title">{section.titleText}</span> <span className="template-section-state">{sectionStateLabel(record, section.id)}</span>
            </li>
          ))}
        </ul>
      </section>
      <section className="template-dialog-part">
        <h3>Reservations</h3>
        <p className="modal-note">
          Up to {run?.reservedAttempts ?? 0} model request attempts reserved so far (each drafting pass reserves at most {DRAFT_RUN_DEFAULTS.attemptBudget}). This is a conservative upper bound, not usage or charges.{" "}
          {record.search
            ? `${run?.webLookups ?? 0} web ${(run?.webLookups ?? 0) === 1 ? "search" : "searches"} made (at most ${DRAFT_RUN_DEFAULTS.webLookupBudget} per drafting pass). Pages are never opened while drafting.`
            : "Web search is off for this document."}
        </p>
      </section>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={onClose}>Close</button>
        {busy && !published && <button type="button" className="button" onClick={onCancel}>Cancel drafting</button>}
        {!published && !busy && !waiting && (
          <>
            <button type="button" className="button" disabled={readOnly} title="End drafting with what is drafted; the rest stays ungenerated and is listed when you export" onClick={onKeep}>
              Keep available draft
            </button>
            <button type="button" className="button primary" disabled={readOnly} title="Continue drafting the unfinished sections; finished ones are not redrafted" onClick={onResume}>
              Resume drafting
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}

export const EVIDENCE_LIMIT = 16;
const EVIDENCE_CHARS = 200_000;

export interface DraftDialogProps {
  /** A template file opened for use, or the template being edited. */
  file: PendingTemplateView | null;
  title: string;
  outline: { id: string; level: number; titleText: string; task: boolean }[];
  diagnostics: readonly TemplateDiagnostic[];
  pendingChanges: number;
  runnable: boolean;
  readOnly: boolean;
  /** Whether web search can be used: null while it is being checked. */
  searchAvailable: boolean | null;
  error: string | null;
  onCancel(): void;
  onEditTemplate?(): void;
  onDraft(inputs: DraftInputs): void;
}

interface EvidenceDraft {
  label: string;
  text: string;
}

export function DraftDocumentDialog(props: DraftDialogProps) {
  const { file, title, outline, diagnostics, pendingChanges, runnable, readOnly, searchAvailable, error, onCancel, onEditTemplate, onDraft } = props;
  const [brief, setBrief] = useState("");
  const [evidence, setEvidence] = useState<EvidenceDraft[]>([]);
  const [search, setSearch] = useState(true);
  const headings = outline.length;
  const tasks = outline.filter((entry) => entry.task).length;
  const errors = diagnostics.some((diagnostic) => diagnostic.severity === "error");
  const evidenceChars = evidence.reduce((sum, item) => sum + item.label.length + item.text.length, 0);
  const tooLong = evidenceChars > EVIDENCE_CHARS;
  const blankText = evidence.some((item) => item.text.trim() === "");
  const disabled = readOnly || !runnable || errors || tasks === 0 || tooLong || blankText || searchAvailable === null;
  const inputs = (): DraftInputs => ({
    brief: brief.trim(),
    evidence: evidence.map((item, at) => ({ label: item.label.trim() === "" ? `Evidence ${at + 1}` : item.label.trim(), text: item.text })),
    search: searchAvailable === true && search,
  });
  const [refusal, setRefusal] = useState<string | null>(null);
  const submit = () => {
    const given = inputs();
    const problem = checkDraftInputs(given);
    if (problem) return setRefusal(problem);
    onDraft(given);
  };
  const change = (at: number, patch: Partial<EvidenceDraft>) => setEvidence((items) => items.map((item, i) => (i === at ? { ...item, ...patch } : item)));
  const summaryHead = file ? "Draft document makes a new document from it" : `Drafts a new document from “${title}”`;
  const shownError = error ?? refusal;
  return (
    <Modal title={file ? "Use this template" : "Draft document"} onDismiss={onCancel} className="modal-wide">
      {file && <p className="modal-text template-file-name">{file.displayName}</p>}
      <p className="modal-text">
        {summaryHead}: {countPhrase(headings, "heading")}, {tasks} with instructions to follow. The template's headings become the document's outline. Missing details are left out of the text, marked in the document and asked as questions — there is nothing to accept afterwards.
        {file && onEditTemplate ? " Edit template opens the template itself, to change it." : ""}
      </p>
      {shownError && <p className="modal-text template-error" role="alert">{shownError}</p>}
      {(errors || tasks === 0) && (
        <>
          <TemplateProblems diagnostics={diagnostics} />
          {tasks === 0 && !errors && (
            <p className="modal-text">This template has no section instructions to draft from.{file ? " Edit template to fix it, or cancel." : ""}</p>
          )}
        </>
      )}
      {!errors && tasks > 0 && <TemplateProblems diagnostics={diagnostics} />}
      <section className="template-dialog-part">
        <h3>Outline</h3>
        <ul className="template-outline">
          {outline.map((entry) => (
            <li key={entry.id} className="template-outline-entry" style={{ paddingLeft: `${(entry.level - 1) * 14}px` }}>
              <span className="template-outline-level">H{entry.level}</span>
              <span className="template-outline-title">{entry.titleText}</span>
              <span className="template-outline-task">{entry.task ? "Drafted from its instructions" : "Heading only"}</span>
            </li>
          ))}
        </ul>
      </section>
      {pendingChanges > 0 && (
        <p className="modal-note">
          {pendingChanges === 1 ? "1 pending template change is" : `${pendingChanges} pending template changes are`} not included.{" "}
          {file ? "Edit template to accept them first if the draft should follow them." : "Accept them first if the draft should follow them."}
        </p>
      )}
      <label className="template-field">
        <span>Brief</span>
        <textarea rows={4} maxLength={20_000} value={brief} placeholder="What this document is for, who it is for, and anything the template should know" onChange={(event) => setBrief(event.target.value)} />
      </label>
      <section className="template-dialog-part">
        <h3>Evidence</h3>
        <p className="modal-note">Notes, figures or excerpts the draft may rely on. Only what you add here, the brief and search results are used.</p>
        {evidence.map((item, at) => {
          const k = at + 1;
          return (
            <div key={at} className="template-evidence">
              <input aria-label={`Label for evidence ${k}`} placeholder={`Evidence ${k}`} value={item.label} onChange={(event) => change(at, { label: event.target.value })} />
              <textarea aria-label={`Text of evidence ${k}`} rows={3} value={item.text} onChange={(event) => change(at, { text: event.target.value })} />
              <button type="button" className="button small" onClick={() => setEvidence((items) => items.filter((_, i) => i !== at))}>Remove evidence {k}</button>
            </div>
          );
        })}
        <button type="button" className="button small" disabled={evidence.length >= EVIDENCE_LIMIT} onClick={() => setEvidence((items) => [...items, { label: "", text: "" }])}>
          Add evidence
        </button>
        {tooLong && <p className="modal-text template-error" role="alert">The evidence is longer than a draft can use ({EVIDENCE_CHARS.toLocaleString()} characters at most).</p>}
        {blankText && <p className="modal-text template-error" role="alert">Each evidence item needs some text, or remove it.</p>}
      </section>
      <label className="modal-check">
        <input type="checkbox" disabled={searchAvailable !== true} checked={searchAvailable === true && search} onChange={(event) => setSearch(event.target.checked)} /> Search the web while drafting
      </label>
      <p className="modal-note">
        {searchAvailable === null
          ? "Checking web search…"
          : searchAvailable
            ? "Search results only: pages are never opened while drafting, and results are treated as unverified."
            : "Web search isn't available right now, so the draft uses only the brief and evidence and asks about the rest."}
      </p>
      <p className="modal-note">
        {file
          ? "What is open now stays as it is until you choose. Draft document replaces it in this window with the new document; if it has unsaved changes you will be asked to save them first. Text marked private in the template stays private in the new document."
          : "The template is replaced in this window by the new document. If it has unsaved changes you will be asked to save them first. Text you marked private stays private in the new document."}
      </p>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={onCancel}>Cancel</button>
        {file && onEditTemplate && (
          <button type="button" className="button" title="Open this template in the editor to change it" onClick={onEditTemplate}>Edit template</button>
        )}
        <button
          type="button"
          className="button primary"
          disabled={disabled}
          title={searchAvailable === null ? "Checking whether web search is available…" : undefined}
          onClick={submit}
        >
          Draft document
        </button>
      </div>
    </Modal>
  );
}
