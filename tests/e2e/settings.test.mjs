// The settings dialog and the licence notices in the real window: the own
// endpoint set up from the native menu answers the next comment with the key
// it was given; the theme changes the window at once; the notices list the
// page's packages and the Debian packages of every library the host links.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { buildDir, focusEditor, screenshot as capture, sleep, startApp, startDisplay, windowOrigin, withKeyring, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (...combos) => xdotool(display.display, "key", "--clearmodifiers", ...combos);
const screenshot = async (name) => (await sleep(400), capture(display.display, name));

/** Opens the File menu with the mouse, then walks it (and the menus to its right) with keys. */
async function chooseFromMenu(...keys) {
  const origin = await windowOrigin(display.display);
  await xdotool(display.display, "mousemove", String(origin.x + 18), String(origin.y + 9), "click", "1");
  await sleep(300);
  for (const name of keys) await key(name);
  await key("Return");
}

/** The Debian packages that own the libraries the executable links directly. */
function linkedPackages(executable) {
  const needed = [...execFileSync("readelf", ["-d", executable], { encoding: "utf8" }).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  return [...new Set(needed.map((library) => execFileSync("dpkg", ["-S", `*/${library}`], { encoding: "utf8" }).split("\n").find((line) => !line.includes("-dev"))?.split(":")[0]))];
}

test("own endpoint from the native menu answers a comment with its key; the theme applies at once; the notices list what Korvel is built with", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-settings-"));
  await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
    body: { access_token: "tok-settings", refresh_token: "ref-settings", expires_in: 3600, user: { id: "u-ada", email: "ada@example.com" } },
  });
  await fake.script("GET", "/v1/me", { body: { email: "ada@example.com", account_type: "personal" }, times: 0 });
  const script = join(home, "dialogs.json");
  writeFileSync(script, "[]");
  const app = await startApp({
    executable: "korvel-dev",
    display: display.display,
    home,
    launcher: withKeyring,
    env: { KORVEL_DIALOG_SCRIPT: script, KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }) },
  });
  try {
    const { page } = app;
    const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
    assert.equal(JSON.parse(signedIn).authenticated, true);
    await page.waitForFunction(() => document.querySelector(".welcome"), null, { timeout: 10000 });
    await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await page.waitForSelector(".doc-editor");

    // File › Settings… (the sixth item; the separator is skipped).
    await chooseFromMenu("Down", "Down", "Down", "Down", "Down", "Down");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByRole("radio", { name: /Your own endpoint/ }).check({ timeout: 10000 });
    await dialog.getByLabel("Base address").fill(`${fake.url}/own/v1`);
    await dialog.getByLabel("Model").fill("own-model");
    await dialog.getByLabel("Provider key").fill("sk-own-e2e");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("Settings saved.").waitFor({ timeout: 10000 });
    assert.equal(await dialog.getByLabel("Provider key").inputValue(), "");
    await dialog.getByText("A key is stored.", { exact: false }).waitFor();
    await screenshot("settings-own-endpoint.png");

    // The theme changes the window at once.
    await dialog.getByRole("radio", { name: "Dark" }).check();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await screenshot("settings-dark.png");
    await dialog.getByRole("radio", { name: "Light" }).check();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await key("Escape");
    await dialog.waitFor({ state: "detached" });

    // A comment on a span gets its proposal from the own endpoint.
    await fake.script("POST", "/own/v1/chat/completions", { body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content: "short." } }] } });
    await focusEditor(display.display, page);
    await type("The plan is long.");
    for (let i = 0; i < 5; i++) await key("shift+Left");
    await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 5000 });
    await key("ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 5000 });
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
    const notices = page.getByRole("dialog", { name: "Third-party notices" });
    await notices.locator('[data-package="react"]').waitFor({ timeout: 10000 });
    const listed = await notices.locator("[data-package]").evaluateAll((items) => items.map((item) => item.dataset.package));
    for (const name of ["@tiptap/core", "react", "libcurl4", ...linkedPackages(join(buildDir, "korvel"))]) assert.ok(listed.includes(name), `${name} is listed`);
    const curl = notices.locator('[data-package="libcurl4"]');
    await curl.locator("summary").click();
    assert.match(await curl.locator(".notice-licence").textContent(), /curl/);
    await screenshot("notices.png");
  } finally {
    await app.stop();
    await fake.close();
  }
});
