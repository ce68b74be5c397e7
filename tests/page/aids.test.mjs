// The editor's aids in Chromium: spelling underline and menu, the blank popover,
// and Mermaid previews, on a page that mounts the editor with all of them; and
// the review of a document drafted from a template, opened from its file.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import { buildFixtures } from "./vite.page.config.mjs";

const shots = join(process.cwd(), "test-results/page");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

let out;
let server;
let browser;
let origin;

before(async () => {
  out = mkdtempSync(join(tmpdir(), "korvel-page-"));
  mkdirSync(shots, { recursive: true });
  await buildFixtures(out);
  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(out, path);
    try {
      if (!statSync(file).isFile()) throw new Error();
      response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "text/plain; charset=utf-8" });
      response.end(readFileSync(file));
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (out) rmSync(out, { recursive: true, force: true });
});

/** A page with a fake host that knows the two custom-word commands. */
async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  await page.addInitScript(() => {
    window.hostCalls = [];
    window.korvelHost = {
      invoke: async (name, argsJson) => {
        window.hostCalls.push([name, JSON.parse(argsJson)]);
        if (name === "get_custom_words") return JSON.stringify(["Korvelish"]);
        if (name === "add_custom_word") return "null";
        throw { code: "http", message: `Command ${name} not found` };
      },
      listen: () => () => {},
      channel: () => ({ id: 1, close() {} }),
    };
  });
  await page.goto(`${origin}/aids.html`, { timeout: 120_000 });
  return page;
}

async function rightClickWord(page, word) {
  const box = await page.evaluate((target) => {
    const element = [...document.querySelectorAll(".spell-error")].find((candidate) => target.startsWith(candidate.textContent));
    const rect = element.getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
  }, word);
  await page.mouse.click(box.x, box.y, { button: "right" });
}

const underlined = (page) => page.evaluate(() => window.aidsPage.misspelled());

describe("the editor's aids in Chromium", () => {
  test("the main script stays free of Mermaid", () => {
    const scripts = readdirSync(join(out, "assets")).filter((name) => name.endsWith(".js"));
    const main = scripts.find((name) => name.startsWith("aids-"));
    assert.ok(main);
    assert.ok(!readFileSync(join(out, "assets", main), "utf8").includes("securityLevel:\"loose\""));
    assert.ok(scripts.some((name) => name.startsWith("flowDiagram")), "diagram modules are separate chunks");
  });

  test("underlines misspellings, offers suggestions, replaces keeping bold, and learns words", async () => {
    const page = await openPage();
    await page.waitForFunction(() => document.querySelectorAll(".spell-error").length >= 2, null, { timeout: 20000 });
    assert.deepEqual(await underlined(page), ["wrods", "helo"]);

    await rightClickWord(page, "helo");
    await page.waitForSelector('.spelling-menu[aria-label="Spelling suggestions for helo"] .spelling-menu-item');
    const items = await page.$$eval(".spelling-menu [role=menuitem]", (elements) => elements.map((element) => element.textContent));
    assert.ok(items.length <= 7 && items.includes("hello"), items.join(", "));
    assert.deepEqual(items.slice(-2), ["Ignore", "Add to Dictionary"]);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("spelling-menu")), true);
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Add to Dictionary");
    await page.screenshot({ path: join(shots, "spelling-menu.png") });
    await page.evaluate(() => [...document.querySelectorAll(".spelling-menu [role=menuitem]")].find((element) => element.textContent === "hello").click());
    const runs = await page.evaluate(() => {
      const paragraph = window.aidsPage.editor.state.doc.child(1);
      const out = [];
      paragraph.forEach((node) => out.push([node.text, node.marks.map((mark) => mark.type.name).join()]));
      return out.slice(1, 3);
    });
    assert.deepEqual(runs, [["he", "bold"], ["llo there.", ""]]);

    await rightClickWord(page, "wrods");
    await page.waitForSelector(".spelling-menu");
    await page.evaluate(() => [...document.querySelectorAll(".spelling-menu [role=menuitem]")].find((element) => element.textContent === "Add to Dictionary").click());
    assert.equal(await page.$(".spelling-menu"), null);
    assert.deepEqual(await underlined(page), []);
    assert.deepEqual(await page.evaluate(() => window.hostCalls), [["get_custom_words", {}], ["add_custom_word", { word: "wrods" }]]);
    await page.close();
  });

  test("fills a blank from the popover, previews on hover, and refuses an over-long value", async () => {
    const page = await openPage();
    const hint = () => page.$eval(".change-blank-hint", (element) => element.textContent);
    assert.equal(await hint(), "Two blanks to fill before this can be accepted.");
    await page.click('[data-blank-id="b2"]');
    await page.waitForSelector(".blank-popover");
    assert.equal(await page.$eval(".blank-popover-heading", (element) => element.textContent), "Who leads the launch?");
    assert.equal(await page.$eval(".blank-popover-subheading", (element) => element.textContent), "People in this document");
    await page.hover(".blank-chip >> text=Grace Hopper");
    assert.equal(await page.$eval('[data-blank-id="b2"]', (element) => element.textContent), "Grace Hopper");
    await page.screenshot({ path: join(shots, "blank-popover.png") });
    await page.click(".blank-chip >> text=Grace Hopper");
    assert.equal(await page.$(".blank-popover"), null);
    assert.equal(await hint(), "One blank left to fill.");
    assert.equal(await page.$eval('[data-blank-id="b2"]', (element) => element.className), "change-blank change-blank-filled");

    await page.click('[data-blank-id="b1"]');
    await page.waitForSelector('.blank-month-grid[aria-label^="Months in "]');
    assert.equal(await page.$eval(".blank-popover-year", (element) => element.firstChild.textContent.trim()), "or pick a month in");
    await page.click(".blank-chip-other");
    await page.fill(".blank-popover-input", "x".repeat(201));
    await page.keyboard.press("Enter");
    assert.equal(await page.$eval("[role=alert]", (element) => element.textContent), "That can't go in the sentence. Try something shorter.");
    await page.fill(".blank-popover-input", "  3   March 2026 ");
    await page.keyboard.press("Enter");
    assert.equal(await page.$eval('[data-blank-id="b1"]', (element) => element.textContent), "3 March 2026");
    assert.equal(await hint(), "All filled in. Accept when it reads right, or smooth the wording.");

    // Escape closes the popover through the dismiss stack.
    await page.click('[data-blank-id="b1"]');
    await page.waitForSelector(".blank-popover");
    await page.keyboard.press("Escape");
    assert.equal(await page.$(".blank-popover"), null);
    await page.close();
  });

  test("renders a Mermaid diagram, keeps an invalid one as source with its error, and toggles", async () => {
    const page = await openPage();
    await page.waitForSelector(".mermaid-block-diagram .mermaid-diagram svg", { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector(".mermaid-block-source .mermaid-error:not([hidden])"), null, { timeout: 30000 });
    const error = await page.$eval(".mermaid-block-source .mermaid-error", (element) => element.textContent);
    assert.ok(error.length > 0);
    assert.equal(await page.$eval(".mermaid-block-source .mermaid-toggle", (element) => element.hidden), true);
    assert.ok(await page.$eval(".mermaid-diagram svg", (svg) => svg.textContent.includes("Plan")));
    await page.screenshot({ path: join(shots, "mermaid.png"), fullPage: true });
    await page.click(".mermaid-block-diagram .mermaid-toggle");
    await page.waitForSelector(".mermaid-block-source code.language-mermaid >> text=graph LR");
    assert.equal(await page.$$eval(".mermaid-block-source", (elements) => elements.length), 2);
    await page.close();
  });
});

describe("a drafted document's review in Chromium", () => {
  test("template mode lists questions and comments in document order, steps, and archives a dismissed question", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(`${origin}/template.html`, { timeout: 120_000 });
    await page.waitForSelector(".review-sidebar .question-card");
    const text = (selector) => page.$eval(selector, (element) => element.textContent);
    const cards = () => page.$$eval(".review-sidebar .card-list [data-card-id]", (list) => list.map((card) => card.getAttribute("data-card-id")));

    assert.equal(await text(".sidebar-title"), "Review — 7");
    // Dismissed is not resolved: q3, dismissed, counts with q1 and q4.
    assert.equal(await text(".count-line"), "3 unresolved questions · 1 pending edit");
    assert.deepEqual(await page.$$eval("select[aria-label='Review filter'] option", (options) => options.map((o) => o.textContent)), [
      "All", "Questions", "Edits", "Pending", "Discussions", "Resolved",
    ]);
    assert.deepEqual(await cards(), ["q1", "c1", "q2", "c2", "q4", "c3", "c4"]);
    // The divider stands right before the first unplaced item, the open question q4.
    assert.equal(await page.$eval(".unplaced-divider", (divider) => divider.parentElement.querySelector("[data-card-id]").getAttribute("data-card-id")), "q4");
    assert.deepEqual(await page.$$eval(".review-sidebar .card-kind", (kinds) => kinds.map((kind) => kind.textContent)), [
      "Question", "Edit", "Question", "Question", "Edit", "Edit",
    ]);
    // The editor marks the open places of unresolved questions: q2 is resolved.
    assert.deepEqual(await page.$$eval(".doc-editor .template-question-marker", (markers) => markers.map((m) => m.getAttribute("data-location-id"))), ["l1"]);
    await page.screenshot({ path: join(shots, "template-mode.png") });

    await page.click("button[aria-label='Next item']");
    await page.waitForSelector(".question-card.focused[data-card-id='q1']");
    await page.click("button[aria-label='Next item']");
    await page.waitForSelector(".comment-card.focused[data-card-id='c1']");
    await page.selectOption("select[aria-label='Review filter']", "questions");
    await page.waitForSelector("button[aria-label='Previous question']");
    assert.deepEqual(await cards(), ["q1", "q2", "q4"]);
    await page.click("button[aria-label='Previous question']");
    await page.waitForSelector(".question-card.focused[data-card-id='q4']");

    await page.click(".question-card[data-card-id='q1'] >> text=Dismiss");
    await page.waitForFunction(() => !document.querySelector(".card-list [data-card-id='q1']"));
    assert.equal(await text(".count-line"), "3 unresolved questions · 1 pending edit");
    // Dismissed is not resolved: its marker stays.
    assert.deepEqual(await page.$$eval(".doc-editor .template-question-marker", (markers) => markers.map((m) => m.getAttribute("data-location-id"))), ["l1"]);
    await page.click(".archived-toggle");
    assert.equal(await text(".archived-toggle"), "Archived — 2");
    assert.deepEqual(await page.$$eval(".archived-section [data-card-id]", (list) => list.map((card) => card.getAttribute("data-card-id"))), ["q1", "q3"]);
    await page.screenshot({ path: join(shots, "template-mode-archived.png") });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("the Rate this edit panel in Chromium", () => {
  test("the scale moves and chooses by keyboard, and context is offered only as single sentences within the limits", async () => {
    const page = await browser.newPage({ viewport: { width: 600, height: 900 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(`${origin}/rating.html`);
    await page.waitForFunction(() => window.ratingPage);
    const view = (change = {}) => ({
      score: null, hasFeedback: false, status: "idle", canRetry: false, feedbackPending: false, noteUncertain: false, attachmentsUncertain: false,
      proposalId: "p1", outcome: "pending", key: "k1", feedbackSaved: false, ...change,
    });
    const proposal = (rendered) => ({ role: "agent", kind: "proposal", text: rendered, rendered, ts: 2, proposalId: "p1" });
    const comment = (spanTextAsSent, extra = []) => ({
      id: "c1", mode: "edit", status: "proposed", liveProposalId: "p1", spanTextAsSent,
      messages: [{ role: "user", text: "Tighten.", ts: 1 }, proposal("First."), ...extra, proposal("The new sentence is shorter.")],
    });
    const render = (v, c) => page.evaluate(([v, c]) => window.ratingPage.render(v, c), [v, c]);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));

    await render(view(), comment("One. Two."));
    await page.click(".edit-rating-toggle");
    await page.focus('.edit-rating-point[aria-label="1 of 5, Bad"]');
    for (const [key, expected] of [["ArrowLeft", "5 of 5, Good"], ["ArrowRight", "1 of 5, Bad"], ["End", "5 of 5, Good"], ["ArrowDown", "1 of 5, Bad"], ["ArrowRight", "2 of 5, Weak"], ["Home", "1 of 5, Bad"], ["ArrowUp", "5 of 5, Good"]]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), expected, key);
    }
    // Only the focused point is in the tab order; Space chooses it.
    assert.deepEqual(await page.$$eval(".edit-rating-point", (points) => points.map((p) => p.tabIndex)), [-1, -1, -1, -1, 0]);
    await page.keyboard.press("Space");
    assert.deepEqual(await page.evaluate(() => window.ratingPage.calls), [["rate", 5]]);

    // With a score, the note box offers the context: "One. Two." is two sentences, and 21 messages are too many to share.
    const twenty = Array.from({ length: 20 }, (_, i) => ({ role: "user", text: `Refine ${i}.`, ts: 3 + i }));
    await render(view({ score: 5, key: "k2" }), comment("One. Two.", twenty));
    await page.click(".edit-rating-toggle");
    await page.click(".edit-rating button:text-is('Add feedback')");
    const items = () => page.$$eval(".edit-rating-item", (list) => list.map((item) => [item.querySelector("label").textContent.trim(), item.querySelector("input").disabled, item.querySelector(".hint").textContent]));
    assert.deepEqual(await items(), [
      ["Original input sentence", true, "Unavailable: context must be a single sentence within the sharing limits."],
      ["Rewritten sentence", false, "The sentence in this proposal revision."],
      ["Refinement conversation", true, "No refinement conversation available, or it exceeds the sharing limits."],
    ]);
    const send = () => page.$eval(".edit-rating .button.primary", (b) => b.disabled);
    assert.equal(await send(), true);
    await page.fill(".edit-rating-note textarea", "x".repeat(999));
    await page.$eval(".edit-rating-note textarea", (box) => box.removeAttribute("maxlength"));
    await page.type(".edit-rating-note textarea", "yy");
    assert.equal(await page.textContent(".edit-rating-count"), "1001/1000");
    assert.equal(await send(), true);
    await page.keyboard.press("Backspace");
    assert.equal(await page.textContent(".edit-rating-count"), "1000/1000");
    assert.equal(await send(), false);
    await page.screenshot({ path: join(shots, "rating-panel.png") });

    // Without a score nothing can be sent, whatever is typed.
    await render(view({ key: "k3" }), comment("A single sentence here."));
    await page.click(".edit-rating-toggle");
    assert.equal(await page.$$eval(".edit-rating button", (buttons) => buttons.filter((b) => b.textContent.trim() === "Add feedback").length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
