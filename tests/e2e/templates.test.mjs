// Templates made in the real window: the New menu's template step, a template
// from the open document and one from a Word file on disk (answered by the
// dialog script), the blank starter, and a document drafted from the template
// the Word file gave, against the fake chat service.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { strToU8, zipSync } from "fflate";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { screenshot as capture, startDevApp, startDisplay, windowOrigin, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const screenshot = (name) => capture(display.display, name);

const W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const paragraph = (text, style) => `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ""}<w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;

/** A small Word file with two headings, as Word lays one out. */
function wordFile() {
  const styles = ["Normal", "Heading1", "Heading2"]
    .map((id) => `<w:style w:type="paragraph" w:styleId="${id}"><w:name w:val="${id === "Normal" ? "Normal" : `heading ${id.slice(-1)}`}"/></w:style>`)
    .join("");
  return zipSync({
    "[Content_Types].xml": strToU8(
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>',
    ),
    "_rels/.rels": strToU8(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`),
    "word/_rels/document.xml.rels": strToU8(`<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId2" Type="${REL}/styles" Target="styles.xml"/></Relationships>`),
    "word/styles.xml": strToU8(`<?xml version="1.0" encoding="UTF-8"?><w:styles xmlns:w="${W}">${styles}</w:styles>`),
    "word/document.xml": strToU8(
      `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${W}"><w:body>` +
        paragraph("Northwind spring launch", "Heading1") +
        paragraph("We launch in spring with three teams and a small budget for the first month.") +
        paragraph("Risks", "Heading2") +
        paragraph("Supply is tight.") +
        paragraph("Shipping may slip.") +
        "</w:body></w:document>",
    ),
  });
}

const click = (page, selector, text) =>
  page.evaluate(([s, t]) => {
    const found = [...document.querySelectorAll(s)].find((e) => e.textContent.trim().startsWith(t));
    if (!found) throw new Error(`nothing like ${t}`);
    found.click();
  }, [selector, text]);
const menuItems = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((item) => ({
    label: item.querySelector(".menu-item-label").textContent, hint: item.querySelector(".menu-item-hint")?.textContent ?? "", disabled: item.disabled,
  })));
const headingsAndText = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".doc-editor > *")].map((node) => `${/^H\d$/.test(node.tagName) ? `${node.tagName}: ` : ""}${node.textContent}`));

async function discardWhenAsked(page) {
  await page.waitForFunction(() => document.querySelector('[role="dialog"][aria-label="Save changes before opening the new template?"]'), null, { timeout: 15000 });
  await click(page, '[role="dialog"] button', "Discard changes");
}

const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });
const section = (id, body) => JSON.stringify({ protocolVersion: 1, sectionId: id, outcome: "complete", bodyMarkdown: body, questions: [], evidenceIds: [] });
const scriptSection = (fake, id, body) =>
  fake.script("POST", "/v1/chat/completions", { ...chatReply(section(id, body)), bodyContains: `This step writes the body of section ${id}.` });
const PASS_LEAD = "every section has now been drafted. Check the draft for consistency.";

async function openTemplateStep(page) {
  await click(page, "button.tool-button", "New");
  await page.waitForFunction(() => document.querySelector('[role="menu"][aria-label="New"]'));
  // The step opens with the keyboard as it does for a user: Down to it, Right into it.
  await xdotool(display.display, "key", "Down", "Right");
  await page.waitForFunction(() => document.querySelector('[role="menu"][aria-label="New template"]') && document.activeElement?.textContent === "‹ New");
}

test("New ▸ New template: blank, from this document, and from a Word file left unchanged, which drafts a document", async () => {
  const fake = await startFakeService();
  // The fake service ends with its input: closed whatever happens, so a failure cannot hold the run.
  try {
    await scriptSignedInAccount(fake);
    await makeTemplates(fake);
  } finally {
    await fake.close();
  }
});

async function makeTemplates(fake) {
  const home = mkdtempSync(join(tmpdir(), "korvel-templates-"));
  const plan = join(home, "Plan.md");
  const planText = "# Acme Corp Q3 2025 plan\n\nWe plan the quarter in three steps with the whole team.\n\n## Next steps\n\n- Hire\n- Build\n- Ship\n\n## Hiring plan for Berlin\n\nTwo people.\n";
  writeFileSync(plan, planText);
  const word = join(home, "Launch.docx");
  const wordBytes = Buffer.from(wordFile());
  writeFileSync(word, wordBytes);
  const app = await startDevApp({ display: display.display, home, fake, dialogs: [{ path: plan }, { path: word }] });
  try {
    const { page } = app;
    const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
    assert.equal(JSON.parse(signedIn).authenticated, true);
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    const origin = await windowOrigin(display.display);
    await xdotool(display.display, "windowfocus", "--sync", origin.id);

    await openTemplateStep(page);
    assert.deepEqual(await menuItems(page), [
      { label: "‹ New", hint: "", disabled: false },
      { label: "Blank template", hint: "Headings for the outline, instructions under each — then Draft document", disabled: false },
      { label: "Template from this document…", hint: "Open or start a document first.", disabled: true },
      { label: "Template from another document…", hint: "Choose a Word, PowerPoint, Markdown or Korvel file — it is read, never changed", disabled: false },
    ]);
    await screenshot("templates-new-menu.png");
    await xdotool(display.display, "key", "Down", "Return");
    await page.waitForFunction(() => document.querySelector(".doc-editor h1")?.textContent === "Pilot decision memo", null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.querySelector(".document-name").textContent), "Untitled template");

    await openTemplateStep(page);
    assert.equal((await menuItems(page))[2].hint, "This is already a template. Export template shares it, and Save keeps the editing session.");
    await xdotool(display.display, "key", "Escape", "Escape");
    await page.waitForFunction(() => !document.querySelector('[role="menu"]'));

    await click(page, "button.tool-button", "Open");
    await page.waitForFunction(() => document.querySelector(".doc-editor h1")?.textContent === "Acme Corp Q3 2025 plan", null, { timeout: 30000 });
    await openTemplateStep(page);
    await click(page, '[role="menu"] [role="menuitem"]', "Template from this document…");
    await page.waitForFunction(() => document.querySelector('[role="dialog"][aria-label="Template from this document"]'), null, { timeout: 15000 });
    assert.equal(
      await page.evaluate(() => document.querySelector('.template-mode input:checked').closest("label").querySelector(".template-mode-label").textContent),
      "Outline and section guidance",
    );
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll(".template-outline-entry")].map((entry) => entry.textContent)),
      ["H1Document titleHas instructions", "H2Next stepsHas instructions", "H2Section 2 titleHas instructions"],
    );
    // The dialog fits the window: its buttons are on screen, the preview scrolls instead.
    const offScreen = await page.evaluate(() =>
      [...document.querySelectorAll('[role="dialog"] .modal-actions button')]
        .filter((button) => {
          const box = button.getBoundingClientRect();
          return box.height === 0 || box.top < 0 || box.bottom > window.innerHeight;
        })
        .map((button) => button.textContent),
    );
    assert.deepEqual(offScreen, []);
    await screenshot("templates-from-this-document.png");
    await click(page, '[role="dialog"] button', "Create template");
    // A Markdown file opens as an unsaved import, so Korvel asks before the template replaces it.
    await discardWhenAsked(page);
    await page.waitForFunction(() => document.querySelector(".doc-editor h1")?.textContent === "Document title", null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.querySelector(".document-name").textContent), "Untitled template");
    const derived = await headingsAndText(page);
    assert.deepEqual(derived.filter((line) => /^H\d: /.test(line)), ["H1: Document title", "H2: Next steps", "H2: Section 2 title"]);
    const underNext = derived.indexOf("H2: Next steps");
    assert.equal(derived[underNext + 1], "Add a bulleted list of about 3 items.");
    assert.equal(derived[derived.indexOf("H1: Document title") + 1], "Write one short paragraph.");
    assert.equal(readFileSync(plan, "utf8"), planText);
    await screenshot("templates-derived.png");

    await openTemplateStep(page);
    await click(page, '[role="menu"] [role="menuitem"]', "Template from another document…");
    await page.waitForFunction(() => document.querySelector('[role="dialog"][aria-label="Template from another document"]'), null, { timeout: 30000 });
    assert.match(await page.evaluate(() => document.querySelector('[role="dialog"]').textContent), /Launch\.docx.*Keeps this file's 2 headings/);
    await screenshot("templates-from-word.png");
    await click(page, '[role="dialog"] button', "Create template");
    await discardWhenAsked(page);
    await page.waitForFunction(
      () => [...document.querySelectorAll(".doc-editor h2")].some((h) => h.textContent === "Risks") && !document.querySelector('[role="dialog"]'),
      null,
      { timeout: 30000 },
    );
    const fromWord = await headingsAndText(page);
    assert.deepEqual(fromWord.filter((line) => /^H\d: /.test(line)), ["H1: Document title", "H2: Risks"]);
    assert.equal(fromWord[fromWord.indexOf("H2: Risks") + 1], "Write 2 short paragraphs.");
    assert.equal(await page.evaluate(() => document.querySelector(".document-name").textContent), "Untitled template");
    assert.deepEqual(readFileSync(word), wordBytes);

    // The template drafts a document through "Draft document…", one request per section.
    await page.evaluate(() => document.querySelector(".template-indicator").click());
    await click(page, '[role="dialog"] button', "Draft document…");
    await page.waitForFunction(() => document.querySelector('[role="dialog"][aria-label="Draft document"]'), null, { timeout: 15000 });
    await scriptSection(fake, "s1", "Northwind launches in spring.");
    await scriptSection(fake, "s2", "Supply and shipping are the risks.");
    await fake.script("POST", "/v1/chat/completions", { ...chatReply('{"protocolVersion":1,"corrections":[]}'), bodyContains: PASS_LEAD });
    await page.waitForFunction(() => [...document.querySelectorAll('[role="dialog"] button')].some((b) => b.textContent.trim() === "Draft document" && !b.disabled), null, { timeout: 30000 });
    await click(page, '[role="dialog"] button', "Draft document");
    await page.waitForFunction(() => document.querySelector('[role="dialog"][aria-label="Save the template before drafting?"]'), null, { timeout: 30000 });
    await click(page, '[role="dialog"] button', "Discard changes");
    await page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Supply and shipping are the risks."), null, { timeout: 30000 });
    const drafted = await headingsAndText(page);
    assert.deepEqual(drafted.filter((line) => /^H\d: /.test(line)), ["H1: Document title", "H2: Risks"]);
    assert.ok(drafted.includes("Northwind launches in spring."));
    await screenshot("templates-drafted.png");
  } finally {
    await app.stop();
  }
}
