import type { JSONContent } from "@tiptap/core";
import { markdownFileText } from "../editor/markdown";
import { cleanForExport } from "../changes/exportCleaning";
import { textContentHash } from "./contentHash";
import { commentProblem } from "./templateDirectives";
import { parseTemplate, type TemplateContract, type TemplateDiagnostic } from "./templateFile";

// The template text of an editor document, as a template export writes it and
// as drafting reads it.

export interface TemplateSourceResult {
  ok: boolean;
  text: string;
  contentHash?: string;
  contract?: TemplateContract;
  diagnostics: TemplateDiagnostic[];
}

function directiveBody(node: JSONContent): string {
  return (node.content ?? []).map((child) => child.text ?? "").join("");
}

// A directive whose body would end its comment early cannot be written as one.
function unwritableDirectives(node: JSONContent, found: TemplateDiagnostic[]): void {
  if (node.type === "templateDirective" && node.attrs?.open !== true) {
    const problem = commentProblem(directiveBody(node));
    if (problem) found.push({ severity: "error", code: "comment-terminator", message: problem });
  }
  for (const child of node.content ?? []) unwritableDirectives(child, found);
}

function textAndProblems(doc: JSONContent): { text: string; problems: TemplateDiagnostic[] } {
  const cleaned = cleanForExport(doc);
  const problems: TemplateDiagnostic[] = [];
  unwritableDirectives(cleaned, problems);
  return { text: markdownFileText(cleaned), problems };
}

export function templateSourceOf(doc: JSONContent): TemplateSourceResult {
  const { text, problems } = textAndProblems(doc);
  if (problems.length > 0) return { ok: false, text, diagnostics: problems };
  const parsed = parseTemplate(text);
  if (!parsed.ok) return { ok: false, text, diagnostics: parsed.diagnostics };
  return { ok: true, text, contentHash: textContentHash(text), contract: parsed.contract, diagnostics: parsed.diagnostics };
}

/** The template text with every diagnostic, its own and the parse's; never a contract. */
export function templateDiagnosticsOf(doc: JSONContent): { text: string; diagnostics: TemplateDiagnostic[] } {
  const { text, problems } = textAndProblems(doc);
  return { text, diagnostics: [...problems, ...parseTemplate(text).diagnostics] };
}
