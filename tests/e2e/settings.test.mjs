// The settings dialog and the licence notices in the real window: the own
// endpoint set up from the native menu answers the next comment with the key
// it was given; the theme and the block numbers change the window at once; the notices list the
// page's packages and the Debian packages of every library the host links.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeService } from "../harness/fake_service.mjs";
import { buildDir, focusEditor, newDocumentFromWelcome, openMenu, screenshot as capture, startDevApp, startDisplay, windowOrigin, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (...combos) => xdotool(display.display, "key", "--clearmodifiers", ...combos);
const screenshot = (name) => capture(display.display, name);

// The window's engine is older than what Playwright's locators expect, so the
// dialog is driven through the DOM and the real keyboard.
const inDialog = (page, name, script, arg) =>
  page.evaluate(
    ([name, script, arg]) => {
      const dialog = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.querySelector("h2")?.textContent === name);
      return dialog ? new Function("dialog", "arg", script)(dialog, arg) : undefined;
    },
    [name, script, arg],
  );
const waitInDialog = (page, name, text) =>
  page.waitForFunction(
    ([name, text]) => [...document.querySelectorAll('[role="dialog"]')].some((d) => d.querySelector("h2")?.textContent === name && d.textContent.includes(text)),
    [name, text],
    { timeout: 30000 },
  );
const chooseRadio = (page, label) =>
  inDialog(page, "Settings", "[...dialog.querySelectorAll('label')].find((l) => l.textContent.startsWith(arg)).querySelector('input').click()", label);
// The field's text is selected in the DOM rather than with Ctrl+A: a Ctrl
// still held when the first letter goes out would swallow that letter.
async function typeInto(page, label, text) {
  await inDialog(page, "Settings", "const l = [...dialog.querySelectorAll('label')].find((l) => l.textContent === arg); const f = document.getElementById(l.htmlFor); f.focus(); f.select()", label);
  await type(text);
  // The keys have left when xdotool returns; a busy page may still be taking them in.
  let typed = await fieldValue(page, label);
  for (let tries = 0; typed !== text && text.startsWith(typed) && tries < 150; tries++) {
    await new Promise((done) => setTimeout(done, 100));
    typed = await fieldValue(page, label);
  }
  assert.equal(typed, text, `${label} holds what was typed`);
}
const fieldValue = (page, label) =>
  inDialog(page, "Settings", "const l = [...dialog.querySelectorAll('label')].find((l) => l.textContent === arg); return document.getElementById(l.htmlFor).value", label);

/** Opens the File menu with the mouse, then walks it (and the menus to its right) with keys. */
async function chooseFromMenu(...keys) {
  const origin = await windowOrigin(display.display);
  await openMenu(display.display, () => xdotool(display.display, "mousemove", String(origin.x + 18), String(origin.y + 9), "click", "1"));
  for (const name of keys) await key(name);
  await key("Return");
}

/** The Debian packages that own the libraries the executable links directly. */
function linkedPackages(executable) {
  const needed = [...execFileSync("readelf", ["-d", executable], { encoding: "utf8" }).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  return [...new Set(needed.map((library) => execFileSync("dpkg", ["-S", `*/${library}`], { encoding: "utf8" }).split("\n").find((line) => !line.includes("-dev"))?.split(":")[0]))];
}

test("own endpoint from the native menu answers a comment with its key; the theme and block numbers apply at once and survive a restart; the notices list what Korvel is built with", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-settings-"));
  await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
    body: { access_token: "tok-settings", refresh_token: "ref-settings", expires_in: 3600, user: { id: "u-ada", email: "ada@example.com" } },
  });
  await fake.script("GET", "/v1/me", { body: { email: "ada@example.com", account_type: "personal" }, times: 0 });
  const start = () => startDevApp({ display: display.display, home, fake });
  let app = await start();
  try {
    try {
      const { page } = app;
      const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
      assert.equal(JSON.parse(signedIn).authenticated, true);
      await newDocumentFromWelcome(page);

      // File › Settings… (the sixth item; the separator is skipped).
      await chooseFromMenu("Down", "Down", "Down", "Down", "Down", "Down");
      await waitInDialog(page, "Settings", "Korvel's AI service");
      await page.waitForFunction(() => !document.querySelector(".settings-status"));
      await chooseRadio(page, "Your own endpoint");
      await waitInDialog(page, "Settings", "Base address");
      await typeInto(page, "Base address", `${fake.url}/own/v1`);
      await typeInto(page, "Model", "own-model");
      await typeInto(page, "Provider key", "sk-own-e2e");
      await inDialog(page, "Settings", "[...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Save').click()");
      await waitInDialog(page, "Settings", "Settings saved.");
      await waitInDialog(page, "Settings", "A key is stored.");
      assert.equal(await fieldValue(page, "Provider key"), "");
      assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes("sk-own-e2e")), false);
      await screenshot("settings-own-endpoint.png");

      // The theme changes the window at once (and is found again after the restart below).
      await chooseRadio(page, "Light");
      await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
      await chooseRadio(page, "Dark");
      await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
      // Block numbers show in the open document as soon as the box is ticked.
      await inDialog(page, "Settings", "[...dialog.querySelectorAll('label')].find((l) => l.textContent === arg).querySelector('input').click()", "Always number the document’s blocks");
      await page.waitForFunction(() => document.querySelector('.doc-editor.doc-numbered [data-line="1"]'));
      await screenshot("settings-dark.png");
      await key("Escape");
      await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));

      // A comment on a span gets its proposal from the own endpoint.
      await fake.script("POST", "/own/v1/chat/completions", { body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content: "short." } }] } });
      await focusEditor(display.display, page);
      await type("The plan is long.");
      for (let i = 0; i < 5; i++) await key("shift+Left");
      await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 15000 });
      await key("ctrl+shift+m");
      await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 15000 });
      await type("Shorter");
      await key("Return");
      await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed", null, { timeout: 15000 });
      const log = await fake.log();
      const own = log.filter((request) => request.target === "/own/v1/chat/completions");
      assert.equal(own.length, 1);
      assert.equal(own[0].headers.authorization, "Bearer sk-own-e2e");
      assert.equal(JSON.parse(own[0].body).model, "own-model");
      assert.equal(log.filter((request) => request.target === "/v1/chat/completions").length, 0);

      // Help › Third-Party Notices: three menus right of File, second from the bottom.
      await chooseFromMenu("Right", "Right", "Right", "Up", "Up");
      await page.waitForFunction(() => document.querySelector('.notices-dialog [data-package="react"]'), null, { timeout: 30000 });
      const listed = await page.evaluate(() => [...document.querySelectorAll(".notices-dialog [data-package]")].map((item) => item.dataset.package));
      for (const name of ["@tiptap/core", "react", "onnxruntime-web", "@huggingface/tokenizers", "@fontsource-variable/source-serif-4", "@fontsource-variable/instrument-sans", "@fontsource-variable/geist-mono", "libcurl4", ...linkedPackages(join(buildDir, "korvel"))]) assert.ok(listed.includes(name), `${name} is listed`);
      const curl = await page.evaluate(() => {
        const item = document.querySelector('.notices-dialog [data-package="libcurl4"]');
        item.querySelector("summary").click();
        return { licence: item.querySelector(".notice-licence").textContent, text: item.querySelector(".notice-text").textContent };
      });
      assert.match(curl.licence, /curl/);
      assert.match(curl.text, /Daniel Stenberg/);
      await screenshot("notices.png");
    } finally {
      await app.stop();
    }

    // The chosen theme survives a restart: the page starts dark before it draws.
    app = await start();
    try {
      const theme = await app.page.evaluate(() => ({ shown: document.documentElement.dataset.theme, stored: localStorage.getItem("korvel.theme") }));
      assert.deepEqual(theme, { shown: "dark", stored: "dark" });
      // So do the block numbers: the window's editor is numbered from the start.
      assert.equal(await app.page.evaluate(() => localStorage.getItem("korvel.lineNumbers")), '{"v":1,"on":true}');
      await app.page.waitForFunction(() => document.querySelector('.doc-editor.doc-numbered [data-line="1"]'), null, { timeout: 30000 });
      await screenshot("settings-dark-after-restart.png");
    } finally {
      await app.stop();
    }
  } finally {
    await fake.close();
  }
});
