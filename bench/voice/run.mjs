// Voice session benchmark: the window stays responsive while it listens.
// korvel-dev under Xvfb with Chromium's fake microphone, the fake WebRTC
// provider in front of the fake product service. In each run a new window
// starts a session; while it listens, the page asks the host for its settings
// every 450 ms and times each answer; then a spoken command ending in "submit
// command" is timed from the end of speech (the provider's last transcript
// piece) to the model's request arriving.
// Goals: host answers within 100 ms at the median; a spoken command reaches
// the model within 600 ms at the median.
//   node bench/voice/run.mjs [runs] [calls]     (build first: ninja -C build)
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deploymentFile, scriptSignedInAccount, startFakeService } from "../../tests/harness/fake_service.mjs";
import { startVoiceProvider } from "../../tests/fakes/voice_provider.mjs";
import { focusEditor, sleep, startDevAppInKeyring, startDisplay, xdotool } from "../../tests/e2e/app.mjs";
import { median } from "../desktop.mjs";
import { reportGoals } from "../goals.mjs";

const RUNS = Number(process.argv[2] ?? 3);
const CALLS = Number(process.argv[3] ?? 10);
const HOST_GOAL_MS = 100;
const SPEECH_GOAL_MS = 600;

const flags = [process.getuid?.() === 0 ? "--no-sandbox" : "", "--use-fake-device-for-media-stream"].join(" ").trim();
const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });

async function until(check, what, timeout = 30000) {
  const started = Date.now();
  for (;;) {
    if (await check()) return;
    if (Date.now() - started > timeout) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const display = await startDisplay();
const answers = [];
const reached = [];
const audio = [];

/** One window, one session: the host's answers while listening, then one spoken command. */
async function run() {
  const fake = await startFakeService();
  const provider = await startVoiceProvider({ upstream: fake.url });
  await scriptSignedInAccount(fake);
  const app = await startDevAppInKeyring({
    display: display.display,
    home: mkdtempSync(join(tmpdir(), "korvel-bench-voice-")),
    env: { QTWEBENGINE_CHROMIUM_FLAGS: flags, KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: provider.url, auth: `${fake.url}/auth` }) },
  });
  const { page } = app;
  const inPage = (check, arg, what) => until(() => page.evaluate(check, arg), what);
  try {
    await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
    await inPage(() => document.querySelector(".app:not([data-starting]) .welcome") !== null, null, "the welcome screen");
    await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await inPage(() => document.querySelector(".doc-editor") !== null, null, "the editor");
    await focusEditor(display.display, page);
    for (const [i, line] of ["The first line.", "The second line is far too long for what it says.", "The third line."].entries()) {
      if (i > 0) await xdotool(display.display, "key", "--clearmodifiers", "Return");
      await xdotool(display.display, "type", "--delay", "15", line);
    }
    await page.evaluate(() => localStorage.setItem("korvel.voiceAudioDisclosure", JSON.stringify({ v: 2, ack: true })));
    await inPage(() => [...document.querySelectorAll(".voice-button")].some((b) => !b.disabled), null, "the voice button");
    const pressedAt = Date.now();
    await page.evaluate(() => document.querySelector(".voice-button").click());
    await inPage(() => document.querySelector(".voice-badge")?.textContent === "Listening", null, "listening");
    await until(() => provider.session().rtp > 0, "microphone audio");
    audio.push(Date.now() - pressedAt);

    for (let i = 0; i < CALLS; i++) {
      answers.push(
        await page.evaluate(async () => {
          const started = performance.now();
          await window.korvelHost.invoke("get_settings", "{}");
          return performance.now() - started;
        }),
      );
      await sleep(450);
    }

    await fake.script("POST", "/v1/chat/completions", chatReply('{"action":"edit","from_line":2,"to_line":2,"instruction":"make line two shorter"}'));
    await fake.script("POST", "/v1/chat/completions", chatReply("The second line is short."));
    const seen = provider.log().length;
    provider.say("make line two shorter, submit command");
    const spokenAt = Date.now();
    const chat = () => provider.log().slice(seen).find((r) => r.target === "/v1/chat/completions");
    await until(() => chat(), "the model's request");
    reached.push(chat().at - spokenAt);
    await inPage(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed", null, "the proposal");
  } finally {
    await app.stop();
    await provider.close();
    await fake.close();
  }
}

try {
  for (let i = 0; i < RUNS; i++) await run();
  const hostMedian = median(answers);
  const speechMedian = median(reached);
  const verdict = (value, goal) => (value <= goal ? "meets" : "MISSES");
  console.log(`audio reached the provider after the press (ms): ${audio.join(" ")}`);
  console.log(`host answers while listening (ms): ${answers.map((v) => v.toFixed(0)).join(" ")}`);
  console.log(`  median ${hostMedian.toFixed(0)} ms: ${verdict(hostMedian, HOST_GOAL_MS)} the goal of ${HOST_GOAL_MS} ms`);
  console.log(`spoken command to the model (ms): ${reached.join(" ")}`);
  console.log(`  median ${speechMedian} ms: ${verdict(speechMedian, SPEECH_GOAL_MS)} the goal of ${SPEECH_GOAL_MS} ms`);
  reportGoals([
    [`host answers while listening, median ${hostMedian.toFixed(0)} ms <= ${HOST_GOAL_MS} ms`, hostMedian <= HOST_GOAL_MS],
    [`spoken command to the model, median ${speechMedian} ms <= ${SPEECH_GOAL_MS} ms`, speechMedian <= SPEECH_GOAL_MS],
  ]);
} finally {
  display.stop();
}
