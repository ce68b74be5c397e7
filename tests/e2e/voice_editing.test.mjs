// Voice editing in the real window: Chromium's fake microphone, a real WebRTC
// peer as the speech provider (tests/fakes/voice_provider.mjs) in front of the
// fake product service, a spoken request turned into a proposal on the named
// line, and every session confirmed closed, also across a killed window.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deploymentFile, scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { startVoiceProvider } from "../fakes/voice_provider.mjs";
import { focusEditor, screenshot as capture, sleep, startDevAppInKeyring, startDisplay, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const flags = [process.getuid?.() === 0 ? "--no-sandbox" : "", "--use-fake-device-for-media-stream"].join(" ").trim();
const screenshot = (name) => capture(display.display, name);
const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);
const type = (text) => xdotool(display.display, "type", "--delay", "15", text);

const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });
const badge = (page) => page.evaluate(() => document.querySelector(".voice-badge")?.textContent ?? null);
const stored = (page, name) => page.evaluate((k) => localStorage.getItem(k), name);
const PENDING = "korvel.voicePendingSession";
const until = async (check, what, timeout = 20000) => {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - started > timeout) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
};
// Asked from here each time rather than by a poller left in the page, which a
// page busy drawing the listening animation on a loaded machine can starve.
const inPage = (page, check, arg, timeout = 20000) => until(() => page.evaluate(check, arg), String(check), timeout);
const badgeIs = (page, text, timeout = 20000) => inPage(page, (t) => document.querySelector(".voice-badge")?.textContent === t, text, timeout);
const voiceRequests = (provider) => provider.log().filter((r) => r.target.startsWith("/v1/voice/sessions"));

function start(home, provider, fake) {
  return startDevAppInKeyring({
    display: display.display,
    home,
    env: { QTWEBENGINE_CHROMIUM_FLAGS: flags, KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: provider.url, auth: `${fake.url}/auth` }) },
  });
}

async function signIn(page) {
  const answer = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
  assert.equal(JSON.parse(answer).authenticated, true);
}

/** A new document with three paragraphs, typed. */
async function threeParagraphs(page) {
  await inPage(page, () => document.querySelector(".app:not([data-starting]) .welcome") !== null, null, 30000);
  await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
  await focusEditor(display.display, page);
  await type("The first line.");
  await key("Return");
  await type("The second line is far too long for what it says.");
  await key("Return");
  await type("The third line.");
  await inPage(page, () => document.querySelectorAll(".doc-editor > p").length === 3, null, 5000);
}

const clickPrivacySwitch = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".settings-dialog label")].find((l) => l.textContent === "Screen private details on this device before sending").querySelector("input").click(),
  );

/** Clicks the first enabled button matching `selector` (with the text, when given), waiting for it. */
async function pressButton(page, selector, text) {
  const enabled = ([selector, text]) => [...document.querySelectorAll(selector)].some((b) => !b.disabled && (text === null || b.textContent === text));
  await inPage(page, enabled, [selector, text ?? null], 20000);
  await page.evaluate((args) => [...document.querySelectorAll(args[0])].find((b) => !b.disabled && (args[1] === null || b.textContent === args[1])).click(), [selector, text ?? null]);
}
const pressVoice = (page) => pressButton(page, ".voice-button");

async function listening(page, provider) {
  // Up to 10 s of ICE gathering on each side before the connection even opens.
  await badgeIs(page, "Listening", 30000);
  await until(() => provider.session().rtp > 0, "microphone audio");
}

test("a spoken request becomes a proposal on its line; stop, a killed window, privacy mode and a refused arm all close the session", async () => {
  const fake = await startFakeService();
  const provider = await startVoiceProvider({ upstream: fake.url });
  const home = mkdtempSync(join(tmpdir(), "korvel-voice-"));
  await scriptSignedInAccount(fake);
  let app = await start(home, provider, fake);
  try {
    let { page } = app;
    await signIn(page);
    await threeParagraphs(page);

    // 1. The first press shows the disclosure; accepting it starts voice and is remembered.
    await page.evaluate(() => localStorage.setItem("korvel.voiceAudioDisclosure", JSON.stringify({ v: 1, ack: true })));
    await pressVoice(page);
    await inPage(page, () => document.querySelector(".voice-disclosure") !== null, null, 5000);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Start voice editing");
    await screenshot("voice-disclosure.png");
    await pressButton(page, ".voice-disclosure button", "Start voice editing");
    assert.deepEqual(JSON.parse(await stored(page, "korvel.voiceAudioDisclosure")), { v: 2, ack: true });

    // 2. Audio reaches the provider, the readiness note too; the blocks are numbered.
    await listening(page, provider);
    const sessionId = provider.session().id;
    assert.equal(await stored(page, PENDING), sessionId);
    await until(() => provider.session().events.some((e) => e.type === "session.thinking.append" && e.content.startsWith("The app is ready.")), "the readiness note");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".doc-editor .doc-line")].map((e) => e.dataset.line)), ["1", "2", "3"]);
    await screenshot("voice-listening.png");

    // 2b. The listening button draws only when its level moves: muted, the level stays at 0 and no frame is drawn.
    // The button's frames go to its drawing worker; each one sent is a drawing.
    await page.evaluate(() => {
      const post = Worker.prototype.postMessage;
      window.__orbFrames = 0;
      Worker.prototype.postMessage = function (message, ...rest) {
        if (message && typeof message === "object" && "frame" in message) window.__orbFrames++;
        return post.call(this, message, ...rest);
      };
    });
    await pressButton(page, ".voice-mute", "Mute");
    await badgeIs(page, "Muted");
    const frames = () => page.evaluate(() => window.__orbFrames);
    // Settled once two readings half a second apart agree; then it stays so.
    let settled = await frames();
    await until(async () => {
      await sleep(500);
      const now = await frames();
      return now === settled || ((settled = now), false);
    }, "the muted button to settle");
    await sleep(1500);
    assert.equal(await frames(), settled, "the muted button kept drawing");
    await pressButton(page, ".voice-mute", "Unmute");
    await badgeIs(page, "Listening");

    // 3-4. The spoken request: the model names line 2, the agent proposes, the provider hears back.
    await fake.script("POST", "/v1/chat/completions", chatReply('{"action":"edit","from_line":2,"to_line":2,"instruction":"make line two shorter"}'));
    await fake.script("POST", "/v1/chat/completions", chatReply("The second line is short."));
    provider.say("make line two shorter, submit command");
    await inPage(page, () => document.querySelector(".voice-heard")?.textContent.includes("submit command"), null, 15000);
    await inPage(page, () => document.querySelector(".comment-card .badge")?.textContent === "Proposed", null, 30000);
    const chats = provider.log().filter((r) => r.target === "/v1/chat/completions").map((r) => JSON.parse(r.body));
    assert.equal(chats[0].tools ?? null, null);
    const asked = chats[0].messages.at(-1).content;
    assert.match(asked, /^Document outline:\n1\. \[paragraph\] The first line\.\n2\. \[paragraph\] The second line is far too long for what it says\.\n3\. \[paragraph\] The third line\.$/m);
    assert.match(asked, /They said:\n"""\nmake line two shorter\n"""/);
    const proposal = await page.evaluate(() => {
      const line = document.querySelector('.doc-editor .doc-line[data-line="2"]');
      return { inserted: line.querySelector(".annot-insert")?.textContent ?? null, others: document.querySelectorAll('.doc-line:not([data-line="2"]) .annot-insert').length };
    });
    assert.ok(proposal.inserted, "no tracked insertion on line 2");
    assert.equal(proposal.others, 0);
    await until(
      () => provider.session().events.some((e) => e.type === "session.commentary.append" && e.content === "Working on line 2. The change will appear as a proposal for you to accept or reject."),
      "the spoken answer",
    );
    await screenshot("voice-proposed.png");

    // 5. Stop: the end says user_stopped, the service says closed, the receipt goes.
    await pressVoice(page);
    await until(async () => (await stored(page, PENDING)) === null, "the receipt to clear");
    const ends = voiceRequests(provider).filter((r) => r.target.endsWith("/end"));
    assert.deepEqual(ends.map((r) => JSON.parse(r.body).reason), ["user_stopped"]);
    assert.equal(await badge(page), null);

    // 6. A window killed as a session opens: the restart reads the receipt, finds the session active and ends it.
    // Killed the moment the service has the start: the web engine writes local storage out in batches, seconds
    // to a minute late, so only the host's copy can be on disk by then.
    const starts = () => voiceRequests(provider).filter((r) => r.method === "POST" && r.target === "/v1/voice/sessions").length;
    const startsBefore = starts();
    await pressVoice(page);
    await until(() => starts() > startsBefore, "the session's start at the service", 30000);
    process.kill(-app.child.pid, "SIGKILL");
    const killed = provider.session().id;
    assert.notEqual(killed, sessionId);
    await app.exited;
    await app.stop();
    const seenBefore = voiceRequests(provider).length;
    app = await start(home, provider, fake);
    page = app.page;
    // The page's own copy of the receipt may never have reached disk: wait for the service to hear the end.
    const killedRequests = () => voiceRequests(provider).slice(seenBefore).filter((r) => r.target.includes(killed));
    await until(() => killedRequests().some((r) => r.target.endsWith("/end")), "the restart to close the session", 30000);
    await until(async () => (await stored(page, PENDING)) === null, "the receipt to clear after the restart");
    const afterRestart = killedRequests();
    assert.deepEqual(
      afterRestart.map((r) => [r.method, r.target.slice(r.target.lastIndexOf("/") + 1), r.body ? JSON.parse(r.body).reason : undefined]),
      [
        ["GET", killed, undefined],
        ["POST", "end", "client_error"],
      ],
    );

    // 7a. Privacy mode switched on while listening stops the microphone with its reason.
    await inPage(page, () => document.querySelector('[role="dialog"][aria-label="Recover unfinished work"]') !== null, null, 20000);
    await pressButton(page, '[role="dialog"] button', "Restore");
    await inPage(page, () => document.querySelectorAll(".doc-editor > p").length === 3, null, 10000);
    await pressVoice(page);
    // The accepted disclosure lives in the page's storage, which the killed window may not have written
    // out yet: then it is asked again, and accepted again.
    await inPage(page, () => document.querySelector(".voice-disclosure, .voice-badge") !== null, null, 20000);
    if (await page.evaluate(() => document.querySelector(".voice-disclosure") !== null)) {
      console.log("the disclosure was asked again after the killed window");
      await pressButton(page, ".voice-disclosure button", "Start voice editing");
    }
    await listening(page, provider);
    // The badge opens Settings.
    await pressButton(page, ".voice-badge");
    await inPage(page, () => document.querySelector(".settings-dialog") !== null, null, 10000);
    await clickPrivacySwitch(page);
    // The model's terms come first unless this device accepted them already.
    await until(async () => provider.session().ended.includes("privacy_mode") || (await page.evaluate(() => document.querySelector(".privacy-terms-dialog") !== null)), "the terms or the privacy end");
    if (!provider.session().ended.includes("privacy_mode")) {
      await page.evaluate(() => document.querySelector(".privacy-terms-dialog input[type=checkbox]").click());
      await pressButton(page, ".privacy-terms-dialog button", "Accept and download the model");
    }
    await until(() => provider.session().ended.includes("privacy_mode"), "the privacy end");
    await inPage(
      page,
      () => document.querySelector(".voice-badge")?.title.startsWith("Privacy mode was turned on, so the microphone was stopped. Speech cannot be screened the way text is."),
      null,
      10000,
    );
    await until(async () => (await stored(page, PENDING)) === null, "the privacy session's receipt to clear");

    // 7b. Privacy mode off again in the page, then on in the settings the host reads only: the host
    // refuses the arm, its message shows, nothing reaches the service.
    await clickPrivacySwitch(page);
    await pressButton(page, ".settings-dialog button", "Close");
    await inPage(page, () => !document.querySelector(".settings-dialog"), null, 10000);
    await page.evaluate(() => window.korvelHost.invoke("set_privacy_mode_enabled", JSON.stringify({ enabled: true })));
    const before = voiceRequests(provider).length;
    await pressVoice(page);
    await inPage(page, () => document.querySelector(".voice-badge")?.title === "Voice editing is unavailable in privacy mode.", null, 20000);
    assert.equal(await badge(page), "Voice stopped");
    assert.equal(voiceRequests(provider).length, before);
    assert.equal(await stored(page, PENDING), null);
  } catch (error) {
    // What the window and the provider last saw, for a failure on a loaded machine.
    const badgeState = await app.page
      .evaluate(() => [document.querySelector(".voice-badge")?.textContent, document.querySelector(".voice-badge")?.title, [...document.querySelectorAll(".voice-button")].map((b) => [b.disabled, b.title])])
      .catch(() => null);
    console.log("voice at failure:", JSON.stringify(badgeState), JSON.stringify(provider.log().map((r) => [r.method, r.target])));
    throw error;
  } finally {
    await app.stop();
    await provider.close();
    await fake.close();
  }
});
