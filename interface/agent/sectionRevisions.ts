import type { Editor, JSONContent } from "@tiptap/core";
import { closeHistory } from "@tiptap/pm/history";
import type { Node as PmNode, Schema } from "@tiptap/pm/model";
import { EditorState, type Transaction } from "@tiptap/pm/state";
import { Lexer, type Token } from "marked";
import { templateSection, type TemplateSection } from "../editor/directives";
import { checkAgainstDocumentSchema, parseMarkdownDocument, serializeMarkdown } from "../editor/markdown";
import { dispatchTaken, markInline } from "../changes/applyProposal";
import { applyProposal } from "../editor/changeMarkdown";
import { cleanForExport } from "../changes/exportCleaning";
import { exportMarkdown } from "../editor/changeMarkdown";
import { resolveChange } from "../changes/resolveChange";
import { commentSpans, isReviewMarkOf } from "../changes/reviewMarkQueries";

// Reading a new section body for a document drafted from a template: only
// body blocks, never a heading, a template directive or raw HTML.

export type SectionBodyFailure = "oversize" | "heading" | "directive" | "html" | "unsupported" | "invalid" | "resource";

export type SectionBody = { ok: true; content: JSONContent[]; json: JSONContent } | { ok: false; reason: SectionBodyFailure; error?: unknown };

const MAX_BODY_BYTES = 64 * 1024;

const BODY_NODES = new Set([
  "paragraph", "text", "hardBreak", "bulletList", "orderedList", "listItem", "blockquote", "codeBlock", "horizontalRule",
  "image", "table", "tableRow", "tableHeader", "tableCell",
]);
const BODY_MARKS = new Set(["bold", "italic", "strike", "code", "link"]);

function tokenFailure(tokens: readonly Token[]): SectionBodyFailure | null {
  for (const token of tokens) {
    if (token.type === "heading") return "heading";
    if (token.type === "html") return /^\s*<!--/.test(token.raw) ? "directive" : "html";
    const record = token as unknown as Record<string, unknown>;
    const nested: Token[] = [];
    for (const key of ["tokens", "items"]) if (Array.isArray(record[key])) nested.push(...(record[key] as Token[]));
    if (Array.isArray(record.header)) for (const cell of record.header as { tokens: Token[] }[]) nested.push(...cell.tokens);
    if (Array.isArray(record.rows)) for (const row of record.rows as { tokens: Token[] }[][]) for (const cell of row) nested.push(...cell.tokens);
    const found = tokenFailure(nested);
    if (found) return found;
  }
  return null;
}

function nodeFailure(node: JSONContent): SectionBodyFailure | null {
  if (node.type === "heading") return "heading";
  if (node.type === "templateDirective") return "directive";
  if (!BODY_NODES.has(node.type ?? "")) return "unsupported";
  if ((node.marks ?? []).some((mark) => !BODY_MARKS.has(mark.type))) return "unsupported";
  if (node.type === "image" && String(node.attrs?.src ?? "").startsWith("data:")) return "unsupported";
  for (const child of node.content ?? []) {
    const found = nodeFailure(child);
    if (found) return found;
  }
  return null;
}

const isEmptyParagraph = (node: JSONContent) => node.type === "paragraph" && (node.content ?? []).length === 0;

export function parseSectionBody(markdown: string, { guard, maxBytes = MAX_BODY_BYTES }: { guard?: (doc: JSONContent) => void; maxBytes?: number } = {}): SectionBody {
  if (new TextEncoder().encode(markdown).length > maxBytes) return { ok: false, reason: "oversize" };
  const text = markdown.replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n");
  const scanned = tokenFailure(new Lexer().lex(text));
  if (scanned) return { ok: false, reason: scanned };
  let parsed: JSONContent;
  try {
    parsed = parseMarkdownDocument(text);
  } catch (error) {
    return { ok: false, reason: "invalid", error };
  }
  // Inline nodes standing alone at the top level go into paragraphs.
  const content: JSONContent[] = [];
  for (const node of parsed.content ?? []) {
    const inline = node.type === "text" || node.type === "hardBreak" || node.type === "image";
    const last = content[content.length - 1];
    if (inline && last?.type === "paragraph" && last.attrs?.gathered) last.content!.push(node);
    else if (inline) content.push({ type: "paragraph", attrs: { gathered: true }, content: [node] });
    else if (!isEmptyParagraph(node)) content.push(node);
  }
  for (const node of content) if (node.attrs?.gathered) delete node.attrs;
  for (const node of content) {
    const found = nodeFailure(node);
    if (found) return { ok: false, reason: found };
  }
  const json: JSONContent = { type: "doc", content: content.length > 0 ? content : [{ type: "paragraph" }] };
  try {
    checkAgainstDocumentSchema(json);
  } catch (error) {
    return { ok: false, reason: "invalid", error };
  }
  try {
    guard?.(json);
  } catch (error) {
    return { ok: false, reason: "resource", error };
  }
  return { ok: true, content, json };
}

// Section revisions: a new body for one section of a drafted document becomes
// reviewable tracked changes. The old and new blocks are compared, the
// difference is cut into hunks, and each hunk is written under its own comment
// only when a trial shows that accepting it gives exactly the requested section
// and rejecting it gives back exactly the old one, with nothing else touched.

export type HunkKind = "insert" | "delete" | "replace" | "fill";

export interface Hunk {
  kind: HunkKind;
  /** Indices of old body blocks. */
  old: number[];
  /** The new blocks as JSON. */
  next: JSONContent[];
  /** The old index where the hunk applies. */
  at: number;
}

export interface ReportedHunk {
  commentId: string;
  proposalId: string | null;
  kind: HunkKind;
  markdown: string;
  original: string;
}

export type RevisionFailure =
  | { ok: false; reason: "invalid-body"; detail: SectionBodyFailure; error?: unknown }
  | { ok: false; reason: "missing-section" | "overlap" | "comment-exists" | "unchanged" | "untrackable" | "refused" | "missing-proposal" };

export type SectionRevision = { ok: true; hunks: ReportedHunk[] } | RevisionFailure;
export type SectionProposalRevision = { ok: true; hunk: ReportedHunk } | RevisionFailure;

export interface RevisionIds {
  commentId: string;
  proposalId: string | null;
}

export interface ProposeSectionOptions {
  markdown: string;
  validate?: (doc: JSONContent) => void;
  sectionId: string;
  commentId: string;
  proposalId?: string | null;
  /** Fresh ids for every hunk after the first; without it the difference is one hunk. */
  mintIds?: () => RevisionIds;
}

export type ReviseSectionOptions = Omit<ProposeSectionOptions, "mintIds">;

/** A difference hunk over canonical lists: `next` holds indices into the new list. */
export interface BlockHunk {
  kind: Exclude<HunkKind, "fill">;
  old: number[];
  next: number[];
  at: number;
}

export interface BlockDifference {
  hunks: BlockHunk[];
  /** Equal items as [old index, new index], ascending. */
  pairs: [number, number][];
}

const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from) }, (_, i) => from + i);

/** Longest common subsequence of the two lists, the gaps between its pairs as hunks. */
export function blockDifference(oldList: readonly string[], newList: readonly string[]): BlockDifference {
  const m = oldList.length;
  const n = newList.length;
  // table[i][j]: the longest common subsequence of oldList[i..] and newList[j..].
  const table = Array.from({ length: m + 1 }, () => new Array<number>(n + 1).fill(0));
  for (let i = m - 1; i >= 0; i--) {
    for (let j = n - 1; j >= 0; j--) {
      table[i]![j] = oldList[i] === newList[j] ? table[i + 1]![j + 1]! + 1 : Math.max(table[i + 1]![j]!, table[i]![j + 1]!);
    }
  }
  const pairs: [number, number][] = [];
  for (let i = 0, j = 0; i < m && j < n; ) {
    if (oldList[i] === newList[j]) pairs.push([i++, j++]);
    else if (table[i + 1]![j]! >= table[i]![j + 1]!) i++;
    else j++;
  }
  const hunks: BlockHunk[] = [];
  const bounds: [number, number][] = [[-1, -1], ...pairs, [m, n]];
  for (let k = 1; k < bounds.length; k++) {
    const old = range(bounds[k - 1]![0] + 1, bounds[k]![0]);
    const next = range(bounds[k - 1]![1] + 1, bounds[k]![1]);
    if (old.length === 0 && next.length === 0) continue;
    if (old.length === 0) hunks.push({ kind: "insert", old, next, at: bounds[k - 1]![0] + 1 });
    else if (next.length === 0) for (const index of old) hunks.push({ kind: "delete", old: [index], next: [], at: index });
    else if (old.length === next.length) old.forEach((index, i) => hunks.push({ kind: "replace", old: [index], next: [next[i]!], at: index }));
    else hunks.push({ kind: "replace", old, next, at: old[0]! });
  }
  return { hunks, pairs };
}

/** Several hunks as one, spanning from the first hunk's start to the last one's end. */
export function mergeHunks({ hunks, pairs }: BlockDifference, newCount: number): BlockHunk {
  const start = hunks[0]!.at;
  const lastHunk = hunks[hunks.length - 1]!;
  const end = lastHunk.old.length > 0 ? lastHunk.old[lastHunk.old.length - 1]! + 1 : lastHunk.at;
  const before = pairs.filter(([oldIndex]) => oldIndex < start).at(-1);
  const after = pairs.find(([oldIndex]) => oldIndex >= end);
  const old = range(start, end);
  const next = range(before ? before[1] + 1 : 0, after ? after[1] : newCount);
  return { kind: old.length > 0 ? "replace" : "insert", old, next, at: start };
}

// Blocks and their canonical form.

interface BodyBlock {
  node: PmNode;
  pos: number;
  canonical: string;
}

const DIVIDER: JSONContent = { type: "horizontalRule" };

/**
 * A block as export cleaning leaves it, as JSON text; null when cleaning drops it
 * whole. The divider after it tells a dropped block from an emptied document.
 */
function canonicalBlock(schema: Schema, block: JSONContent): string | null {
  const cleaned = cleanForExport({ type: "doc", content: [block, DIVIDER] }).content ?? [];
  if (cleaned.length !== 2) return null;
  const node = schema.nodeFromJSON(cleaned[0]);
  if (node.type.name === "paragraph" && node.childCount === 0) return null;
  return JSON.stringify(node.toJSON());
}

/** The body's blocks that read as something once pending changes read as rejected. */
function canonicalBody(doc: PmNode, section: TemplateSection): BodyBlock[] {
  const blocks: BodyBlock[] = [];
  doc.forEach((node, pos) => {
    if (pos < section.bodyFrom || pos + node.nodeSize > section.bodyTo) return;
    if (node.type.name === "paragraph" && node.childCount === 0) return;
    const canonical = canonicalBlock(doc.type.schema, node.toJSON() as JSONContent);
    if (canonical !== null) blocks.push({ node, pos, canonical });
  });
  return blocks;
}

const canonicalList = (doc: PmNode, section: TemplateSection) => canonicalBody(doc, section).map((block) => block.canonical);
const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((item, i) => item === b[i]);

function usesCommentId(doc: PmNode, commentId: string): boolean {
  let found = false;
  doc.descendants((node) => {
    if (node.marks.some((mark) => isReviewMarkOf(mark, commentId))) found = true;
    return !found;
  });
  return found;
}

function holdsPendingChange(doc: PmNode, section: TemplateSection): boolean {
  let found = false;
  doc.nodesBetween(section.bodyFrom, section.bodyTo, (node) => {
    if (node.isInline && node.marks.some((mark) => mark.type.name === "insertion" || mark.type.name === "deletion")) found = true;
    return !found;
  });
  return found;
}

const blocksMarkdown = (blocks: readonly JSONContent[]) => exportMarkdown({ type: "doc", content: [...blocks] });

// Trials.

type Strategy = "diff" | "restructure" | "delete" | "insert";

const STRATEGIES: Record<HunkKind, Strategy[]> = { replace: ["diff", "restructure"], delete: ["delete"], insert: ["insert"], fill: ["insert"] };

interface Placement {
  kind: HunkKind;
  ids: RevisionIds;
  /** The old blocks in the document the placement is written into. */
  old: BodyBlock[];
  next: JSONContent[];
  /** Where new blocks go for an insert or fill. */
  insertAt: number;
}

function writeInserted(tr: Transaction, at: number, next: readonly JSONContent[], { commentId, proposalId }: RevisionIds): boolean {
  if (next.length === 0) return false;
  const schema = tr.doc.type.schema;
  const marks = [schema.marks.comment!.create({ commentId }), schema.marks.insertion!.create({ commentId, proposalId })];
  tr.insert(at, next.map((block) => markInline(schema.nodeFromJSON(block), marks)));
  return true;
}

function markOld(tr: Transaction, old: readonly BodyBlock[], { commentId, proposalId }: RevisionIds, deleted: boolean): void {
  const schema = tr.doc.type.schema;
  for (const block of old) {
    const to = block.pos + block.node.nodeSize;
    tr.addMark(block.pos, to, schema.marks.comment!.create({ commentId }));
    if (deleted) tr.addMark(block.pos, to, schema.marks.deletion!.create({ commentId, proposalId }));
  }
}

function writeDiff(tr: Transaction, { old, next, ids }: Placement): boolean {
  const codeToCode = old.length === 1 && next.length === 1 && old[0]!.node.type.name === "codeBlock" && next[0]!.type === "codeBlock";
  if (old.length === 1 && next.length === 1) {
    const before = old[0]!.node;
    if (before.type.name !== next[0]!.type) return false;
    if (codeToCode && (before.attrs.language ?? null) !== (next[0]!.attrs?.language ?? null)) return false;
  }
  markOld(tr, old, ids, false);
  const text = codeToCode ? (next[0]!.content ?? []).map((child) => child.text ?? "").join("") : serializeMarkdown({ type: "doc", content: [...next] }).trim();
  return applyProposal(tr, ids.commentId, text, { proposalId: ids.proposalId });
}

function write(tr: Transaction, strategy: Strategy, placement: Placement): boolean {
  const { old, next, ids } = placement;
  switch (strategy) {
    case "insert":
      return writeInserted(tr, placement.insertAt, next, ids);
    case "delete":
      markOld(tr, old, ids, true);
      return old.length > 0;
    case "restructure": {
      markOld(tr, old, ids, true);
      const last = old[old.length - 1]!;
      return writeInserted(tr, last.pos + last.node.nodeSize, next, ids);
    }
    case "diff":
      return writeDiff(tr, placement);
  }
}

/** The section as it stands once the change is resolved, when nothing outside it moved. */
function resolvedSection(original: PmNode, section: TemplateSection, doc: PmNode): TemplateSection | null {
  const now = templateSection(doc, section.id);
  if (!now || now.bodyFrom !== section.bodyFrom) return null;
  if (!original.content.cut(0, section.bodyFrom).eq(doc.content.cut(0, now.bodyFrom))) return null;
  if (!original.content.cut(section.bodyTo).eq(doc.content.cut(now.bodyTo))) return null;
  return now;
}

interface Expectation {
  original: PmNode;
  section: TemplateSection;
  accepted: string[];
  rejected: string[];
}

function passes(doc: PmNode, commentId: string, expected: Expectation): boolean {
  for (const [mode, list] of [["accept", expected.accepted], ["reject", expected.rejected]] as const) {
    const tr = EditorState.create({ doc }).tr;
    if (!resolveChange(tr, commentId, mode)) return false;
    const now = resolvedSection(expected.original, expected.section, tr.doc);
    if (!now || !sameList(canonicalList(tr.doc, now), list)) return false;
  }
  return true;
}

/** The first strategy whose trial passes, as the transaction that wrote it; null when none does. */
function tryPlacement(doc: PmNode, placement: Placement, expected: Expectation): Transaction | null {
  for (const strategy of STRATEGIES[placement.kind]) {
    const tr = EditorState.create({ doc }).tr;
    try {
      if (write(tr, strategy, placement) && passes(tr.doc, placement.ids.commentId, expected)) return tr;
    } catch {
      // A strategy that cannot write this hunk is simply not the one to use.
    }
  }
  return null;
}

/** Dispatches the steps as one transaction that starts a new undo step. */
function dispatchSteps(editor: Editor, trials: readonly Transaction[]): boolean {
  const tr = editor.state.tr;
  closeHistory(tr);
  for (const trial of trials) for (const step of trial.steps) tr.step(step);
  return dispatchTaken(editor, tr);
}

type ReadBody = Extract<SectionBody, { ok: true }> | RevisionFailure;

function readBody(markdown: string, validate: ProposeSectionOptions["validate"]): ReadBody {
  const body = parseSectionBody(markdown, validate ? { guard: validate } : {});
  if (body.ok) return body;
  const failure: RevisionFailure = { ok: false, reason: "invalid-body", detail: body.reason };
  if (body.error !== undefined) failure.error = body.error;
  return failure;
}

const fail = (reason: Exclude<RevisionFailure["reason"], "invalid-body">): RevisionFailure => ({ ok: false, reason });

// Both roads start by reading the new body and finding the section it replaces.
function startRevision(editor: Editor, options: { markdown: string; validate?: (doc: JSONContent) => void; sectionId: string }) {
  const body = readBody(options.markdown, options.validate);
  if (!body.ok) return body;
  const doc = editor.state.doc;
  const section = templateSection(doc, options.sectionId);
  if (!section) return fail("missing-section");
  return { ok: true as const, body, doc, schema: doc.type.schema, section };
}

/** Places a new section body as tracked changes, one hunk per comment. */
export function proposeSectionRevision(editor: Editor, options: ProposeSectionOptions): SectionRevision {
  const start = startRevision(editor, options);
  if (!start.ok) return start;
  const { body, doc, schema, section } = start;
  if (holdsPendingChange(doc, section)) return fail("overlap");
  if (usesCommentId(doc, options.commentId)) return fail("comment-exists");

  const oldBlocks = canonicalBody(doc, section);
  const oldList = oldBlocks.map((block) => block.canonical);
  const newList = body.content.map((block) => canonicalBlock(schema, block) ?? "");
  let hunks: Hunk[];
  if (oldBlocks.length === 0) {
    if (body.content.length === 0) return fail("unchanged");
    hunks = [{ kind: "fill", old: [], next: body.content, at: 0 }];
  } else {
    const difference = blockDifference(oldList, newList);
    if (difference.hunks.length === 0) return fail("unchanged");
    const cut = difference.hunks.length > 1 && !options.mintIds ? [mergeHunks(difference, newList.length)] : difference.hunks;
    hunks = cut.map((hunk) => ({ ...hunk, next: hunk.next.map((index) => body.content[index]!) }));
  }

  const ids: RevisionIds[] = hunks.map((_, i) => (i === 0 ? { commentId: options.commentId, proposalId: options.proposalId ?? null } : options.mintIds!()));
  const seen = new Set<string>();
  for (const { commentId } of ids) {
    if (seen.has(commentId) || usesCommentId(doc, commentId)) return fail("comment-exists");
    seen.add(commentId);
  }

  // From the last hunk to the first, so that every earlier position stays valid.
  const order = hunks.map((_, i) => i).sort((a, b) => hunks[b]!.at - hunks[a]!.at || b - a);
  let trial = doc;
  const written: Transaction[] = [];
  for (const i of order) {
    const hunk = hunks[i]!;
    const old = hunk.old.map((index) => oldBlocks[index]!);
    const insertAt = hunk.kind === "fill" ? section.bodyFrom : hunk.at > 0 ? oldBlocks[hunk.at - 1]!.pos + oldBlocks[hunk.at - 1]!.node.nodeSize : oldBlocks[0]!.pos;
    const accepted = [...oldList];
    accepted.splice(hunk.old.length > 0 ? hunk.old[0]! : hunk.at, hunk.old.length, ...hunk.next.map((block) => canonicalBlock(schema, block) ?? ""));
    const tr = tryPlacement(trial, { kind: hunk.kind, ids: ids[i]!, old, next: hunk.next, insertAt }, { original: doc, section, accepted, rejected: oldList });
    if (!tr) return fail("untrackable");
    written.push(tr);
    trial = tr.doc;
  }

  const final = EditorState.create({ doc: trial }).tr;
  for (const { commentId } of ids) resolveChange(final, commentId, "accept");
  const finalSection = templateSection(final.doc, section.id);
  if (!finalSection || !sameList(canonicalList(final.doc, finalSection), newList)) return fail("untrackable");

  if (!dispatchSteps(editor, written)) return fail("refused");
  return {
    ok: true,
    hunks: hunks.map((hunk, i) => ({
      ...ids[i]!,
      kind: hunk.kind,
      markdown: blocksMarkdown(hunk.next),
      original: blocksMarkdown(hunk.old.map((index) => oldBlocks[index]!.node.toJSON() as JSONContent)),
    })),
  };
}

/** Replaces the pending change of one comment in a section by a change towards the new body. */
export function reviseSectionProposal(editor: Editor, options: ReviseSectionOptions): SectionProposalRevision {
  const start = startRevision(editor, options);
  if (!start.ok) return start;
  const { body, doc, schema, section } = start;

  let earliest: number | null = null;
  let outside = false;
  doc.descendants((node, pos) => {
    if (!node.isInline) return true;
    if (node.marks.some((mark) => isReviewMarkOf(mark, options.commentId))) {
      if (pos < section.bodyFrom || pos + node.nodeSize > section.bodyTo) outside = true;
      earliest ??= pos;
    }
    return false;
  });
  if (earliest === null || outside) return fail("missing-proposal");
  const noted = doc.resolve(earliest).before(1);

  const revert = EditorState.create({ doc }).tr;
  if (!resolveChange(revert, options.commentId, "revert")) return fail("missing-proposal");
  const reverted = revert.doc;
  const revertedSection = templateSection(reverted, section.id);
  if (!revertedSection) return fail("missing-proposal");
  const blocks = canonicalBody(reverted, revertedSection);
  const oldList = blocks.map((block) => block.canonical);
  const newList = body.content.map((block) => canonicalBlock(schema, block) ?? "");

  const ids: RevisionIds = { commentId: options.commentId, proposalId: options.proposalId ?? null };
  const span = commentSpans(reverted).get(options.commentId);
  let placement: Placement;
  let accepted: string[];
  if (span) {
    const first = blocks.findIndex((block) => block.pos < span.to && span.from < block.pos + block.node.nodeSize);
    const old = blocks.filter((block) => block.pos < span.to && span.from < block.pos + block.node.nodeSize);
    if (old.length === 0) return fail("missing-proposal");
    placement = { kind: body.content.length === 0 ? "delete" : "replace", ids, old, next: body.content, insertAt: 0 };
    accepted = [...oldList];
    accepted.splice(first, old.length, ...newList);
  } else {
    if (body.content.length === 0) return fail("unchanged");
    const insertAt = revert.mapping.map(noted);
    const index = blocks.filter((block) => block.pos < insertAt).length;
    placement = { kind: blocks.length === 0 ? "fill" : "insert", ids, old: [], next: body.content, insertAt };
    accepted = [...oldList];
    accepted.splice(index, 0, ...newList);
  }

  const tr = tryPlacement(reverted, placement, { original: doc, section, accepted, rejected: oldList });
  if (!tr) return fail("untrackable");
  if (!dispatchSteps(editor, [revert, tr])) return fail("refused");
  return {
    ok: true,
    hunk: {
      ...ids,
      kind: placement.kind,
      markdown: blocksMarkdown(body.content),
      original: blocksMarkdown(placement.old.map((block) => block.node.toJSON() as JSONContent)),
    },
  };
}
