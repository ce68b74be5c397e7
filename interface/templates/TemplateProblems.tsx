import type { TemplateDiagnostic } from "../formats/templateFile";

// A template's problems as the screens list them: a count line, then each
// problem with its place in the template text.

const countPhrase = (count: number, noun: string) => `${count} ${noun}${count === 1 ? "" : "s"}`;

/** "This template has 1 error, 2 warnings. …", or null when there is nothing to say. */
export function problemsSummary(diagnostics: readonly TemplateDiagnostic[]): string | null {
  const errors = diagnostics.filter((d) => d.severity === "error").length;
  const warnings = diagnostics.length - errors;
  if (diagnostics.length === 0) return null;
  const counts = [errors > 0 ? countPhrase(errors, "error") : null, warnings > 0 ? countPhrase(warnings, "warning") : null].filter(Boolean).join(", ");
  return errors > 0
    ? `This template has ${counts}. It can be edited and saved, but not drafted until the errors are fixed.`
    : `This template has ${counts}.`;
}

const placeOf = (d: TemplateDiagnostic) =>
  d.line === undefined ? null : d.column === undefined ? `Line ${d.line}` : `Line ${d.line}, column ${d.column}`;

export function TemplateProblems({ diagnostics }: { diagnostics: readonly TemplateDiagnostic[] }) {
  const summary = problemsSummary(diagnostics);
  if (summary === null) return null;
  return (
    <div className="template-problems">
      <p className="template-problems-summary">{summary}</p>
      <ul className="template-problems-list" aria-label="Template problems">
        {diagnostics.map((d, at) => (
          <li key={at} className={`template-problem template-problem-${d.severity}`}>
            <strong>{d.severity === "error" ? "Error" : "Warning"}</strong>
            {placeOf(d) !== null && <span className="template-problem-place">{placeOf(d)}</span>}
            <span>{d.message}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
