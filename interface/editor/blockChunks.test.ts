import { Editor, Extension } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { afterEach, describe, expect, it } from "vitest";
import { BLOCK_CHUNKS } from "./blockChunks";
import { editorExtensions } from "./extensions";

// In a chunked document the view keeps the blocks an edit did not touch
// without visiting them; blocks whose decorations change away from the edit
// (as the spelling check's underlines do after a pause) must still be drawn
// again, and so must blocks whose decorations an edit removes.

const key = new PluginKey<DecorationSet>("testMarks");
const marked = Extension.create({
  name: "testMarks",
  addProseMirrorPlugins: () => [
    new Plugin<DecorationSet>({
      key,
      state: {
        init: () => DecorationSet.empty,
        apply: (tr, set) => (tr.getMeta(key) as ((doc: typeof tr.doc) => DecorationSet) | undefined)?.(tr.doc) ?? set.map(tr.mapping, tr.doc),
      },
      props: { decorations: (state) => key.getState(state) },
    }),
  ],
});

let editor: Editor | null = null;
afterEach(() => editor?.destroy());

describe("a chunked document's view", () => {
  it("draws decorations that change away from an edit, and drops those it removes", () => {
    const element = document.createElement("div");
    document.body.append(element);
    const content = Array.from({ length: 2000 }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Line ${i}.` }] }));
    editor = new Editor({ element, extensions: [...editorExtensions(), marked], content: { type: "doc", content }, editorProps: { blockChunks: BLOCK_CHUNKS } });
    const view = editor.view;
    expect(view.dom.querySelector(".ProseMirror-chunk")).not.toBeNull();
    const start = (block: number) => {
      let pos = 0;
      for (let i = 0; i < block; i++) pos += view.state.doc.child(i).nodeSize;
      return pos + 1;
    };
    const mark = (blocks: number[]) =>
      view.dispatch(view.state.tr.setMeta(key, (doc: typeof view.state.doc) => DecorationSet.create(doc, blocks.map((b) => Decoration.inline(start(b), start(b) + 4, { class: "test-mark" })))));
    const markedBlocks = () => [...view.dom.querySelectorAll(".test-mark")].map((span) => span.closest("p")!.textContent);
    const texts = () => [...view.dom.querySelectorAll("p")].map((p) => p.textContent);
    const docTexts = () => view.state.doc.content.content.map((node) => node.textContent);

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
    expect(texts()).toEqual(docTexts());
  });
});
