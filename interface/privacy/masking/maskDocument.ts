import type { JSONContent } from "@tiptap/core";
import { Fragment, Mark, Slice, type Node as PmNode } from "@tiptap/pm/model";
import { Transform } from "@tiptap/pm/transform";
import { exportMarkdown } from "../../editor/changeMarkdown";
import { WriterReuse } from "../../editor/markdown";
import type { MaskedSpan, MaskSpan } from "./maskText";
import { placeholderFor } from "./placeholders";
import { PrivacyReleaseError } from "./privacyErrors";
import type { PrivacyMasker } from "./privacyMasker";
import type { PrivacyVault } from "./privacyVault";
import { sortStable } from "./sortStable";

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
export async function maskDocumentBlocks(doc: PmNode, masker: Pick<PrivacyMasker, "maskBlocks">): Promise<MaskedBlock[]> {
  const positions: number[] = [];
  const texts: string[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    const text = blockText(node);
    if (text.trim() !== "") {
      positions.push(pos);
      texts.push(text);
    }
    return false;
  });
  const masked = await masker.maskBlocks(texts);
  return masked.map(({ spans, candidates }, i) => ({ pos: positions[i]!, text: texts[i]!, spans, candidates }));
}

/** A range of a block's content and its text; `marks`: the text's formatting, when the caller chose it. */
export type Replacement = { start: number; end: number; text: string; marks?: readonly Mark[] };

/**
 * The block rebuilt in one pass, when every replaced range lies in its text
 * and either carries its own formatting or has its first two characters in
 * one text node: then the placeholder's formatting is that node's, as a
 * replacement one at a time would find it. Null for anything else.
 */
function replaceInText(block: PmNode, replacements: readonly Replacement[]): PmNode | null {
  if (block.childCount === 1) return replaceInOneText(block, replacements);
  const schema = block.type.schema;
  const children: PmNode[] = [];
  // Text of one formatting is gathered into one node, as a replacement joins it, and written as one string.
  let run: string[] = [];
  let runMarks: readonly Mark[] | null = null;
  const flush = () => {
    if (runMarks !== null) children.push(schema.text(run.join(""), runMarks));
    run = [];
    runMarks = null;
  };
  const addText = (text: string, marks: readonly Mark[]) => {
    if (runMarks !== null && !Mark.sameSet(runMarks, marks)) flush();
    runMarks = marks;
    run.push(text);
  };
  let r = 0;
  // Block content before `done` is copied or replaced already.
  let done = 0;
  for (let i = 0, offset = 0; i < block.childCount; i++) {
    const child = block.child(i);
    const end = offset + child.nodeSize;
    if (!child.isText) {
      // An inline leaf may be neither replaced nor replaced around.
      if (done > offset || (r < replacements.length && replacements[r]!.start < end)) return null;
      flush();
      children.push(child);
    } else {
      const text = child.text!;
      let at = Math.max(done, offset);
      while (r < replacements.length && replacements[r]!.start < end) {
        const replacement = replacements[r]!;
        if (!replacement.marks && (replacement.end - replacement.start < 2 || replacement.start + 2 > end)) return null;
        if (replacement.start > at) addText(text.slice(at - offset, replacement.start - offset), child.marks);
        addText(replacement.text, replacement.marks ?? child.marks);
        at = replacement.end;
        r++;
        if (at >= end) break;
      }
      if (at < end) addText(text.slice(at - offset), child.marks);
      done = Math.max(done, at);
    }
    offset = end;
  }
  flush();
  if (r !== replacements.length) return null;
  const content = Fragment.fromArray(children);
  return block.type.validContent(content) ? block.copy(content) : null;
}

/**
 * `replaceInText` of a block holding one node: when that is a text and every
 * replacement takes its formatting, the block is that text rebuilt, its one
 * node of the same formatting as before, so its content stays valid.
 */
function replaceInOneText(block: PmNode, replacements: readonly Replacement[]): PmNode | null {
  const child = block.child(0);
  if (!child.isText) return null;
  const text = child.text!;
  let written = "";
  let at = 0;
  for (let i = 0; i < replacements.length; i++) {
    const replacement = replacements[i]!;
    if (replacement.marks || replacement.end - replacement.start < 2 || replacement.end > text.length) return null;
    written += text.slice(at, replacement.start) + replacement.text;
    at = replacement.end;
  }
  return block.copy(Fragment.from(block.type.schema.text(written + text.slice(at), child.marks)));
}

/** The block with its spans replaced, last to first, each placeholder taking the formatting of the value's first character. */
function replaceInBlock(block: PmNode, replacements: readonly Replacement[]): PmNode {
  return replaceInText(block, replacements) ?? replaceStepByStep(block, replacements);
}

function replaceStepByStep(block: PmNode, replacements: readonly Replacement[]): PmNode {
  // The block alone is replaced in, so each replacement costs the block's size, not the document's.
  let node = block;
  for (let i = replacements.length - 1; i >= 0; i--) {
    const { start, end, text, marks } = replacements[i]!;
    const content = Fragment.from(block.type.schema.text(text, marks ?? node.resolve(start + 1).marks()));
    const [$from, $to] = [node.resolve(start), node.resolve(end)];
    // What a transform does when the text fits in place; anything else is left to one.
    if ($from.depth !== 0 || $to.depth !== 0 || !node.canReplace($from.index(), $to.index(), content)) return replaceByTransform(block, replacements);
    node = node.replace(start, end, new Slice(content, 0, 0));
  }
  return node;
}

function replaceByTransform(block: PmNode, replacements: readonly Replacement[]): PmNode {
  const tr = new Transform(block);
  for (let i = replacements.length - 1; i >= 0; i--) {
    const { start, end, text, marks } = replacements[i]!;
    tr.replaceWith(start, end, block.type.schema.text(text, marks ?? tr.doc.resolve(start + 1).marks()));
  }
  return tr.doc;
}

type BlockReplacements = ReadonlyMap<number, readonly Replacement[]>;

/**
 * The node `over` (`node` itself, or a copy of it with some text blocks
 * rebuilt) with the keyed blocks rebuilt from `node`'s own; every other child
 * is `over`'s. `content` is the node's first inner position, `positions` the
 * changed blocks' in order.
 */
function withBlocksOver(node: PmNode, over: PmNode, content: number, changes: BlockReplacements, positions: readonly number[], cursor: { at: number }): PmNode {
  const children: PmNode[] = [];
  let changed = false;
  node.forEach((child, offset, index) => {
    const pos = content + offset;
    const overChild = over.child(index);
    let next = overChild;
    if (cursor.at < positions.length && positions[cursor.at]! < pos + child.nodeSize) {
      const inBlock = changes.get(pos);
      if (inBlock && child.isTextblock) {
        next = replaceInBlock(child, inBlock);
        cursor.at++;
      } else if (!child.isTextblock && !child.isLeaf) next = withBlocksOver(child, overChild, pos + 1, changes, positions, cursor);
    }
    changed ||= next !== overChild;
    children.push(next);
  });
  return changed ? over.copy(Fragment.fromArray(children)) : over;
}

/** The document with every accepted span of its blocks replaced by its placeholder. */
export function replaceMaskedSpans(doc: PmNode, blocks: readonly MaskedBlock[], vault: PrivacyVault): PmNode {
  const changes = new Map<number, Replacement[]>();
  for (let b = 0; b < blocks.length; b++) {
    const block = blocks[b]!;
    if (block.spans.length === 0) continue;
    const inBlock = changes.get(block.pos) ?? [];
    for (let i = 0; i < block.spans.length; i++) {
      const span = block.spans[i]!;
      inBlock.push({ start: span.start, end: span.end, text: placeholderFor(vault.entry(span.id)?.kind ?? span.kind, span.id) });
    }
    changes.set(block.pos, inBlock);
  }
  return replaceInBlocks(doc, changes);
}

/**
 * The document with ranges of its text blocks replaced (keyed by the block's
 * position, offsets inside it), each block rebuilt once and every other node
 * shared. Overlapping ranges, or a key that is no text block, are refused.
 */
export function replaceInBlocks(doc: PmNode, changes: ReadonlyMap<number, Replacement[]>): PmNode {
  return replaceInBlocksOver(doc, null, changes);
}

/**
 * `replaceInBlocks` over a copy of the document that differs from it only
 * inside text blocks (as `replaceMaskedSpans` gives one): the keyed blocks
 * are rebuilt from the document's own, every other node is the copy's.
 */
export function replaceInBlocksOver(doc: PmNode, over: PmNode | null, changes: ReadonlyMap<number, Replacement[]>): PmNode {
  const positions = [...changes.keys()].sort((a, b) => a - b);
  let reached = -1;
  for (const pos of positions) {
    const inBlock = sortStable(changes.get(pos)!, (a, b) => a.start - b.start);
    for (let i = 0; i < inBlock.length; i++) {
      if ((i > 0 && inBlock[i]!.start < inBlock[i - 1]!.end) || pos + 1 + inBlock[i]!.start < reached) throw new PrivacyReleaseError("unsupported");
    }
    if (inBlock.length > 0) reached = pos + 1 + inBlock[inBlock.length - 1]!.end;
  }
  const cursor = { at: 0 };
  const out = withBlocksOver(doc, over ?? doc, 0, changes, positions, cursor);
  // A block that is not where the masking found it would leave its values in place.
  if (cursor.at !== positions.length) throw new PrivacyReleaseError("unsupported");
  return out;
}

// `placeholderFor`'s kind and id, as the patterns below read them.
const KIND = "[A-Z][A-Z0-9_]{1,31}";
const ID = "[1-9][0-9]{0,8}";

// The writer escapes a placeholder's angle brackets, and the underscores of a
// kind such as POSTAL_CODE; these are exactly the shapes it leaves.
const ESCAPED_PLACEHOLDER = new RegExp(`&lt;PII type="(${KIND})" id="(${ID})"/&gt;`, "g");
const ESCAPED_UNDERSCORED = new RegExp(`&lt;PII type="([A-Z](?:[A-Z0-9]|\\\\_){1,31})" id="(${ID})"/&gt;`, "g");

// `placeholderFor`'s form, written by the pattern's own replacement: the id's digits have no leading zero already.
const CANONICAL = '<PII type="$1" id="$2"/>';

/** Placeholders the writer escaped, written back in their one canonical form. */
export function unescapePlaceholders(markdown: string): string {
  const plain = markdown.replace(ESCAPED_PLACEHOLDER, CANONICAL);
  if (!plain.includes("\\_")) return plain;
  return plain.replace(ESCAPED_UNDERSCORED, (_, kind: string, id: string) => placeholderFor(kind.replaceAll("\\_", "_"), Number(id)));
}

// `placeholderFor`'s form, which the unescaping above writes back wherever the writer escaped it.
const WRITTEN_PLACEHOLDER = new RegExp(`<PII type="${KIND}" id="${ID}"/>`);

/**
 * What writing one masked tree leaves for writing another that shares its
 * blocks (the release's marker document, beside the screened document it is
 * made from): a shared text block is made JSON, cleaned and written once.
 */
export class MaskedWriting {
  readonly json = new WeakMap<PmNode, JSONContent>();
  readonly writer = new WriterReuse();
}

/** The tree's JSON as `toJSON` makes it, each text block's made once for all writes given `json`. */
function treeJson(node: PmNode, json: WeakMap<PmNode, JSONContent>): JSONContent {
  if (node.isTextblock || node.childCount === 0) {
    let known = json.get(node);
    if (known === undefined) json.set(node, (known = node.toJSON() as JSONContent));
    return known;
  }
  // As `toJSON` writes a node: its type, its attributes when it has any, its content and its marks.
  const out: JSONContent = { type: node.type.name };
  for (const _ in node.attrs) {
    out.attrs = node.attrs;
    break;
  }
  const content: JSONContent[] = [];
  node.forEach((child) => content.push(treeJson(child, json)));
  out.content = content;
  if (node.marks.length > 0) out.marks = node.marks.map((mark) => mark.toJSON() as NonNullable<JSONContent["marks"]>[number]);
  return out;
}

/**
 * The document's Markdown with its placeholders in their canonical form, as
 * `unescapePlaceholders` over its export gives it: the writer leaves the
 * placeholders of plain paragraph text as they stand, and the others it
 * escaped (or escaped ones in code) are written back only when there are any.
 * `reuse`: what writing a tree that shares blocks with this one left.
 */
export function maskedDocumentMarkdown(doc: PmNode, reuse?: MaskedWriting): string {
  const json = reuse ? treeJson(doc, reuse.json) : (doc.toJSON() as JSONContent);
  const markdown = exportMarkdown(json, { keep: WRITTEN_PLACEHOLDER, reuse: reuse?.writer });
  return markdown.includes('&lt;PII type="') ? unescapePlaceholders(markdown) : markdown;
}

/** The masked Markdown of the whole document, as the agent and the review passes send it. */
export async function maskDocumentMarkdown(editor: { state: { doc: PmNode } }, masker: PrivacyMasker): Promise<string> {
  const doc = editor.state.doc;
  const blocks = await maskDocumentBlocks(doc, masker);
  const replaced = replaceMaskedSpans(doc, blocks, masker.vault);
  return masker.mask(maskedDocumentMarkdown(replaced));
}
