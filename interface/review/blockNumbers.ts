import { Extension, type Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { ReplaceStep } from "@tiptap/pm/transform";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { childWindow } from "../changes/childDiff";
import { NodeCache } from "../changes/nodeCaches";

// One number per block (paragraph, heading, code block, directive, table), never
// per visual line: voice editing names places by these numbers.

export type BlockKind = "heading" | "code" | "directive" | "listItem" | "quote" | "paragraph" | "table" | "other";

export interface DocumentBlock {
  n: number;
  pos: number;
  from: number;
  to: number;
  kind: BlockKind;
  depth: number;
  level?: number;
  empty: boolean;
}

export interface BlockOutlineEntry {
  n: number;
  kind: BlockKind;
  depth: number;
  level?: number;
  empty: boolean;
  chars: number;
  preview: string;
}

function textblockKind(node: PmNode, parent: PmNode): BlockKind {
  switch (node.type.name) {
    case "heading":
      return "heading";
    case "codeBlock":
      return "code";
    case "templateDirective":
      return "directive";
    case "paragraph":
      if (parent.type.name === "listItem") return "listItem";
      if (parent.type.name === "blockquote") return "quote";
      return "paragraph";
    default:
      return "other";
  }
}

const blockCache = new NodeCache<DocumentBlock[]>();

export function documentBlocks(doc: PmNode): DocumentBlock[] {
  const cached = blockCache.get(doc);
  if (cached) return cached;
  const blocks: DocumentBlock[] = [];
  const walk = (parent: PmNode, contentStart: number, depth: number) => {
    parent.forEach((node, offset) => {
      const pos = contentStart + offset;
      if (node.type.name === "table") {
        const from = pos + 1;
        const to = pos + node.nodeSize - 1;
        blocks.push({ n: blocks.length + 1, pos, from, to, kind: "table", depth, empty: node.content.size === 0 });
      } else if (node.isTextblock) {
        const block: DocumentBlock = {
          n: blocks.length + 1,
          pos,
          from: pos + 1,
          to: pos + 1 + node.content.size,
          kind: textblockKind(node, parent),
          depth,
          empty: node.content.size === 0,
        };
        if (node.type.name === "heading") block.level = node.attrs.level as number;
        blocks.push(block);
      } else if (node.isBlock && node.childCount > 0) {
        const nested = node.type.name === "listItem" || node.type.name === "blockquote";
        walk(node, pos + 1, nested ? depth + 1 : depth);
      }
    });
  };
  walk(doc, 0, 0);
  blockCache.set(doc, blocks);
  return blocks;
}

export function blockAt(blocks: readonly DocumentBlock[], n: number): DocumentBlock | undefined {
  return Number.isInteger(n) && n >= 1 && n <= blocks.length ? blocks[n - 1] : undefined;
}

export function blockRange(blocks: readonly DocumentBlock[], fromN: number, toN: number): { from: number; to: number } | null {
  const first = blockAt(blocks, fromN);
  const last = blockAt(blocks, toN);
  if (!first || !last || fromN > toN || first.from >= last.to) return null;
  return { from: first.from, to: last.to };
}

const PREVIEW_LIMIT = 60;

export function blockOutline(doc: PmNode): BlockOutlineEntry[] {
  return documentBlocks(doc).map((block) => {
    const text = doc.textBetween(block.from, block.to, " ", " ").replace(/\s+/g, " ").trim();
    const entry: BlockOutlineEntry = {
      n: block.n,
      kind: block.kind,
      depth: block.depth,
      empty: block.empty,
      chars: Math.max(0, block.to - block.from),
      preview: text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT)}…` : text,
    };
    if (block.level !== undefined) entry.level = block.level;
    return entry;
  });
}

// Showing the numbers

/**
 * Whether the transactions only typed or deleted text inside one text block:
 * plain replace steps whose both ends lie in the same text block and whose
 * content is inline.
 */
export function isTyping(transactions: readonly Transaction[]): boolean {
  let changed = false;
  for (const tr of transactions) {
    for (let i = 0; i < tr.steps.length; i++) {
      const step = tr.steps[i]!;
      if (!(step instanceof ReplaceStep) || step.slice.openStart !== 0 || step.slice.openEnd !== 0) return false;
      let inline = true;
      step.slice.content.forEach((node) => (inline &&= node.isInline));
      if (!inline) return false;
      const doc = tr.docs[i]!;
      const $from = doc.resolve(step.from);
      if (!$from.parent.isTextblock || step.to > $from.end()) return false;
      changed = true;
    }
  }
  return changed;
}


export const LINE_NUMBERS_META = "korvel-line-numbers";

interface LineNumbersState {
  visible: boolean;
  decorations: DecorationSet;
}

export const lineNumbersKey = new PluginKey<LineNumbersState>("korvelLineNumbers");

// One decoration type per number, shared by every set: the view tells a kept
// block's number from a new one by identity.
const numberTypes: Decoration[] = [];

function numberType(n: number): Decoration {
  return (numberTypes[n] ??= Decoration.node(0, 0, { class: "doc-line", "data-line": String(n) }));
}

function placed(type: Decoration, from: number, to: number): Decoration {
  return (type as unknown as { copy(from: number, to: number): Decoration }).copy(from, to);
}

type TopBlock = "numbered" | "container" | "none";

/** How documentBlocks numbers a top-level block: itself, the blocks inside it, or not at all. */
function topBlock(node: PmNode): TopBlock {
  if (node.type.name === "table" || node.isTextblock) return "numbered";
  return node.isBlock && node.childCount > 0 ? "container" : "none";
}

/** Whether an edit left every top-level block where it was, each numbered as before. */
function keepsTopBlocks(before: PmNode, after: PmNode): boolean {
  if (before.childCount !== after.childCount) return false;
  const { start, endBefore, endAfter } = childWindow(before, after);
  if (endBefore !== endAfter) return false;
  for (let i = start; i < endAfter; i++) {
    const kind = topBlock(after.child(i));
    if (kind === "container" || kind !== topBlock(before.child(i))) return false;
  }
  return true;
}

const none: readonly Decoration[] = [];
const DecorationSetBase = DecorationSet as unknown as new (local: readonly Decoration[], children: readonly unknown[]) => DecorationSet;

/**
 * The numbers of one document. The top-level blocks' decorations are kept by
 * block index and placed when asked (the view's patch under patches/ asks per
 * block; other readers of `local` get all of them, made once): an edit that
 * keeps the top-level blocks and their numbers (typing) then makes a new set
 * without a new decoration per block. The numbers of blocks inside lists and
 * quotes are an ordinary set, mapped.
 */
class BlockNumberSet extends DecorationSetBase {
  private made: Decoration[] | null = null;

  constructor(
    readonly doc: PmNode,
    /** Per top-level block, its number's type, or null for a block numbered inside or not at all. */
    private readonly top: readonly (Decoration | null)[],
    private readonly nested: DecorationSet,
  ) {
    super(none, (nested as unknown as { children: readonly unknown[] }).children);
  }

  static of(doc: PmNode): BlockNumberSet {
    const blocks = documentBlocks(doc);
    const top: (Decoration | null)[] = [];
    const nested: Decoration[] = [];
    let b = 0;
    doc.forEach((child, offset) => {
      const end = offset + child.nodeSize;
      let own: Decoration | null = null;
      for (; b < blocks.length && blocks[b]!.pos < end; b++) {
        const { pos, n } = blocks[b]!;
        if (pos === offset) own = numberType(n);
        else nested.push(placed(numberType(n), pos, pos + doc.nodeAt(pos)!.nodeSize));
      }
      top.push(own);
    });
    return new BlockNumberSet(doc, top, DecorationSet.create(doc, nested));
  }

  /** The numbers after `tr`, made without a walk over the blocks when it kept them; null when they must be found again. */
  following(tr: Transaction): BlockNumberSet | null {
    if (tr.before !== this.doc || !(isTyping([tr]) || keepsTopBlocks(tr.before, tr.doc))) return null;
    return new BlockNumberSet(tr.doc, this.top, this.nested.map(tr.mapping, tr.doc));
  }

  // The decoration set's own methods read `local`; the base's constructor sets it.
  get local(): readonly Decoration[] {
    if (!this.made) {
      const made: Decoration[] = [];
      this.doc.forEach((child, offset, index) => {
        const type = this.top[index];
        if (type) made.push(placed(type, offset, offset + child.nodeSize));
      });
      this.made = made;
    }
    return this.made;
  }

  set local(_unused: readonly Decoration[]) {}

  onlyNodeLocals(): boolean {
    return true;
  }

  inlineLocals(): readonly Decoration[] {
    return none;
  }

  childNodeDecos(index: number, at: number, child: PmNode): readonly Decoration[] {
    const type = this.top[index];
    return type ? [placed(type, at, at + child.nodeSize)] : none;
  }

  keepsChildNodeDecos(old: unknown, before: number, after: number): boolean {
    if (!(old instanceof BlockNumberSet)) return false;
    const a = old.top, b = this.top;
    if (a === b) return true;
    for (let i = 0; i < before; i++) if (a[i] !== b[i]) return false;
    for (let k = 1; k <= after; k++) if (a[a.length - k] !== b[b.length - k]) return false;
    return true;
  }
}

export const LineNumbers = Extension.create({
  name: "korvelLineNumbers",
  addProseMirrorPlugins() {
    // What the view shows now. A state made for a newly opened document starts
    // from it: the preference and voice phases that asked for the numbers say so
    // only when they change, not per document.
    let shown = false;
    return [
      new Plugin<LineNumbersState>({
        key: lineNumbersKey,
        state: {
          init: (_config, state) => (shown ? { visible: true, decorations: BlockNumberSet.of(state.doc) } : { visible: false, decorations: DecorationSet.empty }),
          apply(tr, value, _old, state) {
            const meta = tr.getMeta(LINE_NUMBERS_META) as { visible: boolean } | undefined;
            const visible = meta ? meta.visible : value.visible;
            if (!visible) return value.visible ? { visible: false, decorations: DecorationSet.empty } : value;
            if (!tr.docChanged && value.visible) return value;
            // Typing, or an edit that keeps the top-level blocks and their kinds, leaves every number in place.
            const kept = value.visible && value.decorations instanceof BlockNumberSet ? value.decorations.following(tr) : null;
            return { visible: true, decorations: kept ?? BlockNumberSet.of(state.doc) };
          },
        },
        view: (view) => {
          shown = lineNumbersVisible(view.state);
          return { update: (view) => void (shown = lineNumbersVisible(view.state)) };
        },
        props: {
          decorations: (state) => lineNumbersKey.getState(state)?.decorations,
          attributes: (state): Record<string, string> => (lineNumbersKey.getState(state)?.visible ? { class: "doc-numbered" } : {}),
        },
      }),
    ];
  },
});

export function lineNumbersVisible(state: EditorState): boolean {
  return lineNumbersKey.getState(state)?.visible ?? false;
}

export function setLineNumbersVisible(editor: Editor, visible: boolean): void {
  if (lineNumbersVisible(editor.state) === visible) return;
  editor.view.dispatch(editor.state.tr.setMeta(LINE_NUMBERS_META, { visible }).setMeta("addToHistory", false));
}

export { LINE_NUMBERS_KEY, lineNumbersPreference } from "../editor/blockNumberPreference";
