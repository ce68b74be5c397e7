import type { Editor, JSONContent } from "@tiptap/core";
import { proposalApplier, type ProposalReader } from "../changes/applyProposal";
import { cleanForExport } from "../changes/exportCleaning";
import { parseMarkdownFragment, parseTemplateSource, serializeMarkdown, type WritingOptions } from "./markdown";
import { NodeCache } from "../changes/nodeCaches";

// The editor's Markdown where the tracked-change core meets text: proposals
// read with the document's grammar, and the Markdown of the export form.

export const readProposal: ProposalReader = (text, grammar) =>
  grammar === "template" ? parseTemplateSource(text) : parseMarkdownFragment(text);

export const { applyProposal, applyProposalInEditor, proposalContent } = proposalApplier(readProposal);

/**
 * The Markdown of the export form, trimmed at both ends. Written with the file
 * serialisers, whose escapes keep text that looks like Markdown syntax text when
 * the export is read again.
 */
export function exportMarkdown(doc: JSONContent, options?: WritingOptions): string {
  return serializeMarkdown(cleanForExport(doc, options?.reuse?.cleaned ?? null), options).trim();
}

const markdownCache = new NodeCache<string>();

export function documentMarkdown(editor: Editor): string {
  const doc = editor.state.doc;
  let markdown = markdownCache.get(doc);
  if (markdown === undefined) {
    markdown = exportMarkdown(doc.toJSON() as JSONContent);
    markdownCache.set(doc, markdown);
  }
  return markdown;
}
