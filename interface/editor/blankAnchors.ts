import { Extension, type Editor } from "@tiptap/core";
import { Mark, type Node as PmNode, type ResolvedPos, type Schema } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { ReplaceStep, Transform } from "@tiptap/pm/transform";
import type { ReviewComment } from "../changes/records";
import { childWindow, forChildren } from "../changes/childDiff";
import { liveProposalBlanks, proposalContext } from "./blanks";
import { blankCommentId, holdsBlank, listBlanks, type ListedBlank } from "../changes/proposalBlanks";
import { NodeCache, onNodeCacheReset } from "../changes/nodeCaches";

// Blanks never live in a saved document: each is saved as an anchor of its place
// and context, and put back on open only where that context still matches.

export const ANCHOR_CONTEXT = 32;
export const SLOT_TEXT = 64;
const OBJECT_CHAR = "\uFFFC";
const PRIVACY_MARKS = new Set(["private", "notPrivate"]);

export interface BlankSlot {
  path: string;
  prev: string | null;
  next: string | null;
  index?: number[];
  following?: number;
}

export interface BlankAnchor {
  commentId: string;
  proposalId?: string;
  id: string;
  label: string;
  value?: string;
  pos: number;
  before?: string;
  after?: string;
  marks?: unknown[];
  slot?: BlankSlot;
  refused?: boolean;
}

export interface HeldBlank {
  anchor: BlankAnchor;
  order: number;
  at: number;
  from: number;
  to: number;
}

// Text blocks of a document in order, with what a slot records of each.

interface TextBlockEntry {
  node: PmNode;
  pos: number;
  path: string;
  index: number[];
  head: string;
}

function inlineText(block: PmNode): string {
  let text = "";
  block.forEach((child) => {
    if (child.isText) text += child.text;
    else if (child.type.name === "changeBlank") text += (child.attrs.value as string | null) ?? "";
    else text += OBJECT_CHAR;
  });
  return text;
}

const textBlockCache = new NodeCache<{ list: TextBlockEntry[]; byPos: Map<number, number> }>();

function textBlocks(doc: PmNode): { list: TextBlockEntry[]; byPos: Map<number, number> } {
  const cached = textBlockCache.get(doc);
  if (cached) return cached;
  const list: TextBlockEntry[] = [];
  doc.forEach((child, offset, i) => {
    for (const block of localBlocks(child)) list.push({ node: block.node, pos: offset + block.offset, path: block.path, index: [i, ...block.index], head: block.head });
  });
  const result = { list, byPos: new Map(list.map((entry, i) => [entry.pos, i])) };
  textBlockCache.set(doc, result);
  return result;
}

function textBlockIndexAt($pos: ResolvedPos): number | null {
  if (!$pos.parent.isTextblock || $pos.depth === 0) return null;
  return textBlocks($pos.doc).byPos.get($pos.before()) ?? null;
}

// The same text blocks seen per top-level child, so that a slot is found
// without listing the whole document after each edit: each child's own blocks
// are kept per node, and the counts of blocks before a child follow the edits.

interface LocalBlock {
  node: PmNode;
  offset: number;
  path: string;
  index: number[];
  head: string;
}

const localBlockCache = new NodeCache<LocalBlock[]>();

function localBlocks(child: PmNode): LocalBlock[] {
  const cached = localBlockCache.get(child);
  if (cached) return cached;
  const list: LocalBlock[] = [];
  const walk = (node: PmNode, offset: number, names: string[], index: number[]) => {
    node.forEach((inner, innerOffset, i) => {
      const pos = offset + innerOffset;
      const innerNames = [...names, inner.type.name];
      const innerIndex = [...index, i];
      if (inner.isTextblock) list.push({ node: inner, offset: pos, path: innerNames.join(">"), index: innerIndex, head: inlineText(inner).slice(0, SLOT_TEXT) });
      else if (!inner.isLeaf && !inner.isInline) walk(inner, pos + 1, innerNames, innerIndex);
    });
  };
  if (child.isTextblock) list.push({ node: child, offset: 0, path: child.type.name, index: [], head: inlineText(child).slice(0, SLOT_TEXT) });
  else if (!child.isLeaf && !child.isInline) walk(child, 1, [child.type.name], []);
  localBlockCache.set(child, list);
  return list;
}

interface BlockCounts {
  total: number;
  /** Text blocks before top-level child k, for the children asked about. */
  before: Map<number, number>;
}

const blockCountCache = new NodeCache<BlockCounts>();
let lastCounts: { doc: PmNode; counts: BlockCounts } | null = null;
onNodeCacheReset(() => {
  lastCounts = null;
});

function blockCounts(doc: PmNode): BlockCounts {
  const cached = blockCountCache.get(doc);
  if (cached) return cached;
  const sum = (node: PmNode, from: number, to: number) => {
    let n = 0;
    forChildren(node, from, to, (child) => void (n += localBlocks(child).length));
    return n;
  };
  let counts: BlockCounts;
  if (lastCounts) {
    const { doc: previous, counts: old } = lastCounts;
    const { start, endBefore, endAfter } = childWindow(previous, doc);
    const delta = sum(doc, start, endAfter) - sum(previous, start, endBefore);
    const before = new Map<number, number>();
    for (const [k, n] of old.before) {
      if (k <= start) before.set(k, n);
      else if (k >= endBefore) before.set(k + endAfter - endBefore, n + delta);
    }
    counts = { total: old.total + delta, before };
  } else counts = { total: sum(doc, 0, doc.childCount), before: new Map() };
  blockCountCache.set(doc, counts);
  lastCounts = { doc, counts };
  return counts;
}

function blocksBefore(doc: PmNode, k: number): number {
  const { before } = blockCounts(doc);
  let n = before.get(k);
  if (n === undefined) {
    n = 0;
    for (let i = 0; i < k; i++) n += localBlocks(doc.child(i)).length;
    before.set(k, n);
  }
  return n;
}

function neighbourHead(doc: PmNode, k: number, step: -1 | 1): string | null {
  for (let i = k + step; i >= 0 && i < doc.childCount; i += step) {
    const blocks = localBlocks(doc.child(i));
    if (blocks.length > 0) return blocks[step < 0 ? blocks.length - 1 : 0]!.head;
  }
  return null;
}

function slotAt(doc: PmNode, pos: number): BlankSlot | undefined {
  const $pos = doc.resolve(pos);
  if (!$pos.parent.isTextblock || $pos.depth === 0) return undefined;
  const k = $pos.index(0);
  const local = localBlocks(doc.child(k));
  const offset = $pos.before() - $pos.before(1);
  const j = local.findIndex((block) => block.offset === offset);
  if (j < 0) return undefined;
  const entry = local[j]!;
  const i = blocksBefore(doc, k) + j;
  return {
    path: entry.path,
    prev: j > 0 ? local[j - 1]!.head : neighbourHead(doc, k, -1),
    next: j + 1 < local.length ? local[j + 1]!.head : neighbourHead(doc, k, 1),
    index: [k, ...entry.index],
    following: blockCounts(doc).total - 1 - i,
  };
}

// The comment's proposed text: every inline node under its comment mark and not
// its deletion mark; text gives its characters, a blank its value.

interface TextSpan {
  from: number;
  to: number;
  start: number;
  length: number;
  blank: boolean;
}

interface ProposedText {
  text: string;
  spans: TextSpan[];
}

const hasMarkOf = (node: PmNode, type: string, commentId: string) =>
  node.marks.some((mark) => mark.type.name === type && mark.attrs.commentId === commentId);

const proposedCache = new NodeCache<Map<string, ProposedText>>();

function proposedText(doc: PmNode, commentId: string): ProposedText {
  let perDoc = proposedCache.get(doc);
  if (!perDoc) proposedCache.set(doc, (perDoc = new Map()));
  const cached = perDoc.get(commentId);
  if (cached) return cached;
  let text = "";
  const spans: TextSpan[] = [];
  doc.descendants((node, pos) => {
    if (!node.isInline) return true;
    if (!hasMarkOf(node, "comment", commentId) || hasMarkOf(node, "deletion", commentId)) return false;
    const blank = node.type.name === "changeBlank";
    const piece = node.isText ? node.text! : blank ? ((node.attrs.value as string | null) ?? "") : "";
    spans.push({ from: pos, to: pos + node.nodeSize, start: text.length, length: piece.length, blank });
    text += piece;
    return false;
  });
  const result = { text, spans };
  perDoc.set(commentId, result);
  return result;
}

/** How many characters of the proposed text stand before a document position. */
function offsetAt(proposed: ProposedText, pos: number): number {
  let offset = 0;
  for (const span of proposed.spans) {
    if (span.from >= pos) break;
    offset = span.start + (span.blank ? span.length : Math.min(pos - span.from, span.length));
  }
  return offset;
}

function contextAround(proposed: ProposedText, from: number, to: number): { before: string; after: string } {
  const start = offsetAt(proposed, from);
  const end = offsetAt(proposed, to);
  return {
    before: proposed.text.slice(Math.max(0, start - ANCHOR_CONTEXT), start),
    after: proposed.text.slice(end, end + ANCHOR_CONTEXT),
  };
}

function savedMarks(blank: PmNode, commentId: string): unknown[] {
  return blank.marks
    .filter((mark) => {
      const name = mark.type.name;
      if (PRIVACY_MARKS.has(name)) return false;
      return !((name === "comment" || name === "insertion" || name === "deletion") && mark.attrs.commentId === commentId);
    })
    .map((mark) => mark.toJSON());
}

function trackedProposalIds(doc: PmNode, commentId: string): Set<string | null> | null {
  const ids = new Set<string | null>();
  let any = false;
  doc.descendants((node) => {
    if (!node.isInline) return true;
    for (const mark of node.marks) {
      if ((mark.type.name === "insertion" || mark.type.name === "deletion") && mark.attrs.commentId === commentId) {
        any = true;
        ids.add(typeof mark.attrs.proposalId === "string" ? mark.attrs.proposalId : null);
      }
    }
    return false;
  });
  return any ? ids : null;
}

function stillHasItsChange(doc: PmNode, anchor: BlankAnchor): boolean {
  const ids = trackedProposalIds(doc, anchor.commentId);
  if (!ids) return false;
  ids.delete(null);
  return anchor.proposalId === undefined ? ids.size === 0 : ids.size === 1 && ids.has(anchor.proposalId);
}

// Saving.

export interface SavedBlanks {
  doc: PmNode;
  anchors: BlankAnchor[];
}

// The last few saves, held strongly. Kept in a WeakMap keyed by the document,
// a result naming its own key (a document without blanks saves as itself)
// kept every version alive until a full collection: young-generation
// collections treat every WeakMap value as live.
const SAVES_KEPT = 4;
const recentSaves: { doc: PmNode; held: readonly HeldBlank[]; result: SavedBlanks }[] = [];
onNodeCacheReset(() => {
  recentSaves.length = 0;
});

function anchorOf(blank: ListedBlank, commentId: string, copy: PmNode, pos: number): BlankAnchor {
  const value = blank.value;
  const { before, after } = contextAround(proposedText(copy, commentId), pos, pos + (value?.length ?? 0));
  const anchor: BlankAnchor = { commentId, id: blank.id, label: blank.label, pos, before, after };
  const proposalId = blank.node.marks.find((mark) => mark.type.name === "insertion" && mark.attrs.commentId === commentId)?.attrs
    .proposalId;
  if (typeof proposalId === "string") anchor.proposalId = proposalId;
  if (value != null) anchor.value = value;
  const marks = savedMarks(blank.node, commentId);
  if (marks.length > 0) anchor.marks = marks;
  const slot = slotAt(copy, pos);
  if (slot) anchor.slot = slot;
  return ordered(anchor);
}

// Keys in the order the file shows them.
function ordered(anchor: BlankAnchor): BlankAnchor {
  const out: Record<string, unknown> = {};
  for (const key of ["commentId", "proposalId", "id", "label", "value", "pos", "before", "after", "marks", "slot", "refused"] as const) {
    if (anchor[key] !== undefined) out[key] = anchor[key];
  }
  return out as unknown as BlankAnchor;
}

/** The document without its blanks, and the anchors that put them back. */
export function saveBlankAnchors(doc: PmNode, held: readonly HeldBlank[]): SavedBlanks {
  const cached = recentSaves.find((save) => save.doc === doc && save.held === held);
  if (cached) return cached.result;
  const result = computeSave(doc, held);
  recentSaves.unshift({ doc, held, result });
  if (recentSaves.length > SAVES_KEPT) recentSaves.pop();
  return result;
}

function computeSave(doc: PmNode, held: readonly HeldBlank[]): SavedBlanks {
  if (!holdsBlank(doc) && held.length === 0) return { doc, anchors: [] };
  const blanks = listBlanks(doc);
  const transform = new Transform(doc);
  for (const blank of [...blanks].reverse()) {
    if (blank.value != null && blank.value !== "") {
      transform.replaceWith(blank.pos, blank.pos + 1, doc.type.schema.text(blank.value, blank.node.marks));
    } else transform.delete(blank.pos, blank.pos + 1);
  }
  const copy = transform.doc;
  const placed: { live: number; held: boolean; order: number; anchor: BlankAnchor }[] = [];
  blanks.forEach((blank, i) => {
    const commentId = blankCommentId(blank.node);
    if (commentId === null) return;
    placed.push({ live: blank.pos, held: false, order: i, anchor: anchorOf(blank, commentId, copy, transform.mapping.map(blank.pos, -1)) });
  });
  const liveIds = new Set(blanks.map((blank) => blank.id));
  for (const entry of held) {
    if (liveIds.has(entry.anchor.id) || !stillHasItsChange(doc, entry.anchor)) continue;
    const anchor = ordered({ ...entry.anchor, pos: transform.mapping.map(entry.at, -1), refused: true });
    placed.push({ live: entry.at, held: true, order: entry.order, anchor });
  }
  placed.sort((a, b) => a.live - b.live || Number(b.held) - Number(a.held) || a.order - b.order);
  return { doc: copy, anchors: placed.map((entry) => entry.anchor) };
}

// The held list in the editor state.

export const heldBlanksKey = new PluginKey<readonly HeldBlank[]>("heldBlanks");
const NONE: readonly HeldBlank[] = Object.freeze([]);

export function heldBlanks(state: EditorState): readonly HeldBlank[] {
  return heldBlanksKey.getState(state) ?? NONE;
}

// Filling a blank replaces one blank node by a blank with the same id and marks.
function onlyRefillsBlank(tr: Transaction, stepIndex: number): boolean {
  const step = tr.steps[stepIndex];
  if (!(step instanceof ReplaceStep)) return false;
  const { from, to, slice } = step as unknown as { from: number; to: number; slice: { content: { childCount: number; firstChild: PmNode | null }; openStart: number; openEnd: number } };
  const old = tr.docs[stepIndex]!.nodeAt(from);
  const next = slice.content.childCount === 1 ? slice.content.firstChild : null;
  return (
    !!old && !!next && to === from + 1 && slice.openStart === 0 && slice.openEnd === 0 &&
    old.type.name === "changeBlank" && next.type.name === "changeBlank" &&
    old.attrs.id === next.attrs.id && Mark.sameSet(old.marks, next.marks)
  );
}

function followEdits(held: readonly HeldBlank[], tr: Transaction): readonly HeldBlank[] {
  let changed = false;
  const kept: HeldBlank[] = [];
  for (const entry of held) {
    let { at, from, to } = entry;
    let touched = false;
    tr.steps.forEach((step, i) => {
      if (touched) return;
      const map = step.getMap();
      let hits = false;
      map.forEach((oldStart, oldEnd) => {
        if (oldStart <= to && oldEnd >= from) hits = true;
      });
      if (hits && !onlyRefillsBlank(tr, i)) touched = true;
      at = map.map(at, -1);
      from = map.map(from, -1);
      to = map.map(to, 1);
    });
    if (touched) {
      changed = true;
      continue;
    }
    if (at !== entry.at || from !== entry.from || to !== entry.to) {
      changed = true;
      kept.push({ ...entry, at, from, to });
    } else kept.push(entry);
  }
  if (!changed) return held;
  return kept.length === 0 ? NONE : kept;
}

export const HeldBlanks = Extension.create({
  name: "heldBlanks",
  addProseMirrorPlugins() {
    return [
      new Plugin<readonly HeldBlank[]>({
        key: heldBlanksKey,
        state: {
          init: () => NONE,
          apply(tr, held) {
            const loaded = tr.getMeta(heldBlanksKey) as readonly HeldBlank[] | undefined;
            if (loaded) return loaded.length === 0 ? NONE : loaded;
            return tr.docChanged && held.length > 0 ? followEdits(held, tr) : held;
          },
        },
      }),
    ];
  },
});

/** What the document session saves of blanks at each commit. */
export const blankAnchorServices = {
  saveBlankAnchors: (doc: PmNode, editor: Editor): SavedBlanks => saveBlankAnchors(doc, heldBlanks(editor.state)),
  heldState: (editor: Editor): readonly HeldBlank[] => heldBlanks(editor.state),
};

// Restoring.

function readAnchor(value: unknown): BlankAnchor | null {
  if (value === null || typeof value !== "object") return null;
  const anchor = value as BlankAnchor;
  if (typeof anchor.commentId !== "string" || typeof anchor.id !== "string") return null;
  return anchor;
}

const isWholePosition = (pos: unknown, doc: PmNode): pos is number =>
  typeof pos === "number" && Number.isSafeInteger(pos) && pos >= 0 && pos <= doc.content.size;

const isOlderSlotForm = (anchor: BlankAnchor) => !anchor.slot || anchor.slot.index === undefined || anchor.slot.following === undefined;

function sameSlot(saved: BlankSlot, current: BlankSlot | undefined): boolean {
  if (!current || saved.path !== current.path || saved.prev !== current.prev || saved.next !== current.next) return false;
  if (saved.index !== undefined && JSON.stringify(saved.index) !== JSON.stringify(current.index)) return false;
  return saved.following === undefined || saved.following === current.following;
}

const blockCarriesComment = (block: PmNode, commentId: string) => {
  let found = false;
  block.forEach((child) => {
    if (hasMarkOf(child, "comment", commentId)) found = true;
  });
  return found;
};

const blockCarriesAnyMarkOf = (block: PmNode, commentId: string) => {
  let found = false;
  block.forEach((child) => {
    if (child.marks.some((mark) => ["comment", "insertion", "deletion"].includes(mark.type.name) && mark.attrs.commentId === commentId)) found = true;
  });
  return found;
};

const isEmptyBlock = (block: PmNode) => block.content.size === 0 || onlyOpenBlanks(block);

function onlyOpenBlanks(block: PmNode): boolean {
  let only = true;
  block.forEach((child) => {
    if (!(child.type.name === "changeBlank" && child.attrs.value == null)) only = false;
  });
  return only;
}

/** Whether the nearest non-empty text block on either side of block i carries the comment mark. */
function neighbourCarries(list: TextBlockEntry[], i: number, commentId: string): boolean {
  for (const step of [-1, 1]) {
    for (let j = i + step; j >= 0 && j < list.length; j += step) {
      if (isEmptyBlock(list[j]!.node)) continue;
      if (blockCarriesComment(list[j]!.node, commentId)) return true;
      break;
    }
  }
  return false;
}

function tableRowOf(doc: PmNode, pos: number): number | null {
  const $pos = doc.resolve(pos);
  for (let depth = $pos.depth; depth > 0; depth--) if ($pos.node(depth).type.name === "tableRow") return $pos.before(depth);
  return null;
}

/** The older-form open anchors whose context points at one place only. */
function confirmedBare(doc: PmNode, anchors: readonly BlankAnchor[]): Set<BlankAnchor> {
  const confirmed = new Set<BlankAnchor>();
  const { list } = textBlocks(doc);
  const groups = new Map<string, { anchor: BlankAnchor; block: number }[]>();
  for (const anchor of anchors) {
    if (anchor.value !== undefined || anchor.refused || !isOlderSlotForm(anchor) || !isWholePosition(anchor.pos, doc)) continue;
    const block = textBlockIndexAt(doc.resolve(anchor.pos));
    if (block === null) continue;
    const key = JSON.stringify([
      anchor.commentId, anchor.before ?? "", anchor.after ?? null, list[block]!.path, isEmptyBlock(list[block]!.node), anchor.slot?.index !== undefined,
    ]);
    const group = groups.get(key) ?? [];
    group.push({ anchor, block });
    groups.set(key, group);
  }
  for (const group of groups.values()) {
    const first = group[0]!.anchor;
    const commentId = first.commentId;
    if (group.some(({ anchor, block }) => anchor.slot && !sameSlot(anchor.slot, slotAt(doc, list[block]!.pos + 1)))) continue;
    const proposed = proposedText(doc, commentId);
    const before = first.before ?? "";
    const after = first.after;
    const fits = (offset: number) =>
      (before.length < ANCHOR_CONTEXT
        ? offset === before.length && proposed.text.startsWith(before)
        : proposed.text.slice(offset - ANCHOR_CONTEXT, offset) === before) &&
      (after === undefined || proposed.text.slice(offset, offset + ANCHOR_CONTEXT) === after);
    const empty = isEmptyBlock(list[group[0]!.block]!.node);
    const path = list[group[0]!.block]!.path;
    const candidates = new Set<number>();
    list.forEach((entry, i) => {
      if (entry.path !== path || isEmptyBlock(entry.node) !== empty) return;
      const end = entry.pos + entry.node.nodeSize;
      if (empty) {
        if (after === undefined || !neighbourCarries(list, i, commentId)) return;
        const offset = offsetAt(proposed, entry.pos);
        if (fits(offset)) candidates.add(i);
        return;
      }
      for (const span of proposed.spans) {
        if (span.from < entry.pos || span.to > end) continue;
        for (let offset = span.start; offset <= span.start + span.length; offset++) {
          if (fits(offset)) {
            candidates.add(i);
            return;
          }
        }
      }
    });
    const groupBlocks = new Set(group.map(({ block }) => block));
    if (![...groupBlocks].every((block) => candidates.has(block))) continue;
    const others = [...candidates].filter((block) => !groupBlocks.has(block));
    if (empty) {
      const rows = new Set([...groupBlocks].map((block) => tableRowOf(doc, list[block]!.pos + 1)));
      if (others.some((block) => { const row = tableRowOf(doc, list[block]!.pos + 1); return row === null || !rows.has(row); })) continue;
    }
    const indexed = first.slot?.index !== undefined;
    if (!indexed && others.length > 0 && groupBlocks.size < group.length) continue;
    for (const { anchor } of group) confirmed.add(anchor);
  }
  return confirmed;
}

function blankMarks(schema: Schema, anchor: BlankAnchor, $pos: ResolvedPos): readonly Mark[] | null {
  const { commentId } = anchor;
  const parent = $pos.parent;
  if (anchor.marks === undefined || anchor.marks.length === 0) {
    for (const neighbour of [$pos.nodeBefore, $pos.nodeAfter]) {
      if (neighbour && hasMarkOf(neighbour, "insertion", commentId)) return neighbour.marks.filter((mark) => !PRIVACY_MARKS.has(mark.type.name));
    }
  }
  let set = [
    schema.marks.comment!.create({ commentId }),
    schema.marks.insertion!.create({ commentId, proposalId: anchor.proposalId ?? null }),
  ] as readonly Mark[];
  set = Mark.setFrom(set as Mark[]);
  let count = set.length;
  for (const json of anchor.marks ?? []) {
    let mark: Mark;
    try {
      mark = Mark.fromJSON(schema, json as Parameters<typeof Mark.fromJSON>[1]);
    } catch {
      return null;
    }
    const name = mark.type.name;
    if (!parent.type.allowsMarkType(mark.type) || PRIVACY_MARKS.has(name) || name === "insertion" || name === "deletion") return null;
    if (name === "comment" && mark.attrs.commentId === commentId) return null;
    set = mark.addToSet(set);
    count++;
    if (set.length !== count) return null;
  }
  return parent.type.allowsMarks(set) ? set : null;
}

function tryInsert(tr: Transaction, anchor: BlankAnchor, confirmed: Set<BlankAnchor>): boolean {
  const doc = tr.doc;
  const schema = doc.type.schema;
  const blankType = schema.nodes.changeBlank!;
  const { commentId } = anchor;
  if (!isWholePosition(anchor.pos, doc)) return false;
  const pos = anchor.pos;
  const $pos = doc.resolve(pos);
  const parent = $pos.parent;
  if (!parent.inlineContent || !parent.canReplaceWith($pos.index(), $pos.index(), blankType)) return false;
  const value = typeof anchor.value === "string" ? anchor.value : null;
  const end = pos + (value?.length ?? 0);
  if (end > $pos.end()) return false;
  const context = contextAround(proposedText(doc, commentId), pos, end);
  if (context.before !== (anchor.before ?? "")) return false;
  if (anchor.after !== undefined && context.after !== anchor.after) return false;
  if (anchor.slot?.index !== undefined && !sameSlot(anchor.slot, slotAt(doc, pos))) return false;
  const attrs = { id: anchor.id, label: typeof anchor.label === "string" ? anchor.label : "", value };
  if (value !== null) {
    if (doc.textBetween(pos, end) !== value) return false;
    let onlyInserted = true;
    let first: PmNode | null = null;
    doc.nodesBetween(pos, end, (node) => {
      if (node.isInline) {
        first ??= node;
        if (!node.isText || !hasMarkOf(node, "insertion", commentId)) onlyInserted = false;
      }
      return !node.isInline;
    });
    if (!onlyInserted || !first) return false;
    const blank = blankType.create(attrs, null, (first as PmNode).marks);
    try {
      blank.check();
    } catch {
      return false;
    }
    tr.replaceWith(pos, end, blank);
    return true;
  }
  if (isOlderSlotForm(anchor) && !confirmed.has(anchor)) return false;
  if (isEmptyBlock(parent)) {
    const { list } = textBlocks(doc);
    const i = textBlockIndexAt($pos);
    if (anchor.after === undefined || i === null || !neighbourCarries(list, i, commentId)) return false;
  } else {
    if (anchor.slot && anchor.slot.following === undefined) return false;
    const beside = [$pos.nodeBefore, $pos.nodeAfter].some(
      (node) => node && node.isInline && !(node.type.name === "changeBlank" && node.attrs.value == null) && hasMarkOf(node, "comment", commentId),
    );
    if (!beside) return false;
  }
  const marks = blankMarks(schema, anchor, $pos);
  if (!marks) return false;
  const blank = blankType.create(attrs, null, marks);
  try {
    blank.check();
  } catch {
    return false;
  }
  tr.insert(pos, blank);
  return true;
}

/** The span of text blocks the comment marks, widened over adjacent empty blocks, holding `at`. */
function commentRegion(doc: PmNode, commentId: string, at: number): { from: number; to: number } {
  const { list } = textBlocks(doc);
  let first = -1;
  let last = -1;
  list.forEach((entry, i) => {
    if (blockCarriesAnyMarkOf(entry.node, commentId)) {
      if (first < 0) first = i;
      last = i;
    }
  });
  if (first < 0) return { from: at, to: at };
  while (first > 0 && list[first - 1]!.node.content.size === 0) first--;
  while (last + 1 < list.length && list[last + 1]!.node.content.size === 0) last++;
  const from = list[first]!.pos;
  const to = list[last]!.pos + list[last]!.node.nodeSize;
  return { from: Math.min(from, at), to: Math.max(to, at) };
}

/** Puts saved blanks back; the anchors that cannot go back become held blanks. */
export function restoreBlanks(editor: Editor, saved: readonly unknown[]): Set<string> {
  const failedComments = new Set<string>();
  const previous = heldBlanks(editor.state);
  const anchors = saved.map(readAnchor).filter((anchor): anchor is BlankAnchor => anchor !== null);
  if (anchors.length === 0) {
    if (previous.length > 0) editor.view.dispatch(editor.state.tr.setMeta(heldBlanksKey, NONE).setMeta("addToHistory", false));
    return failedComments;
  }
  const tr = editor.state.tr;
  const startDoc = tr.doc;
  const confirmed = confirmedBare(startDoc, anchors);
  const firstIndex = new Map<string, number>();
  anchors.forEach((anchor, i) => {
    if (!firstIndex.has(anchor.id)) firstIndex.set(anchor.id, i);
  });
  const posKey = (i: number) => (typeof anchors[i]!.pos === "number" ? anchors[i]!.pos : -1);
  const order = anchors.map((_, i) => i).sort((a, b) => posKey(b) - posKey(a) || b - a);
  const inserted = new Set<number>();
  const failed: number[] = [];
  for (const i of order) {
    const anchor = anchors[i]!;
    if (firstIndex.get(anchor.id) !== i) {
      failedComments.add(anchor.commentId);
      continue;
    }
    if (!anchor.refused && tryInsert(tr, anchor, confirmed)) inserted.add(i);
    else {
      failedComments.add(anchor.commentId);
      failed.push(i);
    }
  }
  const held: HeldBlank[] = [];
  for (const i of failed.sort((a, b) => a - b)) {
    const anchor = anchors[i]!;
    if (!isWholePosition(anchor.pos, startDoc)) continue;
    if ((anchor.marks ?? []).some((mark) => PRIVACY_MARKS.has((mark as { type?: string })?.type ?? ""))) continue;
    const sameSpotEarlier = [...inserted].filter((j) => j < i && anchors[j]!.pos === anchor.pos).length;
    const at = tr.mapping.map(anchor.pos, -1) + sameSpotEarlier;
    held.push({ anchor, order: i, at, ...commentRegion(tr.doc, anchor.commentId, at) });
  }
  if (inserted.size > 0 || held.length > 0 || previous.length > 0) {
    editor.view.dispatch(tr.setMeta(heldBlanksKey, held.length === 0 ? NONE : held).setMeta("addToHistory", false));
  }
  return failedComments;
}

export const BLANK_NOT_RESTORED_NOTICE =
  "A blank in this change couldn't be restored when the file was opened, so it reads with a gap. Read it closely before accepting, or refine it.";

/** The proposed, non-archived comments whose live proposal names a blank the document no longer holds. */
export function commentsMissingBlanks(doc: PmNode, comments: readonly ReviewComment[]): string[] {
  const present = new Set(listBlanks(doc).map((blank) => blank.id));
  return comments
    .filter((comment) => comment.status === "proposed" && comment.archivedAt === undefined)
    .filter((comment) => liveProposalBlanks(comment, proposalContext(doc, comment.id)).some((blank) => !present.has(blank.id)))
    .map((comment) => comment.id);
}
