// Typing in Chromium: the editor inserts typed characters itself, with the
// marks of the caret's place, at a caret the mouse has just put down, and the
// DOM shows what the document holds.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

/** Puts `content`, the document's blocks as JSON, into the page's editor. */
function setBlocks(page, content) {
  return page.evaluate((content) => document.querySelector(".ProseMirror").editor.commands.setContent({ type: "doc", content }), content);
}

/** The document's text blocks as runs of text with their mark names, and whether each block's DOM shows its text. */
function blocks() {
  const { editor } = document.querySelector(".ProseMirror");
  const out = [];
  editor.state.doc.forEach((block, offset) => {
    const runs = [];
    block.forEach((run) => runs.push([run.text, run.marks.map((mark) => mark.type.name).join(",")]));
    out.push({ runs, shown: editor.view.nodeDOM(offset).textContent === block.textContent });
  });
  return out;
}

test("typed characters go in at the caret with its marks, also straight after a click", async () => {
  const { page, errors } = await harness.newPage();
  await setBlocks(page, [
    {
      type: "paragraph",
      content: [
        { type: "text", text: "plain " },
        { type: "text", text: "bold", marks: [{ type: "bold" }] },
        { type: "text", text: " and " },
        { type: "text", text: "link", marks: [{ type: "link", attrs: { href: "https://example.com" } }] },
      ],
    },
    { type: "paragraph", content: [{ type: "text", text: "second block" }] },
  ]);
  await page.evaluate(() => {
    window.handledKeys = 0;
    window.addEventListener("keypress", (event) => (window.handledKeys += event.defaultPrevented ? 1 : 0));
  });

  // A click inside the bold word, typed into at once.
  const box = await page.evaluate(() => {
    const text = document.querySelector(".ProseMirror strong").firstChild;
    const range = document.createRange();
    range.setStart(text, 2);
    range.setEnd(text, 2);
    const rect = range.getBoundingClientRect();
    return { x: rect.left, y: rect.top + rect.height / 2 };
  });
  await page.mouse.click(box.x, box.y);
  await page.keyboard.type("Xy");

  // At the end of the link the typed text extends it (links are inclusive
  // while typed links are found); then a click into the second block.
  await page.evaluate(() => {
    const { editor } = document.querySelector(".ProseMirror");
    editor.commands.setTextSelection(editor.state.doc.firstChild.nodeSize - 1);
  });
  await page.keyboard.type("!");
  const second = await page.evaluate(() => {
    const rect = document.querySelectorAll(".ProseMirror p")[1].getBoundingClientRect();
    return { x: rect.right - 2, y: rect.top + rect.height / 2 };
  });
  await page.mouse.click(second.x, second.y);
  await page.keyboard.type(" typed");

  assert.deepEqual(await page.evaluate(blocks), [
    {
      runs: [["plain ", ""], ["boXyld", "bold"], [" and ", ""], ["link!", "link"]],
      shown: true,
    },
    { runs: [["second block typed", ""]], shown: true },
  ]);
  await page.waitForTimeout(300);
  await shot(page, "typing.png");
  // Every key went through the editor's own insertion, none through the browser's.
  assert.equal(await page.evaluate(() => window.handledKeys), 9);
  assert.deepEqual(errors, []);
});

test("a typed character leaves the page's caret after it without the editor setting the selection, except at a text's start", async () => {
  const { page, errors } = await harness.newPage();
  await setBlocks(page, [
    { type: "paragraph", content: [{ type: "text", text: "abcdef" }] },
    { type: "paragraph", content: [{ type: "text", text: "xyz" }] },
  ]);
  await page.evaluate(() => {
    const { editor } = document.querySelector(".ProseMirror");
    editor.chain().focus().setTextSelection(4).run();
    // Every selection the page is given from here on, counted.
    window.selectionWrites = 0;
    for (const name of ["collapse", "setBaseAndExtent", "addRange", "extend"]) {
      const original = Selection.prototype[name];
      Selection.prototype[name] = function (...args) {
        window.selectionWrites++;
        return original.apply(this, args);
      };
    }
  });
  /** The page's caret as a document position (null unless collapsed in the editor), the editor's, and the writes so far. */
  const caret = () =>
    page.evaluate(() => {
      const { editor } = document.querySelector(".ProseMirror");
      const selection = getSelection();
      const shown = selection.isCollapsed && editor.view.dom.contains(selection.focusNode) ? editor.view.posAtDOM(selection.focusNode, selection.focusOffset) : null;
      return { shown, held: editor.state.selection.head, writes: window.selectionWrites, text: editor.state.doc.textBetween(0, editor.state.doc.content.size, "|") };
    });

  // In the middle of a text and at its end the caret moves on with the text.
  await page.keyboard.type("XY");
  assert.deepEqual(await caret(), { shown: 6, held: 6, writes: 0, text: "abcXYdef|xyz" });
  await page.evaluate(() => document.querySelector(".ProseMirror").editor.commands.setTextSelection(9));
  const before = (await caret()).writes;
  await page.keyboard.type("gg");
  assert.deepEqual(await caret(), { shown: 11, held: 11, writes: before, text: "abcXYdefgg|xyz" });
  // At the start of a text the first character needs the caret set; the next does not.
  await page.evaluate(() => document.querySelector(".ProseMirror").editor.commands.setTextSelection(13));
  const start = (await caret()).writes;
  await page.keyboard.type("Q");
  assert.deepEqual(await caret(), { shown: 14, held: 14, writes: start + 1, text: "abcXYdefgg|Qxyz" });
  await page.keyboard.type("R");
  assert.deepEqual(await caret(), { shown: 15, held: 15, writes: start + 1, text: "abcXYdefgg|QRxyz" });
  assert.deepEqual(errors, []);
});

test("keys pressed with Alt or Meta type nothing, in the document or a field; composed text still types", async () => {
  const { page, errors } = await harness.newPage();
  await page.click(".doc-editor");
  await page.keyboard.type("Replace nothing here");
  // The word "nothing" selected, then Alt and Meta combinations pressed over it.
  await page.evaluate(() => {
    const { editor } = document.querySelector(".ProseMirror");
    editor.chain().focus().setTextSelection({ from: 9, to: 16 }).run();
  });
  for (const combo of ["Alt+f", "Alt+Shift+E", "Meta+f", "Alt+Meta+q"]) await page.keyboard.press(combo);
  assert.equal(await page.locator(".doc-editor").textContent(), "Replace nothing here");
  // Text an input method commits goes in over the selection.
  await page.keyboard.insertText("ü");
  assert.equal(await page.locator(".doc-editor").textContent(), "Replace ü here");

  await page.evaluate(() => {
    const field = document.createElement("textarea");
    field.id = "probe";
    document.body.append(field);
    field.focus();
  });
  await page.keyboard.type("ab");
  await page.keyboard.press("Alt+f");
  await page.keyboard.press("Meta+g");
  await page.keyboard.insertText("é");
  assert.equal(await page.locator("#probe").inputValue(), "abé");
  assert.deepEqual(errors, []);
});

test("Ctrl+End after a trailing table, right-to-left blocks, and the caret in a new document", async () => {
  const { page, errors } = await harness.newPage();
  // "New document" on the welcome screen leaves the caret in the editor.
  await page.waitForFunction(() => document.activeElement?.classList.contains("ProseMirror"));
  await page.evaluate(() => {
    const { editor } = document.querySelector(".ProseMirror");
    const cell = (type, text) => ({ type, content: [{ type: "paragraph", content: [{ type: "text", text }] }] });
    editor.commands.setContent({
      type: "doc",
      content: [
        { type: "paragraph", content: [{ type: "text", text: "שלום עולם." }] },
        { type: "paragraph", content: [{ type: "text", text: "Plain words." }] },
        { type: "table", content: [
          { type: "tableRow", content: [cell("tableHeader", "first"), cell("tableHeader", "second")] },
          { type: "tableRow", content: [cell("tableCell", "third"), cell("tableCell", "last")] },
        ] },
      ],
    });
    editor.commands.focus("start");
  });
  await page.keyboard.press("Control+End");
  await page.keyboard.type("!");
  const seen = await page.evaluate(() => {
    const blocks = [...document.querySelectorAll(".ProseMirror > p, .ProseMirror > .ProseMirror-chunk > p")];
    return {
      cells: [...document.querySelectorAll(".ProseMirror td, .ProseMirror th")].map((cell) => cell.textContent),
      dirs: blocks.map((p) => [p.getAttribute("dir"), getComputedStyle(p).direction]),
    };
  });
  assert.deepEqual(seen, { cells: ["first", "second", "third", "last!"], dirs: [["auto", "rtl"], ["auto", "ltr"]] });
  await shot(page, "right-to-left-and-table.png");
  assert.deepEqual(errors, []);
});

test("typing scrolls the caret into view when it is out of view, and leaves the scroll alone when it is in view", async () => {
  const { page, errors } = await harness.newPage();
  await page.evaluate(() => {
    const { editor } = document.querySelector(".ProseMirror");
    const content = Array.from({ length: 400 }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Line ${i}` }] }));
    editor.commands.setContent({ type: "doc", content });
  });
  // Per case: the block the caret is put at the end of (without scrolling),
  // where the document's scroller stands before the typing, and whether the
  // typing must move it.
  const cases = [
    { name: "caret below the view", block: 390, scrollTo: "top", moves: true },
    { name: "caret above the view", block: 5, scrollTo: "bottom", moves: true },
    { name: "caret in view", block: 200, scrollTo: "block", moves: false },
  ];
  for (const { name, block, scrollTo, moves } of cases) {
    const before = await page.evaluate(
      ([block, scrollTo]) => {
        const { editor } = document.querySelector(".ProseMirror");
        const view = editor.view;
        let scroller = view.dom.parentElement;
        while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
        let pos = 0;
        for (let i = 0; i < block; i++) pos += editor.state.doc.child(i).nodeSize;
        const end = pos + editor.state.doc.child(block).nodeSize - 1;
        if (scrollTo === "top") scroller.scrollTop = 0;
        else if (scrollTo === "bottom") scroller.scrollTop = scroller.scrollHeight;
        else view.nodeDOM(pos).scrollIntoView({ block: "center" });
        view.focus();
        editor.commands.setTextSelection(end);
        return scroller.scrollTop;
      },
      [block, scrollTo],
    );
    await page.keyboard.type("x");
    const seen = await page.evaluate(() => {
      const { editor } = document.querySelector(".ProseMirror");
      const view = editor.view;
      let scroller = view.dom.parentElement;
      while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      const caret = view.coordsAtPos(editor.state.selection.head);
      const box = scroller.getBoundingClientRect();
      return { top: scroller.scrollTop, inView: caret.top >= box.top && caret.bottom <= box.top + scroller.clientHeight };
    });
    assert.equal(seen.inView, true, `${name}: the caret is in view after typing`);
    assert.equal(seen.top !== before, moves, `${name}: the scroller ${moves ? "moved" : "stayed"} (${before} → ${seen.top})`);
  }
  assert.deepEqual(errors, []);
});
