import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, renameSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { appEnv, buildDir, captureDisplay, openMenu, screenshot, sleep, startApp, startDisplay, windowOrigin, within, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

function exitCodeOf(executable, env) {
  return new Promise((done) => {
    const child = spawn(join(buildDir, executable), [], { env, stdio: "ignore" });
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    child.on("exit", (code) => (clearTimeout(timer), done(code)));
  });
}

// The cases that only look at a running window of the shipped build share one,
// in order: the last of them ends it, as its check.
let shipped;
const shippedApp = async () => (shipped ??= await startApp({ display: display.display }));
const stopShipped = async () => {
  await shipped?.stop();
  shipped = undefined;
};
after(stopShipped);

test("the window serves the page under its policy and the page reaches the host", async () => {
  const app = await shippedApp();
  try {
    const result = await app.page.evaluate(async () => {
      const host = window.korvelHost;
      const outcome = async (name, args) => {
        try {
          return { ok: JSON.parse(await host.invoke(name, JSON.stringify(args))) };
        } catch (error) {
          return { err: error };
        }
      };
      let fetchFailed = false;
      try {
        await fetch("https://example.com/");
      } catch {
        fetchFailed = true;
      }
      return {
        title: document.title,
        theme: document.documentElement.dataset.theme,
        policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content"),
        sync: await outcome("sync_now", { expectedGeneration: "1:1" }),
        refresh: await outcome("refresh_sync_access", {}),
        missingKey: await outcome("sync_now", {}),
        unknown: await outcome("Sync_now", {}),
        updater: await outcome("plugin:updater|check", {}),
        windowTitle: await outcome("plugin:window|title", {}),
        mailto: await outcome("plugin:opener|open_url", { url: "mailto:someone@example.com" }),
        fetchFailed,
        opened: window.open("https://example.com/") === null,
        switches: window.korvelSwitches,
        switchesFrozen: Object.isFrozen(window.korvelSwitches),
        library: document.querySelector(".library-toggle, .library-panel") !== null,
      };
    });
    assert.equal(result.title, "Korvel");
    assert.equal(result.theme, "light");
    assert.match(result.policy, /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
    assert.deepEqual(result.sync.err, { code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel." });
    assert.deepEqual(result.refresh, { ok: null });
    assert.match(result.missingKey.err, /^invalid args `expectedGeneration` for command `sync_now`/);
    assert.equal(result.unknown.err, "Command Sync_now not found");
    assert.match(result.updater.err, /not allowed/);
    assert.deepEqual(result.windowTitle, { ok: "Korvel" });
    assert.deepEqual(result.mailto.err, { code: "blocked", message: "Korvel only opens http and https links." });
    assert.equal(result.fetchFailed, true);
    assert.equal(result.opened, true);
    // The shipped build hands the page both switches off: no Library anywhere.
    assert.deepEqual(result.switches, { cloudSync: false, voiceEditing: false });
    assert.equal(result.switchesFrozen, true);
    assert.equal(result.library, false);

    // The document, the interface and code are set in the page's own faces:
    // every character of each sample is drawn by a face of the expected family
    // loaded from the assets, none by a font of this machine. The probe goes
    // into the window itself, not the start frame that the window replaces.
    await app.page.waitForFunction(() => document.querySelector(".app:not([data-starting])"), null, { timeout: 30000 });
    await app.page.evaluate(async () => {
      const probe = document.createElement("div");
      probe.id = "font-probe";
      probe.innerHTML = `
        <div class="doc-editor"><p id="font-document">Plain Ærø Łódź Кириллица Ѣ Ґ Ελληνικά Tiếng Việt</p><p id="font-document-italic"><em>Italic Ærø Кириллица Ελληνικά Việt</em></p>
        <pre id="font-code">code() Ærø Кириллица Ѣ Việt ▒ ┼</pre></div>
        <button type="button" id="font-interface">Interface Ærø Łódź</button><em id="font-interface-italic">Italic Łódź</em>`;
      document.querySelector(".app:not([data-starting])").append(probe);
      void probe.offsetHeight;
      await document.fonts.ready;
    });
    const cdp = await app.page.context().newCDPSession(app.page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const fontsOf = async (selector) => {
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
      return (await cdp.send("CSS.getPlatformFontsForNode", { nodeId })).fonts;
    };
    for (const [selector, family] of [
      ["#font-document", /^Source Serif 4/],
      ["#font-document-italic em", /^Source Serif 4/],
      ["#font-code", /^Geist Mono/],
      ["#font-interface", /^Instrument Sans/],
      ["#font-interface-italic", /^Instrument Sans/],
    ]) {
      const fonts = await fontsOf(selector);
      assert.ok(fonts.length > 0, selector);
      for (const font of fonts) {
        assert.ok(font.isCustomFont, `${selector} falls back to the system's ${font.familyName}`);
        assert.match(font.familyName, family, selector);
      }
    }
    const faces = await app.page.evaluate(() => [...document.fonts].filter((face) => face.status === "loaded").map((face) => `${face.family} ${face.style}`));
    for (const face of ["Source Serif 4 Variable normal", "Source Serif 4 Variable italic", "Geist Mono Variable normal", "Instrument Sans Variable normal", "Instrument Sans Variable italic"]) {
      assert.ok(faces.some((loaded) => loaded.replace(/"/g, "") === face), `${face} is loaded`);
    }
    await screenshot(display.display, "window-fonts.png");
    await app.page.evaluate(() => document.getElementById("font-probe").remove());

    // Navigation away from the embedded page is refused.
    await app.page.evaluate(() => (location.href = "https://example.com/"));
    await sleep(500);
    assert.equal(app.page.url(), "app://localhost/index.html");

    const origin = await windowOrigin(display.display);
    assert.equal(origin.width, 1200);
    const file = await captureDisplay(display.display, "window.png");
    assert.ok(statSync(file).size > 1000);
  } catch (error) {
    await stopShipped();
    throw error;
  }
});

test("korvel: voice is off, its button disabled with the reason", async () => {
  const { page } = await shippedApp();
  try {
    await page.waitForFunction(() => document.querySelector(".voice-badge")?.textContent === "Voice off", null, { timeout: 10000 });
    const button = await page.evaluate(() => {
      const b = document.querySelector(".voice-button");
      return { disabled: b.disabled, title: b.title };
    });
    assert.deepEqual(button, {
      disabled: true,
      title: "Voice editing isn't switched on in this build of Korvel yet. The rest of the app is unaffected.",
    });
  } catch (error) {
    await stopShipped();
    throw error;
  }
});

test("a second launch hands over and exits 0; a failed context exits 101", async () => {
  const app = await shippedApp();
  try {
    // The first instance's start-up load wrote the settings; the second launch must not touch them.
    const settingsFile = join(app.home, "data", "com.harrowfields.korvel", "settings.json");
    const statBefore = statSync(settingsFile);
    const bytes = readFileSync(settingsFile);
    // A launch that hangs instead of handing over is killed by exitCodeOf and fails the check.
    assert.equal(await exitCodeOf("korvel", appEnv(display.display, app.home)), 0);
    // The same data folder reached through a link is the same instance.
    const linked = join(app.home, "linked-data");
    symlinkSync(join(app.home, "data"), linked);
    assert.equal(await exitCodeOf("korvel", { ...appEnv(display.display, app.home), XDG_DATA_HOME: linked }), 0);
    // The first instance is unharmed and the second left the per-user stores alone.
    assert.equal(await app.page.evaluate(() => document.title), "Korvel");
    const statAfter = statSync(settingsFile);
    assert.equal(statAfter.ino, statBefore.ino);
    assert.deepEqual(readFileSync(settingsFile), bytes);
  } catch (error) {
    await stopShipped();
    throw error;
  }
  // A home of its own: the shared window still runs, and this launch must not hand over to it.
  const home = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const env = { ...appEnv(display.display, home), KORVEL_DEPLOYMENT_FILE: join(home, "missing.json") };
  assert.equal(await exitCodeOf("korvel-dev", env), 101);
});

/** Resolves once the host has taken the page's subscriptions: it answers the page's calls in the order they were made. */
const subscribed = (page) => page.evaluate(() => window.korvelHost.invoke("plugin:window|title", "{}"));

test("menu: accelerators reach the page, Edit works in the page, Exit waits for the page", async () => {
  const app = await shippedApp();
  try {
    const { page } = app;
    const origin = await windowOrigin(display.display);
    // No window manager runs under Xvfb: a click gives the window the keyboard.
    await xdotool(display.display, "mousemove", String(origin.x + 600), String(origin.y + 400), "click", "1");
    await xdotool(display.display, "windowfocus", "--sync", origin.id);

    // Ctrl+S is the Save item's accelerator: the page hears "document-save".
    await page.evaluate(() => {
      window.__menu = [];
      window.korvelHost.listen("korvel:document-menu", (json) => window.__menu.push(JSON.parse(json)));
    });
    await subscribed(page);
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await page.waitForFunction(() => window.__menu.includes("document-save"), null, { timeout: 15000 });

    // Behind a page dialog the File items do nothing: Ctrl+N with Settings open reaches the page and leaves the welcome screen.
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+comma");
    await page.waitForFunction(() => document.querySelector('.settings-dialog[aria-modal="true"]'), null, { timeout: 15000 });
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+n");
    await page.waitForFunction(() => window.__menu.includes("document-new"), null, { timeout: 15000 });
    await xdotool(display.display, "key", "Escape");
    await page.waitForFunction(() => !document.querySelector(".settings-dialog"), null, { timeout: 15000 });
    assert.ok(await page.evaluate(() => document.querySelector(".welcome") !== null && document.querySelector(".doc-editor")?.closest("[hidden]") !== null));

    // Edit > Select All then Edit > Cut, chosen from the menu itself, act on the page's field.
    await page.evaluate(() => {
      const field = document.createElement("textarea");
      field.id = "probe";
      field.value = "menu text";
      document.body.append(field);
      field.focus();
    });
    // Alt+E opens Edit by its access key, wherever the fonts put it on the bar,
    // with its first item (Undo) chosen.
    const chooseEdit = async (downs) => {
      const closed = await openMenu(display.display, () => xdotool(display.display, "key", "--clearmodifiers", "alt+e"));
      for (let i = 0; i < downs; i++) await xdotool(display.display, "key", "Down");
      await xdotool(display.display, "key", "Return");
      await closed();
    };
    await chooseEdit(5); // Select All
    await chooseEdit(2); // Cut
    await page.waitForFunction(() => document.getElementById("probe").value === "", null, { timeout: 15000 });
    await screenshot(display.display, "menu-edit.png");

    // Alt with a letter that opens no menu types nothing; Alt+F opens File at New, four above Open Recent.
    await xdotool(display.display, "type", "--delay", "15", "kept");
    await page.waitForFunction(() => document.getElementById("probe").value === "kept", null, { timeout: 15000 });
    await xdotool(display.display, "key", "--clearmodifiers", "alt+q", "alt+shift+z", "super+q");
    await openMenu(display.display, () => xdotool(display.display, "key", "--clearmodifiers", "alt+f"));
    await screenshot(display.display, "menu-file-by-access-key.png");
    await xdotool(display.display, "key", "Down", "Down", "Down", "Down", "Return");
    await page.waitForFunction(() => window.__menu.includes("document-recent"), null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => document.getElementById("probe").value), "kept");

    // A page that listens for the close holds Exit back until it destroys the window:
    // with unsaved work (the sample opens unsaved) it asks first.
    await page.evaluate(() => [...document.querySelectorAll(".welcome button")].find((b) => b.textContent === "Try a sample").click());
    await page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Unsaved changes");
    await page.evaluate(() => {
      window.__closeAsked = 0;
      window.korvelHost.listen("korvel:close-requested", () => (window.__closeAsked += 1));
    });
    await subscribed(page);
    // Ctrl+W belongs to the one Close Window action, listed under File and Window.
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+w");
    await page.waitForFunction(() => window.__closeAsked === 1, null, { timeout: 15000 });
    assert.doesNotMatch(app.output, /Ambiguous shortcut/);
    await page.waitForFunction(() => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") === "Save changes before closing?");
    await page.evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Cancel").click());
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    await openMenu(display.display, () => xdotool(display.display, "key", "--clearmodifiers", "alt+f"));
    await xdotool(display.display, "key", "Up", "Return"); // the last File item: Exit
    await page.waitForFunction(() => window.__closeAsked === 2, null, { timeout: 15000 });
    await sleep(300);
    assert.equal(app.child.exitCode, null, "the window stayed open");
    await page.waitForFunction(() => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") === "Save changes before closing?");
    // The window goes away with the call, so its answer is not awaited.
    await page
      .evaluate(() => void setTimeout(() => window.korvelHost.invoke("plugin:window|destroy", "{}"), 50))
      .catch(() => {});
    assert.equal(await within(app.exited, 10000), 0);
  } finally {
    await stopShipped();
  }
});

test("the page's stored preferences outlive a restart, also one ended by a signal right after the write, in a private folder without a web cache", async () => {
  let app = await startApp({ display: display.display });
  const home = app.home;
  try {
    await app.page.evaluate(() => {
      localStorage.setItem("korvel.theme", "dark");
      localStorage.setItem("korvel.lineNumbers", "true");
    });
    // The window goes away with the call, so its answer is not awaited.
    await app.page.evaluate(() => void setTimeout(() => window.korvelHost.invoke("plugin:window|destroy", "{}"), 50)).catch(() => {});
    assert.equal(await within(app.exited, 15000), 0);
  } finally {
    await app.stop();
  }
  app = await startApp({ display: display.display, home });
  try {
    const seen = await app.page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      lineNumbers: localStorage.getItem("korvel.lineNumbers"),
    }));
    assert.deepEqual(seen, { theme: "dark", lineNumbers: "true" });
    // A logout or a kill sends SIGTERM; the web engine would otherwise drop its last seconds of writes.
    await app.page.evaluate(() => localStorage.setItem("korvel.lineNumbers", "false"));
    app.child.kill("SIGTERM");
    assert.equal(await within(app.exited, 15000), 0);
  } finally {
    await app.stop();
  }
  app = await startApp({ display: display.display, home });
  try {
    assert.equal(await app.page.evaluate(() => localStorage.getItem("korvel.lineNumbers")), "false");
    const folder = join(home, "data", "com.harrowfields.korvel", "web-profile");
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    const names = readdirSync(folder, { recursive: true }).map(String);
    assert.ok(!names.some((name) => /(^|\/)(Cache|Cookies)(\/|$)/.test(name)), names.join(", "));
  } finally {
    await app.stop();
  }
});

/** Puts an unsaved document in the window: the recovered one when the window offers it, else the sample. */
async function openUnsavedDocument(page) {
  await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome") || document.querySelector('[aria-label="Recover unfinished work"]'), null, { timeout: 30000 });
  await page.evaluate(() => {
    const buttons = [...document.querySelectorAll('[aria-label="Recover unfinished work"] button, .welcome button')];
    (buttons.find((b) => b.textContent === "Restore") ?? buttons.find((b) => b.textContent === "Try a sample")).click();
  });
  await page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Unsaved changes", null, { timeout: 30000 });
}

test("SIGTERM ends the program without waiting for the page, sent to the process or to its whole group, with or without a document; the next launch shows the window", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  // Each launch also shows that the one before it really ended: a hung instance would take the launch over.
  const launches = [[false, "group"], [false, "process"], [true, "group"], [true, "process"], [null, null]];
  for (const [withDocument, target] of launches) {
    const app = await startApp({ display: display.display, home, ownGroup: true });
    try {
      await app.page.waitForFunction(() => document.querySelector(".app:not([data-starting])"), null, { timeout: 30000 });
      assert.equal((await windowOrigin(display.display)).width, 1200);
      if (target === null) break;
      if (withDocument) await openUnsavedDocument(app.page);
      // A logout signals the whole group: the web engine's processes go at the same moment as the program.
      if (target === "group") app.signalGroup("SIGTERM");
      else app.child.kill("SIGTERM");
      const outcome = await within(app.exited, 40000);
      assert.equal(outcome, 0, `SIGTERM to the ${target}${withDocument ? " with a document open" : ""}`);
    } finally {
      await app.stop();
    }
  }
});

test("Follow the system: the page starts in the desktop's dark scheme and follows each change the portal tells of", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const schemeFile = join(home, "color-scheme");
  // 1 prefers dark, 2 prefers light, as the portal's appearance setting has it.
  const setScheme = (value) => {
    writeFileSync(`${schemeFile}.new`, value);
    renameSync(`${schemeFile}.new`, schemeFile);
  };
  setScheme("1");
  const ready = join(home, "portal-ready");
  const portal = join(buildDir, "korvel-fake-portal");
  const launcher = [
    "dbus-run-session", "--", "sh", "-c",
    `"${portal}" "${schemeFile}" > "${ready}" & for i in $(seq 200); do [ -s "${ready}" ] && break; sleep 0.05; done; exec "$0"`,
  ];
  const app = await startApp({ display: display.display, home, launcher });
  try {
    const { page } = app;
    const themeIs = (theme) => page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme, { timeout: 15000 });
    assert.equal(await page.evaluate(() => [localStorage.getItem("korvel.theme"), matchMedia("(prefers-color-scheme: dark)").matches, document.documentElement.dataset.theme].join()), ",true,dark");
    setScheme("2");
    await themeIs("light");
    setScheme("1");
    await themeIs("dark");
  } finally {
    await app.stop();
  }
});
