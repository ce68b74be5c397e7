import { TemplateProblems } from "../templates/TemplateProblems";
import { Modal } from "./dialogs";
import type { TemplateFlowState } from "./templateFromDocument";
import type { DerivedTemplate, TemplateMode } from "./templateTransitions";

// The preview of a template made from a document: which variant to keep, its
// outline and problems, what does not cross over, and its text.

export interface TemplateFromDocumentActions {
  modeChange(mode: TemplateMode): void;
  create(): void;
  startAgain(): void;
  cancel(): void;
}

const MODES: { mode: TemplateMode; label: string; hint: string }[] = [
  {
    mode: "guidance",
    label: "Outline and section guidance",
    hint: "Each heading keeps an instruction describing the shape of that section — how much prose, and which lists, tables or figures followed it.",
  },
  { mode: "outline", label: "Outline only", hint: "Each heading keeps one neutral instruction, for you to replace with your own." },
];

const plural = (count: number, one: string, many: string) => (count === 1 ? `1 ${one}` : `${count} ${many}`);

function notCopied(derived: Extract<DerivedTemplate, { ok: true }>): string[] {
  const addresses =
    derived.addressedHeadings > 0 ? ` ${plural(derived.addressedHeadings, "heading had an address", "headings had addresses")} removed from the title.` : "";
  return [
    "The words of the document: only the headings, and a description of each section, cross over.",
    `Comments, proposed changes, web addresses, pictures, diagram source and any Word or PowerPoint formatting carried in from an import.${addresses}`,
    "Names in headings. The title becomes “Document title”, and a heading that is not a standard section name (like Summary or Next steps) becomes a numbered placeholder such as “Section 2 title” — " +
      `${plural(derived.placeholderHeadings, "heading was", "headings were")} replaced. Rename them in the template; check the outline above for anything specific that is still there.`,
    derived.redactedHeadings > 0
      ? `Text marked private — ${derived.redactedHeadings}${derived.redactedHeadings === 1 ? " heading has" : " headings have"} a “…” where it was removed.`
      : "Text marked private. No heading kept in the template has private text in it.",
  ];
}

function movedNote(derived: Extract<DerivedTemplate, { ok: true }>): string | null {
  const parts: string[] = [];
  if (derived.adjustedLevels > 0) {
    parts.push(`${plural(derived.adjustedLevels, "heading was", "headings were")} moved to another level so the template has a single title and no gaps in its outline.`);
  }
  if (derived.shortenedHeadings > 0) {
    const many = derived.shortenedHeadings !== 1;
    parts.push(`${plural(derived.shortenedHeadings, "title was", "titles were")} too long for a heading and ${many ? "were" : "was"} shortened.`);
  }
  return parts.length > 0 ? parts.join(" ") : null;
}

export function TemplateFromDocumentDialog({ state, actions }: { state: TemplateFlowState; actions: TemplateFromDocumentActions }) {
  const { plan, mode, error, busy } = state;
  const fromFile = plan.from === "file";
  const title = fromFile ? "Template from another document" : "Template from this document";
  const again = fromFile ? (
    <button type="button" className="button" disabled={busy} onClick={actions.startAgain}>Choose another file…</button>
  ) : (
    <button type="button" className="button" title="Read this document again" disabled={busy} onClick={actions.startAgain}>Start again</button>
  );
  const errorLine = error && <p className="modal-text modal-error" role="alert">{error}</p>;
  const derived = plan.derived;

  if (!derived.ok) {
    return (
      <Modal title={title} className="template-from-document" onDismiss={actions.cancel}>
        <p className="modal-note template-source-name">{plan.documentName}</p>
        <p className="modal-text">{fromFile ? "This file" : "This document"} has no headings, so there is no structure to turn into a template.</p>
        {errorLine}
        <p className="modal-text">Add the headings you want the template to have, or use New ▸ New template ▸ Blank template to start one from scratch.</p>
        <div className="button-row modal-actions">
          {fromFile && again}
          <button type="button" className="button primary" onClick={actions.cancel}>Close</button>
        </div>
      </Modal>
    );
  }

  const variant = derived.variants[mode];
  const hasErrors = variant.diagnostics.some((d) => d.severity === "error");
  const whose = fromFile ? "this file's" : "this document's";
  const moved = movedNote(derived);
  return (
    <Modal title={title} className="template-from-document" onDismiss={actions.cancel}>
      {/* The preview scrolls inside the dialog, so the buttons below it stay in the window. */}
      <div className="modal-body">
        <p className="modal-note template-source-name">{plan.documentName}</p>
        <p className="modal-text">
          Keeps {whose} {derived.headings === 1 ? "heading" : `${derived.headings} headings`} and replaces the text under {derived.headings === 1 ? "it" : "them"} with
          instructions for drafting.
        </p>
        <p className="modal-note">
          {fromFile
            ? "The file is only read — it is not opened, changed or saved over. The template opens here as a new, unsaved template you can edit; if the document open now has unsaved work, Korvel asks first."
            : "Your document is not changed and not saved over — the template opens here as a new, unsaved template you can edit."}
        </p>
        {errorLine}
        <fieldset className="template-modes" disabled={busy}>
          <legend>What to keep under each heading</legend>
          {MODES.map((choice) => (
            <label key={choice.mode} className="template-mode">
              <input type="radio" name="template-mode" value={choice.mode} checked={mode === choice.mode} onChange={() => actions.modeChange(choice.mode)} />
              <span className="template-mode-label">{choice.label}</span>
              <span className="template-mode-hint">{choice.hint}</span>
            </label>
          ))}
        </fieldset>
        <section className="template-preview" aria-label="Outline">
          <h3 className="template-preview-title">Outline</h3>
          {variant.outline ? (
            <ol className="template-outline">
              {variant.outline.map((entry) => (
                <li key={entry.id} className="template-outline-entry" style={{ paddingInlineStart: `${(entry.level - 1) * 14}px` }}>
                  <span className="template-outline-level">H{entry.level}</span>
                  <span className="template-outline-title">{entry.titleText}</span>
                  <span className="template-outline-task">{entry.task ? "Has instructions" : "Heading only"}</span>
                </li>
              ))}
            </ol>
          ) : (
            <p className="modal-text">The derived template does not parse, so it has no outline to show. Its problems are listed below.</p>
          )}
          <TemplateProblems diagnostics={variant.diagnostics} />
        </section>
        <section className="template-preview" aria-label="What is not copied">
          <h3 className="template-preview-title">What is not copied</h3>
          <ul className="template-not-copied">
            {notCopied(derived).map((line) => <li key={line}>{line}</li>)}
          </ul>
          {moved && <p className="modal-note">{moved}</p>}
        </section>
        <details className="template-text">
          <summary>Template text</summary>
          <pre>{variant.source}</pre>
        </details>
      </div>
      <div className="button-row modal-actions">
        <button type="button" className="button" onClick={actions.cancel}>Cancel</button>
        {again}
        <button
          type="button"
          className="button primary"
          disabled={busy}
          title={hasErrors ? "The template can still be created and edited; it cannot draft a document until its problems are fixed" : undefined}
          onClick={actions.create}
        >
          Create template
        </button>
      </div>
    </Modal>
  );
}
