import { afterEach, describe, expect, it } from "vitest";
import { Editor, type JSONContent } from "@tiptap/core";
import { Fragment, Slice } from "@tiptap/pm/model";
import { undo, redo } from "@tiptap/pm/history";
import { EditorState, TextSelection } from "@tiptap/pm/state";
import { BLOCK_CHUNKS } from "../editor/blockChunks";
import { editorExtensions } from "../editor/extensions";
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

describe("block numbers in a long document", () => {
  // Long enough for the view to group its blocks, where it keeps the blocks an
  // edit did not touch without visiting them; lists, quotes, tables and rules
  // among the paragraphs, so a number depends on the blocks inside those before it.
  const content = (): JSONContent[] =>
    Array.from({ length: 1200 }, (_, i): JSONContent => {
      if (i % 150 === 40) return bulletList([paragraph(text(`item ${i}`))], [paragraph(text(`item ${i}b`)), bulletList([paragraph(text(`inner ${i}`))])]);
      if (i % 150 === 80) return { type: "blockquote", content: [paragraph(text(`quoted ${i}`)), paragraph(text(`quoted ${i}b`))] };
      if (i % 150 === 100) return table(2, 2);
      if (i % 150 === 120) return { type: "horizontalRule" };
      return i % 150 === 0 ? heading(2, text(`Part ${i}`)) : paragraph(text(`Line ${i}.`));
    });
  let editor: Editor | null = null;
  afterEach(() => editor?.destroy());

  const mount = () => {
    const element = document.createElement("div");
    document.body.append(element);
    editor = new Editor({
      element,
      extensions: editorExtensions(undefined, null, { slots: { lineNumbers: [LineNumbers] } }),
      content: doc(...content()),
      editorProps: { blockChunks: BLOCK_CHUNKS },
    });
    setLineNumbersVisible(editor, true);
    expect(editor.view.dom.querySelector(".ProseMirror-chunk")).not.toBeNull();
    return editor;
  };
  // Every element with a number or its class, and what documentBlocks says the numbers are.
  const drawn = (e: Editor) => [...e.view.dom.querySelectorAll("[data-line], .doc-line")].map((el) => `${el.getAttribute("data-line")}${el.classList.contains("doc-line") ? "" : "?"}:${el.textContent}`);
  const wanted = (e: Editor) => documentBlocks(e.state.doc).map((b) => `${b.n}:${e.state.doc.textBetween(b.from, b.to)}`);
  /** Where the text of the paragraph reading `line` starts. */
  const at = (e: Editor, line: string) => {
    let found = -1;
    e.state.doc.descendants((node, pos) => {
      if (found < 0 && node.isTextblock && node.textContent === line) found = pos + 1;
      return found < 0;
    });
    expect(found, line).toBeGreaterThan(0);
    return found;
  };
  /** Where the block after the paragraph reading `line` starts. */
  const after = (e: Editor, line: string) => at(e, line) - 1 + e.state.doc.nodeAt(at(e, line) - 1)!.nodeSize;

  it("draws each block's number where documentBlocks puts it after every kind of edit", () => {
    const e = mount();
    const { schema } = e.state;
    const run = (tr: ReturnType<typeof e.state.tr.insertText>) => e.view.dispatch(tr);
    const para = (line: string) => schema.nodes.paragraph!.create(null, schema.text(line));
    const cases: [string, () => void][] = [
      ["typing in a paragraph", () => run(e.state.tr.insertText("x", at(e, "Line 610.") + 2))],
      ["typing in a list item", () => run(e.state.tr.insertText("x", at(e, "item 640b") + 1))],
      ["a deleted character", () => run(e.state.tr.delete(at(e, "Line 705.") + 1, at(e, "Line 705.") + 2))],
      ["a split paragraph", () => run(e.state.tr.split(at(e, "Line 500.") + 3))],
      ["Enter at a paragraph's end", () => (e.commands.setTextSelection(at(e, "Line 520.") + 9), e.commands.enter())],
      ["typing in the new paragraph", () => e.commands.insertContent("new")],
      ["typing in the paragraph before it", () => run(e.state.tr.insertText("x", at(e, "Line 520.")))],
      ["two paragraphs joined", () => run(e.state.tr.delete(at(e, "Line 310.") + 9, at(e, "Line 311.")))],
      ["a new list item", () => run(e.state.tr.split(at(e, "item 340") + 2, 2))],
      ["a list item lifted out", () => (e.commands.setTextSelection(at(e, "inner 490")), e.commands.liftListItem("listItem"))],
      ["a quote's paragraphs joined", () => run(e.state.tr.delete(at(e, "quoted 380") + 10, at(e, "quoted 380b")))],
      ["three paragraphs pasted", () => run(e.state.tr.replace(at(e, "Line 200.") + 2, at(e, "Line 200.") + 2, new Slice(Fragment.from([para("p1"), para("p2"), para("p3")]), 1, 1)))],
      ["the paste undone", () => undo(e.state, e.view.dispatch)],
      ["the paste redone", () => redo(e.state, e.view.dispatch)],
      ["a paragraph made a rule", () => run(e.state.tr.replaceWith(at(e, "Line 255.") - 1, at(e, "Line 256.") - 1, schema.nodes.horizontalRule!.create()))],
      ["a rule made a paragraph", () => run(e.state.tr.replaceWith(after(e, "Line 269."), after(e, "Line 269.") + 1, para("was a rule")))],
      ["a paragraph made a list", () => run(e.state.tr.wrap(e.state.doc.resolve(at(e, "Line 260.")).blockRange()!, [{ type: schema.nodes.bulletList! }, { type: schema.nodes.listItem! }]))],
      ["a paragraph made a heading", () => run(e.state.tr.setNodeMarkup(at(e, "Line 261.") - 1, schema.nodes.heading, { level: 3 }))],
      ["a word made bold", () => run(e.state.tr.addMark(at(e, "Line 262."), at(e, "Line 262.") + 4, schema.marks.bold!.create()))],
      ["200 blocks deleted", () => run(e.state.tr.delete(at(e, "Line 800.") - 1, at(e, "Line 1005.") - 1))],
      ["the deletion undone", () => undo(e.state, e.view.dispatch)],
      ["typing after the undo", () => run(e.state.tr.insertText("y", at(e, "Line 1100.")))],
      ["the document replaced", () => e.commands.setContent(doc(...content().reverse()))],
      ["typing in the new document", () => run(e.state.tr.insertText("z", at(e, "Line 3.")))],
      ["an equally long document put in its place", () => e.commands.setContent(doc(...content().map((block, i) => (i === 5 ? bulletList([paragraph(text("a"))], [paragraph(text("b"))]) : block))))],
    ];
    expect(drawn(e)).toEqual(wanted(e));
    for (const [name, edit] of cases) {
      const before = e.state.doc;
      edit();
      expect(e.state.doc, name).not.toBe(before);
      expect(drawn(e), name).toEqual(wanted(e));
    }
  });

  it("a typed character keeps the numbers' decorations where the set says, and the far blocks' elements", () => {
    const e = mount();
    const far = e.view.dom.querySelector('[data-line="3"]');
    e.view.dispatch(e.state.tr.setSelection(TextSelection.create(e.state.doc, at(e, "Line 910."))).insertText("ab"));
    const set = lineNumbersKey.getState(e.state)!.decorations;
    const blocks = documentBlocks(e.state.doc);
    expect(set.find().map((d) => [d.from, d.to]).sort((x, y) => x[0]! - y[0]!)).toEqual(blocks.map((b) => [b.pos, b.pos + e.state.doc.nodeAt(b.pos)!.nodeSize]));
    expect(e.view.dom.querySelector('[data-line="3"]')).toBe(far);
    expect(drawn(e)).toEqual(wanted(e));
  });
});
