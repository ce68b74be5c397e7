import { describe, expect, it } from "vitest";
import { EditorState } from "@tiptap/pm/state";
import { LineNumbers, isTyping, blockAt, blockOutline, blockRange, documentBlocks, lineNumbersKey, lineNumbersPreference, setLineNumbersVisible } from "./blockNumbers";
import { bulletList, doc, heading, makeEditor, paragraph, text } from "../editor/testDocs";

const table = (rows: number, cols: number) => ({
  type: "table",
  content: Array.from({ length: rows }, () => ({
    type: "tableRow",
    content: Array.from({ length: cols }, () => ({ type: "tableCell", content: [paragraph(text("c"))] })),
  })),
});

describe("block numbers", () => {
  it("numbers list items, nested quotes, tables and empty paragraphs once each", () => {
    const editor = makeEditor(
      doc(
        heading(2, text("Title")),
        bulletList([paragraph(text("one"))], [paragraph(text("two"))], [{ type: "blockquote", content: [paragraph(text("quoted"))] }]),
        table(3, 3),
        paragraph(),
        paragraph(text("after")),
      ),
    );
    const blocks = documentBlocks(editor.state.doc);
    expect(blocks.map((b) => [b.n, b.kind, b.depth, b.empty])).toEqual([
      [1, "heading", 0, false],
      [2, "listItem", 1, false],
      [3, "listItem", 1, false],
      [4, "quote", 2, false],
      [5, "table", 0, false],
      [6, "paragraph", 0, true],
      [7, "paragraph", 0, false],
    ]);
    expect(blocks[0]!.level).toBe(2);
    expect(editor.state.doc.textBetween(blocks[6]!.from, blocks[6]!.to)).toBe("after");
    expect(blockOutline(editor.state.doc)[0]).toEqual({ n: 1, kind: "heading", depth: 0, level: 2, empty: false, chars: 5, preview: "Title" });
  });

  it("answers nothing for numbers outside the document and null for a reversed range", () => {
    const blocks = documentBlocks(makeEditor(doc(paragraph(text("a")), paragraph(text("b")))).state.doc);
    expect([blockAt(blocks, 0), blockAt(blocks, 3), blockAt(blocks, 1.5)]).toEqual([undefined, undefined, undefined]);
    expect(blockRange(blocks, 2, 1)).toBeNull();
    expect(blockRange(blocks, 1, 2)).toEqual({ from: 1, to: 5 });
  });

  it("cuts long previews at 60 characters", () => {
    const long = "word ".repeat(20);
    expect(blockOutline(makeEditor(doc(paragraph(text(long)))).state.doc)[0]!.preview).toBe(`${long.trim().slice(0, 60)}…`);
  });

  it("shows numbers as decorations, dispatching only when the state changes", () => {
    const editor = makeEditor(doc(paragraph(text("a")), paragraph(text("b"))), { slots: { lineNumbers: [LineNumbers] } });
    let dispatched = 0;
    editor.on("transaction", () => dispatched++);
    setLineNumbersVisible(editor, true);
    setLineNumbersVisible(editor, true);
    expect(dispatched).toBe(1);
    expect(editor.view.dom.classList.contains("doc-numbered")).toBe(true);
    expect([...editor.view.dom.querySelectorAll(".doc-line")].map((el) => el.getAttribute("data-line"))).toEqual(["1", "2"]);
    editor.commands.insertContentAt(editor.state.doc.content.size, { type: "paragraph", content: [{ type: "text", text: "c" }] });
    expect(editor.view.dom.querySelectorAll(".doc-line")).toHaveLength(3);
    setLineNumbersVisible(editor, false);
    expect(lineNumbersKey.getState(editor.state)!.visible).toBe(false);
    expect(editor.view.dom.querySelectorAll(".doc-line")).toHaveLength(0);
  });

  it.each([true, false])("a new state for the view starts with the numbers it shows (%s), and a state put back shows its own", (on) => {
    const editor = makeEditor(doc(paragraph(text("a"))), { slots: { lineNumbers: [LineNumbers] } });
    const numbers = () => [...editor.view.dom.querySelectorAll(".doc-line")].map((el) => el.getAttribute("data-line"));
    const install = (...texts: string[]) => {
      const next = editor.schema.nodeFromJSON(doc(...texts.map((t) => paragraph(text(t)))));
      editor.view.updateState(EditorState.create({ schema: editor.schema, doc: next, plugins: editor.state.plugins }));
    };
    setLineNumbersVisible(editor, on);
    const previous = editor.state;
    install("b", "c");
    expect(numbers()).toEqual(on ? ["1", "2"] : []);
    setLineNumbersVisible(editor, !on);
    editor.view.updateState(previous);
    expect(numbers()).toEqual(on ? ["1"] : []);
    install("d", "e", "f");
    expect(numbers()).toEqual(on ? ["1", "2", "3"] : []);
    expect(editor.view.dom.classList.contains("doc-numbered")).toBe(on);
  });

  it.each([
    ["flat paragraphs", doc(...["a", "b", "c", "d"].map((t) => paragraph(text(t))))],
    ["lists", doc(bulletList([paragraph(text("a"))], [paragraph(text("b")), bulletList([paragraph(text("c"))])]), paragraph(text("d")))],
    ["blockquotes", doc({ type: "blockquote", content: [paragraph(text("a")), { type: "blockquote", content: [paragraph(text("b"))] }] }, paragraph(text("c")))],
    ["tables", doc(paragraph(text("a")), table(2, 2), paragraph(text("b")))],
  ])("draws one number on each block of %s, where documentBlocks puts it", (_name, content) => {
    const editor = makeEditor(content, { slots: { lineNumbers: [LineNumbers] } });
    setLineNumbersVisible(editor, true);
    const { doc: root } = editor.state;
    const blocks = documentBlocks(root);
    const drawn = [...editor.view.dom.querySelectorAll(".doc-line")].map((el) => [el.getAttribute("data-line"), el.textContent]);
    expect(drawn).toEqual(blocks.map((b) => [String(b.n), root.textBetween(b.from, b.to)]));
    const set = lineNumbersKey.getState(editor.state)!.decorations;
    expect(set.find().map((d) => [d.from, d.to]).sort((x, y) => x[0]! - y[0]!)).toEqual(blocks.map((b) => [b.pos, b.pos + root.nodeAt(b.pos)!.nodeSize]));
  });

  it("keeps each block's number on its block while typing at its start, middle and end, and after Enter", () => {
    const editor = makeEditor(doc(paragraph(text("ab")), bulletList([paragraph(text("cd"))]), paragraph(text("ef"))), { slots: { lineNumbers: [LineNumbers] } });
    setLineNumbersVisible(editor, true);
    const numbers = () => [...editor.view.dom.querySelectorAll(".doc-line")].map((el) => `${el.getAttribute("data-line")}:${el.textContent}`);
    for (const pos of [15, 9, 7, 3, 1]) editor.view.dispatch(editor.state.tr.insertText("x", pos));
    expect(numbers()).toEqual(["1:xabx", "2:xcdx", "3:efx"]);
    editor.view.dispatch(editor.state.tr.delete(1, 2));
    editor.view.dispatch(editor.state.tr.split(2));
    expect(numbers()).toEqual(["1:a", "2:bx", "3:xcdx", "4:efx"]);
  });

  it("tells typing inside one text block from every other change", () => {
    const editor = makeEditor(doc(paragraph(text("one")), paragraph(text("two"))));
    const { state } = editor;
    const { schema } = state;
    const cases: [string, ReturnType<typeof state.tr.insertText>, boolean][] = [
      ["a typed character", state.tr.insertText("x", 2), true],
      ["a deleted character", state.tr.delete(2, 3), true],
      ["an inline image", state.tr.insert(2, schema.nodes.image!.create({ src: "x" })), true],
      ["no step", state.tr, false],
      ["a split block", state.tr.split(2), false],
      ["a deletion across two blocks", state.tr.delete(2, 7), false],
      ["a new mark", state.tr.addMark(1, 3, schema.marks.bold!.create()), false],
      ["a new block", state.tr.insert(0, schema.nodes.paragraph!.create()), false],
    ];
    expect(cases.map(([name, tr]) => [name, isTyping([tr])])).toEqual(cases.map(([name, , typing]) => [name, typing]));
  });

  it("reads the stored preference strictly and reports storage that refuses", () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    } as unknown as Storage;
    for (const [raw, on] of [['{"v":1,"on":true}', true], ['{"v":2,"on":true}', false], ['{"v":1,"on":"yes"}', false], ["not json", false]] as const) {
      store.set("korvel.lineNumbers", raw);
      expect(lineNumbersPreference.enabled(storage)).toBe(on);
    }
    expect(lineNumbersPreference.setEnabled(false, storage)).toBe(true);
    expect(store.has("korvel.lineNumbers")).toBe(false);
    const refusing = { ...storage, setItem: () => { throw new Error("full"); } } as unknown as Storage;
    expect(lineNumbersPreference.setEnabled(true, refusing)).toBe(false);
    expect(lineNumbersPreference.setEnabled(true, null)).toBe(false);
  });
});
