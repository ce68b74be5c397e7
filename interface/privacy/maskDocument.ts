import type { JSONContent } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Transform } from "@tiptap/pm/transform";
import { exportMarkdown } from "../editor/changeMarkdown";
import type { MaskedSpan, MaskSpan } from "./maskText";
import { placeholderFor } from "./placeholders";
import { PrivacyReleaseError } from "./privacyErrors";
import type { PrivacyMasker } from "./privacyMasker";
import type { PrivacyVault } from "./privacyVault";

// The document is masked block by block, so a value never joins text across a
// block boundary and every placeholder maps back to a range of the document;
// the written Markdown is then masked once more for what only the writer
// shows (link targets, attributes, text running across blocks).

/** One leaf an inline position holds that is not text: one character, so offsets stay positions. */
export const INLINE_LEAF = "\ufffc";

export interface MaskedBlock {
  /** The block's position in the document. */
  pos: number;
  text: string;
  spans: MaskedSpan[];
  candidates: MaskSpan[];
}

/** A text block's characters, one object replacement character for each inline leaf. */
export function blockText(block: PmNode): string {
  let text = "";
  block.forEach((child) => {
    text += child.isText ? child.text! : INLINE_LEAF.repeat(child.nodeSize);
  });
  return text;
}

/**
 * Every text block with text in it, masked in document order so new values are
 * numbered by first sight. The blocks are not leak-tested one by one: what is
 * sent is the whole document masked again, whose leak test covers them all.
 */
export async function maskDocumentBlocks(doc: PmNode, masker: Pick<PrivacyMasker, "maskSpans">): Promise<MaskedBlock[]> {
  const blocks: { pos: number; text: string }[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    const text = blockText(node);
    if (text.trim() !== "") blocks.push({ pos, text });
    return false;
  });
  const out: MaskedBlock[] = [];
  for (const block of blocks) {
    const result = await masker.maskSpans(block.text, { wholeChecked: true });
    out.push({ ...block, spans: result.spans, candidates: result.candidates });
  }
  return out;
}

/** The document with every accepted span of its blocks replaced by its placeholder. */
export function replaceMaskedSpans(doc: PmNode, blocks: readonly MaskedBlock[], vault: PrivacyVault): PmNode {
  const replacements: { from: number; to: number; text: string }[] = [];
  for (const block of blocks) {
    for (const span of block.spans) {
      const kind = vault.entry(span.id)?.kind ?? span.kind;
      replacements.push({ from: block.pos + 1 + span.start, to: block.pos + 1 + span.end, text: placeholderFor(kind, span.id) });
    }
  }
  replacements.sort((a, b) => a.from - b.from);
  for (let i = 1; i < replacements.length; i++) {
    if (replacements[i]!.from < replacements[i - 1]!.to) throw new PrivacyReleaseError("unsupported");
  }
  const tr = new Transform(doc);
  for (let i = replacements.length - 1; i >= 0; i--) {
    const { from, to, text } = replacements[i]!;
    // The placeholder takes the formatting of the value's first character.
    const marks = tr.doc.resolve(from + 1).marks();
    tr.replaceWith(from, to, doc.type.schema.text(text, marks));
  }
  return tr.doc;
}

// The writer escapes a placeholder's angle brackets; this is exactly the shape it leaves.
const ESCAPED_PLACEHOLDER = /&lt;PII type="([A-Z][A-Z0-9_]{1,31})" id="([1-9][0-9]{0,8})"\/&gt;/g;

/** Placeholders the writer escaped, written back in their one canonical form. */
export function unescapePlaceholders(markdown: string): string {
  return markdown.replace(ESCAPED_PLACEHOLDER, (_, kind: string, id: string) => placeholderFor(kind, Number(id)));
}

/** The masked Markdown of the whole document, as the agent and the review passes send it. */
export async function maskDocumentMarkdown(editor: { state: { doc: PmNode } }, masker: PrivacyMasker): Promise<string> {
  const doc = editor.state.doc;
  const blocks = await maskDocumentBlocks(doc, masker);
  const replaced = replaceMaskedSpans(doc, blocks, masker.vault);
  const markdown = unescapePlaceholders(exportMarkdown(replaced.toJSON() as JSONContent));
  return masker.mask(markdown);
}
