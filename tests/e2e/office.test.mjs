// A Word file written by LibreOffice opens in the real window (the page's own
// XML parser, not the tests' one), is edited and goes back out as Word.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { strFromU8, unzipSync } from "fflate";
import { soffice } from "../office/convert.mjs";
import { noisePng } from "../office/pictures.mjs";
import { focusEditor, picturesWanted, resultsDir, screenshot, startApp, startDisplay, xdotool } from "./app.mjs";

const run = promisify(execFile);
let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const clickText = (page, selector, text) =>
  page.evaluate(([s, t]) => [...document.querySelectorAll(s)].find((e) => e.textContent.trim().startsWith(t)).click(), [selector, text]);

test("open a Word file, edit it and export it back to Word", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-office-"));
  writeFileSync(join(home, "Plan.txt"), "Quarterly plan\n\nWe ship in April.\n");
  await soffice({ work: home, args: ["--convert-to", "docx", "--outdir", home], files: [join(home, "Plan.txt")], timeout: 120000 });
  const exported = join(home, "Plan edited.docx");
  const script = join(home, "dialogs.json");
  writeFileSync(script, JSON.stringify([{ path: join(home, "Plan.docx") }, { path: exported }]));

  const app = await startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_DIALOG_SCRIPT: script } });
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    await clickText(page, ".welcome button", "Open document");
    await page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("We ship in April."), null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => document.querySelector(".save-status").textContent), "Unsaved changes");

    await focusEditor(display.display, page);
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+End");
    await xdotool(display.display, "type", "--delay", "15", " Or May.");
    await page.waitForFunction(() => document.querySelector(".doc-editor").textContent.includes("April. Or May."));

    await clickText(page, "button.tool-button", "Export");
    await clickText(page, '[role="menu"][aria-label="Export"] [role="menuitem"], [role="menu"][aria-label="Export"] button', "Word (.docx)");
    for (let i = 0; i < 100 && !existsSync(exported); i++) await new Promise((done) => setTimeout(done, 100));
    await screenshot(display.display, "office-exported.png");

    const document = strFromU8(unzipSync(new Uint8Array(readFileSync(exported)))["word/document.xml"]);
    assert.match(document, /Quarterly plan/);
    assert.match(document, /We ship in April\. Or May\./);
  } finally {
    await app.stop();
  }
});

// Files other programs made: pandoc's Word file puts a hyperlink on code-styled
// text, and a fence under a nested list item once vanished only when the
// window's editor was there.
const SOURCE = "Use [`readFile`](https://example.org/readFile), then press <kbd>Ctrl</kbd>+<kbd>S</kbd>.\n\n1. Step:\n   * sub\n\n   ```\n   npm test\n   ```\n";

for (const [label, name] of [["a pandoc Word file with a link on code", "Readme.docx"], ["Markdown with code under a nested list item", "Readme.md"]]) {
  test(`open ${label} with its link and its code`, async () => {
    const home = mkdtempSync(join(tmpdir(), "korvel-office-"));
    writeFileSync(join(home, "Readme.md"), SOURCE);
    if (name.endsWith(".docx")) await run("pandoc", ["-f", "commonmark", "-o", join(home, name), join(home, "Readme.md")], { timeout: 120000 });
    const script = join(home, "dialogs.json");
    writeFileSync(script, JSON.stringify([{ path: join(home, name) }]));
    const app = await startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_DIALOG_SCRIPT: script } });
    try {
      const { page } = app;
      await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
      await clickText(page, ".welcome button", "Open document");
      await page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("npm test"), null, { timeout: 15000 });
      if (picturesWanted) await page.screenshot({ path: join(resultsDir, `office-${name}.png`) });
      const seen = await page.evaluate(() => ({
        link: [...document.querySelectorAll(".doc-editor a")].map((a) => [a.getAttribute("href"), a.textContent]),
        code: [...document.querySelectorAll(".doc-editor code")].map((c) => c.textContent),
      }));
      assert.deepEqual(seen.link, [["https://example.org/readFile", "readFile"]]);
      assert.ok(seen.code.includes("readFile"));
      assert.ok(seen.code.some((text) => text.includes("npm test")));
    } finally {
      await app.stop();
    }
  });
}

// Slide decks with pictures, one from pandoc and the same saved again by
// LibreOffice: the slides open with their pictures, and the export carries every
// picture over byte for byte, without deflating it again.
const mediaOf = (bytes) =>
  Object.fromEntries(Object.entries(unzipSync(new Uint8Array(bytes))).filter(([name]) => /\/media\//.test(name)).map(([name, data]) => [name, Buffer.from(data).toString("base64")]));

/** The compression method of each entry, from the zip's local headers in order. */
function entryMethods(zip) {
  const methods = {};
  for (let at = 0; zip.readUInt32LE(at) === 0x04034b50; ) {
    const nameLength = zip.readUInt16LE(at + 26);
    methods[zip.subarray(at + 30, at + 30 + nameLength).toString("utf8")] = zip.readUInt16LE(at + 8);
    at += 30 + nameLength + zip.readUInt16LE(at + 28) + zip.readUInt32LE(at + 18);
  }
  return methods;
}

for (const made of ["pandoc", "LibreOffice"]) {
  test(`open a slide deck with pictures made by ${made} and export it with its pictures as they were`, async () => {
    const home = mkdtempSync(join(tmpdir(), "korvel-office-"));
    const slides = [1, 2].map((i) => {
      writeFileSync(join(home, `picture${i}.png`), noisePng(240, 180, i));
      return `# Slide ${i}\n\nText of slide ${i}.\n\n![Picture ${i}](picture${i}.png)\n`;
    });
    writeFileSync(join(home, "Deck.md"), slides.join("\n"));
    await run("pandoc", ["Deck.md", "-o", made === "pandoc" ? "Deck.pptx" : "Pandoc.pptx"], { cwd: home, timeout: 120000 });
    if (made === "LibreOffice") {
      await soffice({ work: home, args: ["--convert-to", "pptx:Impress MS PowerPoint 2007 XML", "--outdir", join(home, "lo")], files: [join(home, "Pandoc.pptx")], timeout: 180000 });
      writeFileSync(join(home, "Deck.pptx"), readFileSync(join(home, "lo", "Pandoc.pptx")));
    }
    const original = readFileSync(join(home, "Deck.pptx"));
    const exported = join(home, "Deck edited.pptx");
    const script = join(home, "dialogs.json");
    writeFileSync(script, JSON.stringify([{ path: join(home, "Deck.pptx") }, { path: exported }]));
    const app = await startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_DIALOG_SCRIPT: script } });
    try {
      const { page } = app;
      await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
      const opening = Date.now();
      await clickText(page, ".welcome button", "Open document");
      await page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Text of slide 2.") && document.querySelectorAll(".doc-editor .image-view img").length === 2, null, { timeout: 30000 });
      const opened = Date.now() - opening;
      if (picturesWanted) await page.screenshot({ path: join(resultsDir, `office-deck-${made}.png`) });
      const exporting = Date.now();
      await clickText(page, "button.tool-button", "Export");
      await clickText(page, '[role="menu"][aria-label="Export"] [role="menuitem"], [role="menu"][aria-label="Export"] button', "PowerPoint (.pptx)");
      for (let i = 0; i < 300 && !existsSync(exported); i++) await new Promise((done) => setTimeout(done, 100));
      // Reported, not checked: a window test holds no timing.
      console.log(`${made} deck of ${original.length} bytes: open ${opened} ms, export ${Date.now() - exporting} ms (from the click)`);
      const written = readFileSync(exported);
      const media = mediaOf(original);
      assert.equal(Object.keys(media).length, 2);
      assert.deepEqual(mediaOf(written), media);
      const methods = entryMethods(written);
      for (const name of Object.keys(media)) assert.equal(methods[name], 0, `${name} is stored`);
      assert.ok(Object.entries(methods).some(([name, method]) => name.endsWith(".xml") && method === 8));
    } finally {
      await app.stop();
    }
  });
}
