import type { Editor, JSONContent } from "@tiptap/core";
import { closeHistory } from "@tiptap/pm/history";
import { Fragment, Slice, type Mark, type Node as PmNode, type Schema } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { ReplaceStep } from "@tiptap/pm/transform";
import { placeBlanks, type BlankPlacement } from "./proposalBlanks";
import { commentedText, commentPieces, isPiece, type CommentBlock } from "./reviewMarkQueries";
import { buildTrackedRuns, type CharacterMarks, type InlineAtom } from "./trackedRuns";
import { diffBlockText } from "./wordDiff";

// A proposal lands inside the commented span as a tracked change: replaced words
// keep their place under the deletion mark, new words arrive under insertion.

export type ProposalGrammar = "document" | "template";

export interface ProposalOptions {
  proposalId?: string | null;
  grammar?: ProposalGrammar;
  validate?: (content: JSONContent) => void;
  blanks?: readonly BlankPlacement[];
  joinPrevious?: boolean;
}

export const SEPARATE_PIECES =
  "This comment covers separate pieces of text. Create a new comment on the passage you want to change.";
export const BLANK_IN_CODE = "A blank can't be placed in code or a template comment.";

type PieceKind = "code" | "directive" | null;

function pieceKind(blocks: readonly CommentBlock[], grammar: ProposalGrammar): PieceKind {
  if (blocks.length !== 1) return null;
  if (blocks[0]!.type === "codeBlock") return "code";
  if (blocks[0]!.type === "templateDirective" && grammar === "template") return "directive";
  return null;
}

function hasInsertionOf(node: PmNode, commentId: string, own: boolean): boolean {
  return node.marks.some(
    (mark) => mark.type.name === "insertion" && (own ? mark.attrs.commentId === commentId : mark.attrs.commentId !== commentId),
  );
}

/** Pieces of one block may be separated only by inline atoms and other proposals' text. */
export function checkPieceGaps(doc: PmNode, blocks: readonly CommentBlock[], commentId: string, strict: boolean): void {
  for (const block of blocks) {
    const codeLike = block.type === "codeBlock" || block.type === "templateDirective";
    const parent = doc.resolve(block.blockStart).parent;
    for (let i = 1; i < block.pieces.length; i++) {
      const gapFrom = block.pieces[i - 1]!.to;
      const gapTo = block.pieces[i]!.from;
      if (gapFrom >= gapTo) continue;
      parent.forEach((child, offset) => {
        const from = block.blockStart + offset;
        const to = from + child.nodeSize;
        if (to <= gapFrom || from >= gapTo) return;
        const allowed =
          (!codeLike && (!child.isText || hasInsertionOf(child, commentId, false))) ||
          (strict && hasInsertionOf(child, commentId, true));
        if (!allowed) throw new Error(SEPARATE_PIECES);
      });
    }
  }
}

function withoutCommentMarks(marks: readonly Mark[], commentId: string): Mark[] {
  return marks.filter((mark) => {
    const name = mark.type.name;
    if (name === "notPrivate") return false;
    return !((name === "comment" || name === "insertion" || name === "deletion") && mark.attrs.commentId === commentId);
  });
}

function blockInputs(doc: PmNode, block: CommentBlock, commentId: string): { marks: CharacterMarks; atoms: InlineAtom[] } {
  const marks: (readonly Mark[])[] = [];
  const atoms: InlineAtom[] = [];
  const parent = doc.resolve(block.blockStart).parent;
  parent.forEach((child, offset) => {
    const from = block.blockStart + offset;
    const to = from + child.nodeSize;
    if (from < block.from || to > block.to) return;
    if (isPiece(child, commentId)) {
      const kept = withoutCommentMarks(child.marks, commentId);
      for (let i = 0; i < child.text!.length; i++) marks.push(kept);
    } else atoms.push({ at: marks.length, node: child });
  });
  return { marks, atoms };
}

interface ParsedBlock {
  type: string;
  level?: number;
  container: string;
  text: string;
}

function parsedTextblocks(doc: PmNode): ParsedBlock[] {
  const blocks: ParsedBlock[] = [];
  doc.descendants((node, _pos, parent) => {
    if (!node.isTextblock) return true;
    const block: ParsedBlock = { type: node.type.name, container: parent && parent !== doc ? parent.type.name : "doc", text: node.textContent };
    if (node.type.name === "heading") block.level = node.attrs.level as number;
    blocks.push(block);
    return false;
  });
  return blocks;
}

/**
 * Reads a proposal's text into document JSON: Markdown, or a template's source.
 * The editor's Markdown gives it (`editor/changeMarkdown.ts`), so the core knows
 * no grammar of its own.
 */
export type ProposalReader = (text: string, grammar: ProposalGrammar) => JSONContent;

const isBlank = (text: string) => text.trim() === "";

function splitProposalLines(text: string): string[] {
  return text.split(/\r\n|\r|\n/);
}

function trimBlankLines(lines: string[]): { lines: string[]; lead: number; trail: number } {
  let start = 0;
  let end = lines.length;
  while (start < end && isBlank(lines[start]!)) start++;
  while (end > start && isBlank(lines[end - 1]!)) end--;
  return { lines: lines.slice(start, end), lead: start, trail: lines.length - end };
}

/** New texts for the blocks when the proposal's lines line up with the old ones. */
function mapProposalLines(
  doc: PmNode,
  schema: Schema,
  blocks: readonly CommentBlock[],
  commentId: string,
  text: string,
  grammar: ProposalGrammar,
  read: ProposalReader,
): string[] | null {
  if (blocks.length < 2) return null;
  const old = commentedText(doc, commentId);
  if (old === null) return null;
  const oldLines = old.split("\n");
  const trimmedOld = trimBlankLines(oldLines);
  const trimmedNew = trimBlankLines(splitProposalLines(text));
  if (trimmedOld.lines.length !== trimmedNew.lines.length) return null;
  const { lead, trail } = trimmedOld;
  const newLineOf = (i: number) => (i < lead || i >= oldLines.length - trail ? "" : trimmedNew.lines[i - lead]!);

  const texts = blocks.map((block) => block.text);
  const changed: { block: number; line: string }[] = [];
  let g = 0;
  for (let i = 0; i < oldLines.length; i++) {
    const oldLine = oldLines[i]!;
    const newLine = newLineOf(i);
    if (oldLine === "") {
      if (!isBlank(newLine)) return null;
      continue;
    }
    if (g >= blocks.length || blocks[g]!.text !== oldLine) return null;
    if (isBlank(newLine)) {
      if (!isBlank(blocks[g]!.text)) return null;
    } else changed.push({ block: g, line: newLine });
    g++;
  }
  if (g !== blocks.length) return null;
  if (changed.length === 0) return texts;

  const parsed = schema.nodeFromJSON(read(changed.map((entry) => entry.line).join("\n\n"), grammar));
  if (parsed.childCount !== changed.length) return null;
  for (let i = 0; i < changed.length; i++) {
    const paragraph = parsed.child(i);
    if (paragraph.type.name !== "paragraph") return null;
    const { block, line } = changed[i]!;
    let value = paragraph.textContent;
    const leading = /^\s*/.exec(line)![0];
    const trailing = /\s*$/.exec(line)![0];
    if (!/^\s/.test(value)) value = leading + value;
    if (!/\s$/.test(value)) value += trailing;
    texts[block] = value;
  }
  return texts;
}

/** Keeps the white space at the outer edges of the commented text. */
function keepEdgeWhitespace(oldTexts: readonly string[], newTexts: readonly string[]): string[] {
  const nonBlank = oldTexts.map((text, i) => (isBlank(text) ? -1 : i)).filter((i) => i >= 0);
  const first = nonBlank[0];
  const last = nonBlank[nonBlank.length - 1];
  return newTexts.map((n, i) => {
    const o = oldTexts[i]!;
    if (isBlank(o)) return isBlank(n) ? o : n;
    let value = n;
    if (i === first && !/^\s/.test(value)) value = /^\s*/.exec(o)![0] + value;
    if (i === last && !/\s$/.test(value)) value += /\s*$/.exec(o)![0];
    return value;
  });
}

/** The inner text when the proposal is, apart from white space, one HTML comment. */
function directiveBody(text: string): string {
  const trimmed = text.trim();
  if (trimmed.startsWith("<!--") && trimmed.endsWith("-->") && trimmed.length >= 7) {
    return trimmed.slice(4, trimmed.lastIndexOf("-->"));
  }
  return text;
}

function codeOrDirectiveContent(schema: Schema, doc: PmNode, block: CommentBlock, kind: PieceKind, text: string): { json: JSONContent; text: string } {
  if (kind === "directive") {
    const body = directiveBody(text);
    const directive: JSONContent = { type: "templateDirective" };
    if (body !== "") directive.content = [{ type: "text", text: body }];
    return { json: { type: "doc", content: [directive] }, text: body };
  }
  const parent = doc.resolve(block.blockStart).parent;
  const code = schema.nodes.codeBlock!.create(parent.attrs, text === "" ? null : schema.text(text));
  return { json: code.toJSON() as JSONContent, text };
}

/** The node with the marks added to every inline node inside it. */
export function markInline(node: PmNode, marks: readonly Mark[]): PmNode {
  if (node.isInline) return node.mark(marks.reduce((set, mark) => mark.addToSet(set), node.marks));
  if (node.childCount === 0) return node;
  const children: PmNode[] = [];
  node.forEach((child) => children.push(markInline(child, marks)));
  return node.copy(Fragment.fromArray(children));
}

/**
 * Replaces the commented pieces of each block by its tracked runs in one step
 * over the changed stretch. The new stretch is built once, so a long section
 * costs one pass instead of one document rebuild (and one step for every
 * plugin to map) per block.
 */
function replaceBlockRuns(tr: Transaction, runs: ReadonlyMap<number, { block: CommentBlock; nodes: PmNode[] }>): void {
  if (runs.size === 0) return;
  const doc = tr.doc;
  let from = Infinity;
  let to = -Infinity;
  for (const { block } of runs.values()) {
    from = Math.min(from, block.from);
    to = Math.max(to, block.to);
  }
  const rebuild = (node: PmNode, contentStart: number): Fragment => {
    const children: PmNode[] = [];
    node.forEach((child, offset) => {
      const start = contentStart + offset;
      const end = start + child.nodeSize;
      const run = child.isTextblock ? runs.get(start + 1) : undefined;
      if (end <= from || start >= to) children.push(child);
      else if (run) {
        const inner = start + 1;
        children.push(child.replace(run.block.from - inner, run.block.to - inner, new Slice(Fragment.from(run.nodes), 0, 0)));
      } else if (!child.isLeaf && !child.isTextblock) children.push(child.copy(rebuild(child, start + 1)));
      else children.push(child);
    });
    return Fragment.fromArray(children);
  };
  const rebuilt = doc.copy(rebuild(doc, 0));
  const grown = rebuilt.content.size - doc.content.size;
  tr.step(new ReplaceStep(from, to, rebuilt.slice(from, to + grown)));
}

/**
 * One heading or list item answered by one plain paragraph: the reply is the
 * block's new wording, not a new block (a model rarely repeats the marker), so
 * the block keeps its type and level instead of turning into a paragraph.
 */
function keepsOneBlock(blocks: readonly CommentBlock[], parsed: PmNode): boolean {
  if (blocks.length !== 1 || parsed.childCount !== 1) return false;
  const type = blocks[0]!.type;
  if (type !== "paragraph" && type !== "heading") return false;
  const only = parsed.child(0);
  return only.type.name === "paragraph" && only.childCount > 0;
}

function applyProposalWith(read: ProposalReader, tr: Transaction, commentId: string, text: string, options: ProposalOptions): boolean {
  const doc = tr.doc;
  const schema = doc.type.schema;
  const grammar = options.grammar ?? "document";
  const proposalId = options.proposalId ?? null;
  const blanks = options.blanks ?? [];
  const blocks = commentPieces(doc, commentId);
  if (blocks.length === 0) return false;
  checkPieceGaps(doc, blocks, commentId, false);

  const kind = pieceKind(blocks, grammar);
  if (kind) {
    if (blanks.length > 0) throw new Error(BLANK_IN_CODE);
    const block = blocks[0]!;
    const content = codeOrDirectiveContent(schema, doc, block, kind, text);
    options.validate?.(content.json);
    const { marks } = blockInputs(doc, block, commentId);
    const nodes = buildTrackedRuns(schema, commentId, marks, diffBlockText(block.text, content.text), proposalId);
    tr.replaceWith(block.from, block.to, nodes);
    return true;
  }

  const parsedJson = read(text, grammar);
  options.validate?.(parsedJson);
  const parsed = schema.nodeFromJSON(parsedJson);
  const newBlocks = parsedTextblocks(parsed);
  const sameShape =
    newBlocks.length === blocks.length &&
    newBlocks.every((b, i) => b.type === blocks[i]!.type && b.level === blocks[i]!.level && b.container === blocks[i]!.container);
  const mapped = sameShape
    ? newBlocks.map((b) => b.text)
    : keepsOneBlock(blocks, parsed)
      ? [parsed.child(0).textContent]
      : mapProposalLines(doc, schema, blocks, commentId, text, grammar, read);

  if (mapped) {
    const oldTexts = blocks.map((block) => block.text);
    const newTexts = keepEdgeWhitespace(oldTexts, mapped);
    const runs = new Map<number, { block: CommentBlock; nodes: PmNode[] }>();
    blocks.forEach((block, i) => {
      if (newTexts[i] === block.text) return;
      const { marks, atoms } = blockInputs(doc, block, commentId);
      const nodes = buildTrackedRuns(schema, commentId, marks, diffBlockText(block.text, newTexts[i]!), proposalId, atoms);
      runs.set(block.blockStart, { block, nodes });
    });
    replaceBlockRuns(tr, runs);
  } else {
    const deletion = schema.marks.deletion!.create({ commentId, proposalId });
    for (const block of blocks) for (const piece of block.pieces) tr.addMark(piece.from, piece.to, deletion);
    const added = [schema.marks.comment!.create({ commentId }), schema.marks.insertion!.create({ commentId, proposalId })];
    const nodes: PmNode[] = [];
    parsed.forEach((child) => nodes.push(markInline(child, added)));
    const lastPiece = blocks[blocks.length - 1]!.pieces.at(-1)!;
    tr.insert(doc.resolve(lastPiece.to).after(1), nodes);
  }

  placeBlanks(tr, commentId, blanks);
  return true;
}

/** True when the editor took the transaction: it changed nothing, or the state moved. */
export function dispatchTaken(editor: Editor, tr: Transaction): boolean {
  const before = editor.state;
  editor.view.dispatch(tr);
  return !tr.docChanged || editor.state !== before;
}

export function checkCommentPieces(editor: Editor, commentId: string): void {
  const doc = editor.state.doc;
  checkPieceGaps(doc, commentPieces(doc, commentId), commentId, true);
}

export function targetsProse(editor: Editor, commentId: string, grammar: ProposalGrammar = "document"): boolean {
  return pieceKind(commentPieces(editor.state.doc, commentId), grammar) === null;
}

export interface ProposalApplier {
  /** Places the proposal in the transaction; false when the comment covers no text. */
  applyProposal(tr: Transaction, commentId: string, text: string, options?: ProposalOptions): boolean;
  /** Dispatches the apply as one undo step of its own, unless it joins the previous one. */
  applyProposalInEditor(editor: Editor, commentId: string, text: string, options?: ProposalOptions): boolean;
  /** The document JSON the apply would place, as `validate` receives it. */
  proposalContent(editor: Editor, commentId: string, text: string, grammar?: ProposalGrammar): JSONContent;
}

/** The proposal operations over one reader of proposal text. */
export function proposalApplier(read: ProposalReader): ProposalApplier {
  const applyProposal = (tr: Transaction, commentId: string, text: string, options: ProposalOptions = {}) =>
    applyProposalWith(read, tr, commentId, text, options);
  return {
    applyProposal,
    applyProposalInEditor(editor, commentId, text, options = {}) {
      const tr = editor.state.tr;
      if (!options.joinPrevious) closeHistory(tr);
      if (!applyProposal(tr, commentId, text, options)) return false;
      return dispatchTaken(editor, tr);
    },
    proposalContent(editor, commentId, text, grammar = "document") {
      const doc = editor.state.doc;
      const blocks = commentPieces(doc, commentId);
      const kind = pieceKind(blocks, grammar);
      if (kind) return codeOrDirectiveContent(doc.type.schema, doc, blocks[0]!, kind, text).json;
      return read(text, grammar);
    },
  };
}
