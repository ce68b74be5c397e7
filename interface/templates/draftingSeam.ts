import type { JSONContent } from "@tiptap/core";
import { parseMarkdownDocument } from "../editor/markdown";
import type { TemplateContract, TemplateSection } from "../formats/templateFile";
import type { TemplateRecord } from "../formats/templateRecord";
import type { TemplateSourceResult } from "../formats/templateSource";
import { newGeneratedTemplate, type DraftInputs } from "./draftPlan";

// What the session's template transitions take from drafting: the new drafted
// record for a template and the heading outline the new document starts as.

/** A generated record for a compiled template; the session passes only templates that compiled. */
export function newGeneratedTemplateState(
  snapshot: TemplateSourceResult,
  inputs: DraftInputs,
  authoringId: string,
  now: () => number = Date.now,
  newId: () => string = () => crypto.randomUUID(),
): TemplateRecord {
  if (!snapshot.ok || !snapshot.contract || snapshot.contentHash === undefined) throw new Error("The template does not compile.");
  const compiled = { ok: true as const, source: snapshot.text, hash: snapshot.contentHash, contract: snapshot.contract, diagnostics: snapshot.diagnostics };
  return newGeneratedTemplate(compiled, inputs, authoringId, now(), newId) as unknown as TemplateRecord;
}

function headingOf(section: TemplateSection): JSONContent {
  // The title keeps its inline formatting: it is read as the heading it was in the template.
  const parsed = parseMarkdownDocument(`${"#".repeat(section.level)} ${section.title}`).content?.[0];
  const content = parsed?.type === "heading" ? parsed.content : undefined;
  const node: JSONContent = { type: "heading", attrs: { level: section.level, templateSectionId: section.id } };
  if (content && content.length > 0) node.content = content;
  else if (section.titleText !== "") node.content = [{ type: "text", text: section.titleText }];
  return node;
}

/** The drafted document's starting content: one heading per section, nothing under them. */
export function templateSkeleton(contract: TemplateContract): JSONContent {
  return { type: "doc", content: contract.sections.map(headingOf) };
}
