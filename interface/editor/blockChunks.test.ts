import { Editor, Extension } from "@tiptap/core";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { afterEach, describe, expect, it } from "vitest";
import { BLOCK_CHUNKS } from "./blockChunks";
import { editorExtensions } from "./extensions";

// In a chunked document the view keeps the blocks an edit did not touch
// without visiting them; blocks whose decorations change away from the edit
// (as the spelling check's underlines do after a pause) must still be drawn
// again, and so must blocks whose decorations an edit removes.

// Each plugin's set follows the edits; a transaction's meta for its key may
// replace it or change the mapped set.
type MarkChange = (doc: Transaction["doc"], mapped: DecorationSet) => DecorationSet;
const markPlugin = (key: PluginKey<DecorationSet>) =>
  new Plugin<DecorationSet>({
    key,
    state: {
      init: () => DecorationSet.empty,
      apply: (tr, set) => {
        const mapped = set.map(tr.mapping, tr.doc);
        return (tr.getMeta(key) as MarkChange | undefined)?.(tr.doc, mapped) ?? mapped;
      },
    },
    props: { decorations: (state) => key.getState(state) },
  });
const key = new PluginKey<DecorationSet>("testMarks");
const otherKey = new PluginKey<DecorationSet>("otherTestMarks");
const marked = Extension.create({ name: "testMarks", addProseMirrorPlugins: () => [markPlugin(key), markPlugin(otherKey)] });

let editor: Editor | null = null;
afterEach(() => editor?.destroy());

const formatted = (count: number) =>
  Array.from({ length: count }, (_, i) => ({
    type: "paragraph",
    content: Array.from({ length: 9 }, (_, j) => ({ type: "text", text: `run ${j} of ${i} `, ...(j % 2 ? { marks: [{ type: "bold" }] } : {}) })),
  }));
const oneLine = (count: number) => Array.from({ length: count }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Line ${i}.` }] }));

function mountChunked(content: unknown[], extra: Extension[] = []): Editor {
  const element = document.createElement("div");
  document.body.append(element);
  return new Editor({ element, extensions: [...editorExtensions(), ...extra], content: { type: "doc", content } as never, editorProps: { blockChunks: BLOCK_CHUNKS } });
}

/** A chunked view of 2,000 one-line blocks under both test plugins. */
function mountMarked(): Editor["view"] {
  editor = mountChunked(oneLine(2000), [marked]);
  expect(editor.view.dom.querySelector(".ProseMirror-chunk")).not.toBeNull();
  return editor.view;
}

/** Where the text of top-level block `block` starts. */
function blockStart(doc: Transaction["doc"], block: number): number {
  let pos = 0;
  for (let i = 0; i < block; i++) pos += doc.child(i).nodeSize;
  return pos + 1;
}

const drawnTexts = (view: Editor["view"]) => [...view.dom.querySelectorAll("p")].map((p) => p.textContent);
const docTexts = (view: Editor["view"]) => view.state.doc.content.content.map((node) => node.textContent);

/** Nodes per top-level group of the view, counted from the document (a block and its descendants). */
function groupWeights(view: Editor["view"]): number[] | null {
  const tops = [...view.dom.childNodes] as HTMLElement[];
  if (!tops.every((top) => top.classList.contains("ProseMirror-chunk"))) return null;
  let block = 0;
  return tops.map((chunk) =>
    [...chunk.childNodes].reduce((sum) => {
      let nodes = 1;
      view.state.doc.child(block++).descendants(() => void nodes++);
      return sum + nodes;
    }, 0),
  );
}

/** Adds `runs` text nodes (bold and plain by turns) to the ends of the first `blocks` blocks. */
function boldEnds(tr: Transaction, blocks: number, runs = 1): Transaction {
  const { schema } = tr.doc.type;
  let pos = 0;
  for (let i = 0; i < blocks; i++) {
    const added = Array.from({ length: runs }, (_, j) => schema.text(` x${j}`, j % 2 ? [] : [schema.marks.bold!.create()]));
    tr.insert(pos + tr.doc.child(i).nodeSize - 1, added);
    pos += tr.doc.child(i).nodeSize;
  }
  return tr;
}

describe("grouping blocks by nodes", () => {
  it("groups formatted blocks in fewer per group than one-line ones, and only past the document size that needs it", () => {
    editor = mountChunked(formatted(400));
    const weights = groupWeights(editor.view)!;
    expect(weights).not.toBeNull();
    // 400 paragraphs of ten nodes: about 512 nodes, so about 51 paragraphs, a group.
    expect(weights.length).toBeGreaterThanOrEqual(7);
    expect(Math.max(...weights)).toBeLessThanOrEqual(2 * BLOCK_CHUNKS.size);
    expect(editor.view.dom.querySelector(".ProseMirror-chunk")!.childNodes.length).toBeLessThan(100);
    editor.destroy();

    // 900 one-line paragraphs are 1,800 nodes: still one ungrouped list.
    editor = mountChunked(oneLine(900));
    expect(groupWeights(editor.view)).toBeNull();
    // Typing that makes the blocks heavier takes the document past the limit.
    editor.view.dispatch(boldEnds(editor.view.state.tr, 300));
    expect(groupWeights(editor.view)).not.toBeNull();
  });

  it("holds a bounded number of light blocks in a group, also after blocks are put into one", () => {
    editor = mountChunked(oneLine(3000));
    const groupSizes = () => [...editor!.view.dom.querySelectorAll(".ProseMirror-chunk")].map((chunk) => chunk.childNodes.length);
    // 3,000 paragraphs of two nodes fit in 12 groups by nodes; by blocks they take at least 24.
    expect(groupSizes().length).toBeGreaterThanOrEqual(3000 / BLOCK_CHUNKS.blocks);
    expect(Math.max(...groupSizes())).toBeLessThanOrEqual(BLOCK_CHUNKS.blocks);
    editor.commands.insertContentAt(editor.view.state.doc.child(0).nodeSize, oneLine(400));
    expect(Math.max(...groupSizes())).toBeLessThanOrEqual(2 * BLOCK_CHUNKS.blocks);
    expect(drawnTexts(editor.view)).toEqual(docTexts(editor.view));
  });

  it("splits a group an edit makes too heavy, and keeps a block heavier than a group whole", () => {
    editor = mountChunked(oneLine(3000));
    const view = editor.view;
    const first = view.dom.querySelector(".ProseMirror-chunk")!;
    const before = groupWeights(view)!.length;
    // The first group's blocks made six times heavier in one edit.
    view.dispatch(boldEnds(view.state.tr, first.childNodes.length, 10));
    const weights = groupWeights(view)!;
    expect(weights.length).toBeGreaterThan(before);
    expect(Math.max(...weights)).toBeLessThanOrEqual(2 * BLOCK_CHUNKS.size + 20);
    expect(drawnTexts(view)).toEqual(docTexts(view));

    // A table of 2,000 cells between the blocks: a group of its own, drawn whole.
    const cell = (text: string) => ({ type: "tableCell", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });
    const table = { type: "table", content: Array.from({ length: 500 }, (_, r) => ({ type: "tableRow", content: Array.from({ length: 4 }, (_, c) => cell(`${r}:${c}`)) })) };
    editor.commands.insertContentAt(view.state.doc.child(0).nodeSize, table);
    expect(view.dom.querySelectorAll("td").length).toBe(2000);
    expect(groupWeights(view)).not.toBeNull();
  });
});

describe("a chunked document's view", () => {
  it("draws decorations that change away from an edit, and drops those it removes", () => {
    const view = mountMarked();
    const start = (block: number) => blockStart(view.state.doc, block);
    const mark = (blocks: number[]) =>
      view.dispatch(view.state.tr.setMeta(key, (doc: typeof view.state.doc) => DecorationSet.create(doc, blocks.map((b) => Decoration.inline(start(b), start(b) + 4, { class: "test-mark" })))));
    const markedBlocks = () => [...view.dom.querySelectorAll(".test-mark")].map((span) => span.closest("p")!.textContent);

    mark([100, 1500]);
    expect(markedBlocks()).toEqual(["Line 100.", "Line 1500."]);
    // An edit elsewhere maps them along.
    view.dispatch(view.state.tr.insertText("typed ", start(800)));
    expect(markedBlocks()).toEqual(["Line 100.", "Line 1500."]);
    // Decorations alone change, far from the last edit: one gone, one moved, one new.
    mark([1500, 1800]);
    expect(markedBlocks()).toEqual(["Line 1500.", "Line 1800."]);
    // An edit that deletes blocks before a decorated one, and one that deletes the decorated text.
    view.dispatch(view.state.tr.delete(start(10), start(20)));
    expect(markedBlocks()).toEqual(["Line 1500.", "Line 1800."]);
    view.dispatch(view.state.tr.delete(start(1490), start(1490) + 4));
    expect(markedBlocks()).toEqual(["Line 1800."]);
    expect(drawnTexts(view)).toEqual(docTexts(view));
  });

  it("draws the decorations an edit of another block restyles in place, before it and after it", () => {
    const view = mountMarked();
    const style = (blocks: number[], cls: string): MarkChange => (doc) =>
      DecorationSet.create(doc, blocks.map((b) => Decoration.inline(blockStart(doc, b), blockStart(doc, b) + 4, { class: `test-mark ${cls}` })));
    const drawn = () => [...view.dom.querySelectorAll(".test-mark")].map((span) => `${span.closest("p")!.textContent}:${span.className}`);
    // The typed block, and the blocks whose decorations keep their places but take a new class in the same transaction.
    const cases: [number, number[]][] = [
      [800, [100, 1500]],
      [50, [100, 1500]],
      [1900, [100, 1500]],
    ];
    for (const [typed, blocks] of cases) {
      view.dispatch(view.state.tr.setMeta(key, style(blocks, "first")));
      view.dispatch(view.state.tr.insertText("x", blockStart(view.state.doc, typed) + 2).setMeta(key, style(blocks, "second")));
      expect(drawn(), `typed into ${typed}`).toEqual(blocks.map((b) => `${view.state.doc.child(b).textContent}:test-mark second`));
    }
    expect(drawnTexts(view)).toEqual(docTexts(view));
  });

  it("keeps node decorations on top-level blocks right through typing, changes of far blocks' ones and a split", () => {
    const view = mountMarked();
    type Doc = Transaction["doc"];
    const node = (doc: Doc, block: number, cls: string) => {
      const pos = blockStart(doc, block) - 1;
      return Decoration.node(pos, pos + doc.child(block).nodeSize, { class: cls, "data-n": String(block) }, { shown: `${block}:${cls}` });
    };
    const every = (cls: (block: number) => string): MarkChange => (doc) => DecorationSet.create(doc, Array.from({ length: doc.childCount }, (_, b) => node(doc, b, cls(b))));
    const drawn = () => [...view.dom.querySelectorAll("p")].map((p) => `${p.getAttribute("data-n") ?? "-"}:${p.className}${p.hasAttribute("data-other") ? "+other" : ""}`);
    // What the plugins' sets put on each block.
    const wanted = () => {
      const on = (set: DecorationSet, pos: number, size: number) => set.find(pos, pos + size).filter((d) => d.from === pos && d.to === pos + size);
      const found: string[] = [];
      view.state.doc.forEach((child, pos) => {
        const ours = on(key.getState(view.state)!, pos, child.nodeSize);
        found.push(`${ours.length ? (ours[0]!.spec as { shown: string }).shown : "-:"}${on(otherKey.getState(view.state)!, pos, child.nodeSize).length ? "+other" : ""}`);
      });
      return found;
    };
    const type = (block: number, edit?: MarkChange, otherEdit?: MarkChange) => {
      const tr = view.state.tr.insertText("x", blockStart(view.state.doc, block));
      if (edit) tr.setMeta(key, edit);
      if (otherEdit) tr.setMeta(otherKey, otherEdit);
      view.dispatch(tr);
    };
    view.dispatch(view.state.tr.setMeta(key, every(() => "a")));
    expect(drawn()).toEqual(wanted());
    expect(drawn()[3]).toBe("3:a");
    const kept = view.dom.querySelectorAll("p")[3];
    const cases: [string, () => void][] = [
      ["typing, the set mapped", () => type(1500)],
      ["typing while a far block's decoration changes", () => type(1500, every((b) => (b === 3 ? "b" : "a")))],
      ["typing while one after the edit changes", () => type(10, every((b) => (b === 1800 ? "c" : b === 3 ? "b" : "a")))],
      ["typing while a block loses its decoration", () => type(900, (doc, set) => set.remove(set.find(blockStart(doc, 1200) - 1, blockStart(doc, 1200))))],
      ["typing while another plugin adds one", () => type(900, undefined, (doc) => DecorationSet.create(doc, [Decoration.node(blockStart(doc, 600) - 1, blockStart(doc, 601) - 1, { "data-other": "" })]))],
      ["typing while that plugin's set goes", () => type(900, undefined, () => DecorationSet.empty)],
      // A set that comes and goes with a decoration on the typed block alone leaves the others as they are.
      ["typing while another plugin decorates the typed block only", () => type(900, undefined, (doc) => DecorationSet.create(doc, [Decoration.node(blockStart(doc, 900) - 1, blockStart(doc, 901) - 1, { "data-other": "" })]))],
      ["typing in that block while its decoration goes", () => type(900, undefined, () => DecorationSet.empty)],
      ["a split block", () => view.dispatch(view.state.tr.split(blockStart(view.state.doc, 1000) + 2))],
      ["the decorations removed", () => view.dispatch(view.state.tr.setMeta(key, () => DecorationSet.empty).setMeta(otherKey, () => DecorationSet.empty))],
    ];
    for (const [name, step] of cases) {
      step();
      expect(drawn(), name).toEqual(wanted());
    }
    expect(view.dom.querySelectorAll("p")[3]).toBe(kept);
    expect(drawnTexts(view)).toEqual(docTexts(view));
  });

  it("redraws a block whose decorations alone change in an edit of another block, and only those", () => {
    const view = mountMarked();
    const inline = (doc: Transaction["doc"], block: number, from: number, to: number, className: string) => Decoration.inline(blockStart(doc, block) + from, blockStart(doc, block) + to, { class: className });
    // Decorations of both plugins, in blocks on both sides of the typing and one with both.
    const initial = [100, 500, 1500].map((b) => inline(view.state.doc, b, 0, 4, "test-mark"));
    view.dispatch(
      view.state.tr
        .setMeta(key, (doc: Transaction["doc"]) => DecorationSet.create(doc, initial))
        .setMeta(otherKey, (doc: Transaction["doc"]) => DecorationSet.create(doc, [inline(doc, 500, 5, 7, "other-mark"), inline(doc, 1700, 0, 4, "other-mark")])),
    );
    const marks = () => [...view.dom.querySelectorAll(".test-mark, .other-mark")].map((span) => `${span.className} ${span.textContent} in ${span.closest("p")!.textContent}`);
    expect(marks()).toEqual(["test-mark Line in Line 100.", "test-mark Line in Line 500.", "other-mark 50 in Line 500.", "test-mark Line in Line 1500.", "other-mark Line in Line 1700."]);

    // Typing in one block while the same transaction changes the (mapped) set of another.
    const cases: { change: string; typed: number; plugin: PluginKey<DecorationSet>; edit: MarkChange; block: string; shows: string[] }[] = [
      { change: "one added to an undecorated block after", typed: 800, plugin: key, edit: (doc, set) => set.add(doc, [inline(doc, 1200, 0, 4, "test-mark")]), block: "Line 1200.", shows: ["test-mark Line in Line 1200."] },
      { change: "one added to an undecorated block before", typed: 800, plugin: otherKey, edit: (doc, set) => set.add(doc, [inline(doc, 300, 0, 4, "other-mark")]), block: "Line 300.", shows: ["other-mark Line in Line 300."] },
      { change: "a second one in a block the plugin decorates", typed: 800, plugin: key, edit: (doc, set) => set.add(doc, [inline(doc, 1500, 5, 9, "test-mark")]), block: "Line 1500.", shows: ["test-mark Line in Line 1500.", "test-mark 1500 in Line 1500."] },
      { change: "one added by the other plugin to a block this one decorates", typed: 1000, plugin: otherKey, edit: (doc, set) => set.add(doc, [inline(doc, 100, 5, 8, "other-mark")]), block: "Line 100.", shows: ["test-mark Line in Line 100.", "other-mark 100 in Line 100."] },
      { change: "one removed from a block after", typed: 800, plugin: otherKey, edit: (doc, set) => set.remove(set.find(blockStart(doc, 1700), blockStart(doc, 1700) + 4)), block: "Line 1700.", shows: [] },
      { change: "one of two plugins' removed from a block before", typed: 1000, plugin: key, edit: (doc, set) => set.remove(set.find(blockStart(doc, 500), blockStart(doc, 500) + 4)), block: "Line 500.", shows: ["other-mark 50 in Line 500."] },
    ];
    for (const { change, typed, plugin, edit, block, shows } of cases) {
      const before = marks();
      const tr = view.state.tr;
      tr.insertText("x", blockStart(tr.doc, typed)).setMeta(plugin, edit);
      view.dispatch(tr);
      // Everything else as it was; the changed block as the decorations say.
      const others = before.filter((mark) => !mark.endsWith(` in ${block}`));
      const now = marks();
      expect(now.filter((mark) => !mark.endsWith(` in ${block}`)), change).toEqual(others);
      expect(now.filter((mark) => mark.endsWith(` in ${block}`)), change).toEqual(shows);
    }
    expect(drawnTexts(view)).toEqual(docTexts(view));
  });
});
