// The settings dialog and the licence notices in the window's page, against a
// settings service kept in the page: the own endpoint's refusals and its
// write-only key, Save held during the write, the theme, custom words, and
// screenshots of every section in light and dark.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { screenshotDir, shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

/** Answers the settings and account commands; `window.settingsHold` holds set_settings until it is cleared. */
function settingsService(scenario) {
  const base = window.korvelHost.invoke;
  const state = structuredClone(scenario);
  window.settingsState = state;
  const answers = {
    auth_status: () => ({ authenticated: state.signedIn, email: state.signedIn ? "ada@example.com" : null, verification_required: false }),
    get_account: () => {
      if (!state.signedIn) throw { code: "unauthorized", message: "Sign in to use AI" };
      return { email: "ada@example.com", account_type: "personal", organization: null, default_model: null };
    },
    get_settings: () => state.view,
    get_custom_words: () => state.words,
    remove_custom_word: ({ word }) => ((state.words = state.words.filter((w) => w !== word)), null),
    set_settings: async (args) => {
      while (window.settingsHold) await new Promise((resolve) => setTimeout(resolve, 20));
      if (!state.signedIn && (args.providerMode === "custom" || args.apiKey || args.searchApiKey)) throw { code: "unauthorized", message: "Sign in to use AI" };
      state.view = {
        ...state.view,
        base_url: args.baseUrl,
        model: args.model,
        provider_mode: args.providerMode ?? state.view.provider_mode,
        search_enabled: args.searchEnabled,
        has_api_key: state.view.has_api_key || Boolean(args.apiKey),
        has_search_key: state.view.has_search_key || Boolean(args.searchApiKey),
      };
      return null;
    },
  };
  window.korvelHost.invoke = async (name, argsJson) => {
    const answer = answers[name];
    if (!answer) return base(name, argsJson);
    const args = JSON.parse(argsJson);
    window.korvelHostCalls.push({ name, args });
    return JSON.stringify((await answer(args)) ?? null);
  };
}

const VIEW = {
  base_url: "",
  model: "",
  provider_mode: "managed",
  has_api_key: false,
  search_enabled: false,
  has_search_key: false,
  telemetry_enabled: true,
  sync_enabled: false,
  sync_folder: null,
  privacy_mode_enabled: false,
};
const SECTIONS = ["provider", "search", "appearance", "spelling", "experimental"];
const calls = (page, name) => page.evaluate((name) => window.korvelHostCalls.filter((c) => c.name === name).map((c) => c.args), name);

async function openFromMenu(page, item) {
  await page.getByRole("button", { name: "Account menu" }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

test("own endpoint: refusals by field, Save held during the write, the key never shown again; theme, words, sections in light and dark", async () => {
  const { page, errors } = await harness.newPage({ host: [settingsService, { signedIn: true, view: VIEW, words: ["Zorblat", "Harrowfield"] }] });
  await page.getByRole("button", { name: "Account menu" }).click();
  const menuItems = await page.locator('[role="menu"][aria-label="Account menu"] [role="menuitem"]').allTextContents();
  assert.deepEqual(menuItems, [
    "Account…Signed in as ada@example.com",
    "Settings…Ctrl+,",
    "What's new",
    "Tutorial",
    "Send feedback",
    "Feedback and votingBrowse requests and vote (opens in browser)",
    "RoadmapSee what's planned and vote (opens in browser)",
    "Check for updates…",
    "Third-party notices",
  ]);
  await page.getByRole("menuitem", { name: "Settings…" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("radio", { name: /Korvel's AI service/ }).waitFor();
  assert.equal(await dialog.getByRole("radio", { name: /Korvel's AI service/ }).isChecked(), true);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null), true);

  await dialog.getByRole("radio", { name: /Your own endpoint/ }).check();
  await dialog.getByLabel("Base address").fill("http://llm.example.com/v1");
  await dialog.getByLabel("Model").fill("model\tone");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.getByText("Plain http is only allowed to this computer", { exact: false }).waitFor();
  assert.equal(await dialog.getByLabel("Base address").getAttribute("aria-invalid"), "true");
  assert.equal(await dialog.getByText("The model name cannot contain control characters", { exact: false }).count(), 1);
  assert.deepEqual(await calls(page, "set_settings"), []);

  await dialog.getByLabel("Base address").fill("https://llm.example.com/v1");
  await dialog.getByLabel("Model").fill("model-one");
  await dialog.getByLabel("Provider key").fill("sk-page-secret");
  await page.evaluate(() => (window.settingsHold = true));
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.getByRole("button", { name: "Saving…" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Saving…" }).isDisabled(), true);
  await page.evaluate(() => (window.settingsHold = false));
  await dialog.getByText("Settings saved.").waitFor();
  assert.deepEqual(await calls(page, "set_settings"), [
    { baseUrl: "https://llm.example.com/v1", model: "model-one", providerMode: "custom", apiKey: "sk-page-secret", searchEnabled: false, searchApiKey: null },
  ]);
  assert.equal(await dialog.getByLabel("Provider key").inputValue(), "");
  assert.equal(await dialog.getByText("A key is stored.", { exact: false }).count(), 1);
  const pageText = await page.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll("input")].map((i) => i.value).join(" "));
  assert.equal(pageText.includes("sk-page-secret"), false);

  // A word taken out of the dictionary leaves the list.
  await dialog.getByRole("button", { name: "Remove Zorblat" }).click();
  await page.waitForFunction(() => !document.querySelector('[aria-label="Your words"]')?.textContent.includes("Zorblat"));
  assert.deepEqual(await calls(page, "remove_custom_word"), [{ word: "Zorblat" }]);

  // The theme changes the window at once; every section in both themes.
  for (const theme of ["Light", "Dark"]) {
    await dialog.getByRole("radio", { name: theme }).check();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme.toLowerCase());
    assert.equal(await page.evaluate(() => localStorage.getItem("korvel.theme")), theme.toLowerCase());
    for (const section of SECTIONS) {
      const element = dialog.locator(`[data-section="${section}"]`);
      await element.scrollIntoViewIfNeeded();
      await element.screenshot({ path: join(screenshotDir, `settings-${section}-${theme.toLowerCase()}.png`) });
    }
  }
  await shot(page, "settings-dialog-dark.png");

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
});

test("signed out: managed shows, the own endpoint asks for sign-in; Ctrl+, waits for other dialogs; the notices list the page's and the host's packages", async () => {
  const view = { ...VIEW, provider_mode: "custom", base_url: "https://llm.example.com", model: "m" };
  const { page, errors } = await harness.newPage({ host: [settingsService, { signedIn: false, view, words: [] }] });
  await page.getByRole("button", { name: "Account menu" }).waitFor();
  await page.keyboard.press("Control+,");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("radio", { name: /Korvel's AI service/ }).waitFor();
  assert.equal(await dialog.getByRole("radio", { name: /Korvel's AI service/ }).isChecked(), true);
  await dialog.getByRole("radio", { name: /Your own endpoint/ }).check();
  assert.equal(await dialog.getByLabel("Provider key").isDisabled(), true);
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.locator(".settings-field-error", { hasText: "Sign in to use AI" }).waitFor();
  assert.equal(await page.evaluate(() => window.settingsState.view.provider_mode), "custom");
  await shot(page, "settings-signed-out.png");

  // The offer closes this dialog and opens the account dialog; Ctrl+, then waits.
  await dialog.locator(".settings-field-error").getByRole("button", { name: "Sign in…" }).click();
  const account = page.getByRole("dialog", { name: "Account" });
  await account.waitFor();
  assert.equal(await dialog.count(), 0);
  await page.keyboard.press("Control+,");
  await page.waitForTimeout(200);
  assert.equal(await dialog.count(), 0);
  await page.keyboard.press("Escape");
  await account.waitFor({ state: "detached" });

  await openFromMenu(page, "Third-party notices");
  const notices = page.getByRole("dialog", { name: "Third-party notices" });
  await notices.locator('[data-package="react"]').waitFor();
  for (const name of ["react", "@tiptap/core", "libcurl4", "libqt6webenginecore6"]) assert.equal(await notices.locator(`[data-package="${name}"]`).count(), 1, name);
  const curl = notices.locator('[data-package="libcurl4"]');
  await curl.locator("summary").click();
  assert.match(await curl.locator(".notice-text").textContent(), /curl/i);
  await notices.getByLabel("Find a package or licence").fill("tiptap core");
  assert.deepEqual(await notices.locator("[data-package]").evaluateAll((items) => items.map((item) => item.dataset.package)), ["@tiptap/core"]);
  await shot(page, "notices-dialog.png");
  await notices.getByRole("button", { name: "Close" }).click();
  assert.deepEqual(errors, []);
});
