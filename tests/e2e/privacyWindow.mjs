// What the window tests of privacy mode share: a home whose device holds the
// tiny screening model, the window started against the fake services with
// its pins, signing in with privacy mode on, and selecting text as a user.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deploymentFile } from "../harness/fake_service.mjs";
import { startApp, windowOrigin, withKeyring, xdotool } from "./app.mjs";

export const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });

export function startPrivacyApp(display, home, fake, tiny, answers = []) {
  const dialogs = join(home, "dialogs.json");
  writeFileSync(dialogs, JSON.stringify(answers));
  return startApp({
    executable: "korvel-dev",
    display,
    home,
    launcher: withKeyring,
    env: {
      KORVEL_DIALOG_SCRIPT: dialogs,
      KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, hub: fake.url }),
      KORVEL_PRIVACY_PINS_FILE: tiny.pinsFile,
    },
  });
}

/** A home folder whose device already holds the tiny model's files. */
export function homeWithModel(tiny, prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const folder = join(home, "data", "com.harrowfields.korvel", "privacy-model");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, "model"), tiny.modelBytes, { mode: 0o600 });
  writeFileSync(join(folder, "tokenizer"), tiny.tokenizerBytes, { mode: 0o600 });
  return home;
}

/** Signs in, accepts the model's terms on this device and switches privacy mode on, then reloads the page. */
export async function signInWithPrivacyOn(page, tiny) {
  const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
  assert.equal(JSON.parse(signedIn).authenticated, true);
  await page.evaluate((revision) => {
    localStorage.setItem("korvel.privacyModelAssent", JSON.stringify({ termsVersion: 2, revision, acceptedAt: new Date().toISOString() }));
    return window.korvelHost.invoke("set_privacy_mode_enabled", JSON.stringify({ enabled: true }));
  }, tiny.pins.revision);
  await page.reload();
  await page.waitForFunction(() => typeof window.korvelHost === "object" && document.querySelector(".welcome"), null, { timeout: 15000 });
}

/** Opens Settings, waits for the privacy status line to read `pattern`, and closes it again. */
export async function waitForPrivacy(display, page, pattern) {
  const origin = await windowOrigin(display);
  await xdotool(display, "windowfocus", "--sync", origin.id);
  await xdotool(display, "key", "--clearmodifiers", "ctrl+comma");
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector(".settings-dialog .privacy-status-text")?.textContent ?? ""),
    pattern.source,
    { timeout: 60000 },
  );
  await xdotool(display, "key", "--clearmodifiers", "Escape");
  await page.waitForFunction(() => !document.querySelector(".settings-dialog"));
}

/** Selects the first copy of `text` in the editor, as the user would. */
export const selectText = (page, text) =>
  page.evaluate((wanted) => {
    const root = document.querySelector(".doc-editor");
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let all = "";
    const nodes = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      nodes.push([node, all.length]);
      all += node.textContent;
    }
    const at = all.indexOf(wanted);
    const find = (offset) => {
      const [node, start] = nodes.filter(([, s]) => s <= offset).at(-1);
      return [node, offset - start];
    };
    const range = document.createRange();
    range.setStart(...find(at));
    range.setEnd(...find(at + wanted.length));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }, text);

export const clickButton = (page, text) =>
  page.evaluate((t) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === t).click(), text);
