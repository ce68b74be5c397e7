// A long document in the window: its top-level blocks are grouped into chunks
// in the DOM. Typing, Enter, Backspace, a selection across chunks, undo, DOM
// changes made outside the editor's own rendering and DOM positions must all
// behave as they do without chunks, and the DOM must stay in step.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

const BLOCKS = 3000;

/** The DOM against the document: chunk shape, block order, texts and DOM positions. */
function inspect() {
  const dom = document.querySelector(".ProseMirror");
  const { view, state } = dom.editor;
  const tops = [...dom.childNodes];
  const chunked = tops.length > 0 && tops.every((node) => node.classList?.contains("ProseMirror-chunk"));
  const flat = chunked ? tops.flatMap((chunk) => [...chunk.childNodes]) : tops;
  const problems = [];
  const blocks = [];
  state.doc.forEach((node, offset) => blocks.push({ node, offset, dom: view.nodeDOM(offset) }));
  if (flat.length !== blocks.length) problems.push(`${flat.length} DOM blocks for ${blocks.length} blocks`);
  blocks.forEach(({ node, offset, dom: blockDOM }, i) => {
    if (flat[i] !== blockDOM) problems.push(`block ${i} is out of place`);
    else if (blockDOM.textContent !== node.textContent) problems.push(`block ${i} shows "${blockDOM.textContent}", holds "${node.textContent}"`);
    // Every boundary between blocks, both ways.
    const at = view.domAtPos(offset, 1);
    if (at.node.childNodes[at.offset] !== blockDOM) problems.push(`domAtPos(${offset}) is not before block ${i}`);
    if (view.posAtDOM(blockDOM.parentNode, [...blockDOM.parentNode.childNodes].indexOf(blockDOM), 1) !== offset) problems.push(`posAtDOM before block ${i}`);
  });
  const chunkSizes = chunked ? tops.map((chunk) => chunk.childNodes.length) : [];
  return { chunked, chunks: tops.length, largest: Math.max(0, ...chunkSizes), problems: problems.slice(0, 5), texts: blocks.map(({ node }) => node.textContent) };
}

async function state(page) {
  const seen = await page.evaluate(inspect);
  assert.deepEqual(seen.problems, []);
  return seen;
}

/** Puts the caret (or a selection) at document positions computed in the page. */
async function select(page, where) {
  await page.evaluate((where) => {
    const { editor } = document.querySelector(".ProseMirror");
    const starts = [];
    editor.state.doc.forEach((node, offset) => starts.push({ start: offset + 1, end: offset + 1 + node.content.size }));
    const point = ([block, side]) => (side === "start" ? starts[block].start : side === "end" ? starts[block].end : starts[block].start + side);
    editor.chain().focus().setTextSelection({ from: point(where.from), to: point(where.to ?? where.from) }).run();
  }, where);
  // The editor takes the focus in an animation frame; keys pressed before it would go elsewhere.
  await page.waitForFunction(() => document.querySelector(".ProseMirror").editor.view.hasFocus());
}

test("a long document is chunked and edits across chunk boundaries keep the DOM in step", async () => {
  const { page, errors } = await harness.newPage();
  await page.evaluate((count) => {
    const { editor } = document.querySelector(".ProseMirror");
    editor.commands.setContent({ type: "doc", content: Array.from({ length: count }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Line ${i}.` }] })) });
  }, BLOCKS);
  let seen = await state(page);
  assert.ok(seen.chunked, "the blocks are grouped");
  assert.ok(seen.chunks > 5 && seen.largest <= 512, `${seen.chunks} chunks, the largest of ${seen.largest}`);
  const firstChunkSize = await page.evaluate(() => document.querySelector(".ProseMirror-chunk").childNodes.length);

  // Enter at the end of a chunk's last block, then typing in the new block.
  await select(page, { from: [firstChunkSize - 1, "end"] });
  await page.keyboard.press("Enter");
  await page.keyboard.type("new");
  seen = await state(page);
  assert.equal(seen.texts[firstChunkSize], "new");
  assert.equal(seen.texts.length, BLOCKS + 1);

  // Backspace at the start of the next chunk's first block joins it to the block before, in another chunk.
  const secondChunkStart = await page.evaluate(() => document.querySelectorAll(".ProseMirror-chunk")[0].childNodes.length + document.querySelectorAll(".ProseMirror-chunk")[1].childNodes.length);
  const joined = seen.texts[secondChunkStart - 1] + seen.texts[secondChunkStart];
  await select(page, { from: [secondChunkStart, "start"] });
  await page.keyboard.press("Backspace");
  seen = await state(page);
  assert.equal(seen.texts[secondChunkStart - 1], joined);
  const beforeTyping = seen.texts;

  // A selection over several chunks, typed over, as its own undo step (the
  // history joins edits that overlap and come within half a second).
  await page.waitForTimeout(600);
  await select(page, { from: [100, 2], to: [900, 3] });
  await page.keyboard.type("X");
  seen = await state(page);
  assert.equal(seen.texts[100], `${beforeTyping[100].slice(0, 2)}X${beforeTyping[900].slice(3)}`);
  assert.equal(seen.texts.length, beforeTyping.length - 800);

  // Undo brings the blocks back.
  await page.keyboard.press("Control+z");
  seen = await state(page);
  assert.deepEqual(seen.texts, beforeTyping);

  // Changes made to the DOM by something other than the editor (as the
  // browser's own editing does) are read back: a chunk's first block removed,
  // a foreign block put into another chunk.
  const removed = await page.evaluate(() => {
    const chunks = document.querySelectorAll(".ProseMirror-chunk");
    const gone = chunks[3].firstChild;
    const text = gone.textContent;
    gone.remove();
    const foreign = document.createElement("p");
    foreign.textContent = "foreign";
    chunks[5].insertBefore(foreign, chunks[5].childNodes[4]);
    return text;
  });
  await page.waitForFunction((text) => {
    const { editor } = document.querySelector(".ProseMirror");
    let has = false;
    let foreign = false;
    editor.state.doc.forEach((node) => {
      has ||= node.textContent === text;
      foreign ||= node.textContent === "foreign";
    });
    return !has && foreign;
  }, removed);
  seen = await state(page);
  assert.equal(seen.texts.length, beforeTyping.length);

  await shot(page, "long-document.png");

  // Down to a short document, the chunks are undone.
  await page.keyboard.press("Control+a");
  await page.keyboard.press("Backspace");
  await page.keyboard.type("Short again.");
  seen = await state(page);
  assert.equal(seen.chunked, false);
  assert.deepEqual(seen.texts, ["Short again."]);
  assert.deepEqual(errors, []);
});
