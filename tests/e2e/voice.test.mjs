// The microphone gate in the real window: the page's getUserMedia reaches the
// host's permission hook, which admits one request within 30 s of an arm.
// Chromium's fake capture device stands in for a microphone; the permission
// prompt itself is the host's, never faked.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { sleep, startApp, startDisplay, within } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const flags = [process.getuid?.() === 0 ? "--no-sandbox" : "", "--use-fake-device-for-media-stream"].join(" ").trim();

function start(home) {
  return startApp({ executable: "korvel-dev", display: display.display, home, env: { QTWEBENGINE_CHROMIUM_FLAGS: flags } });
}

/** Runs the named steps in the page in order and answers each one's outcome. */
function inPage(page, steps) {
  return page.evaluate(async (steps) => {
    const invoke = (name, args) => window.korvelHost.invoke(name, JSON.stringify(args)).then(JSON.parse);
    const capture = async (constraints) => {
      try {
        const stream = await navigator.mediaDevices.getUserMedia(constraints);
        const kinds = stream.getTracks().map((t) => t.kind).join(",");
        stream.getTracks().forEach((t) => t.stop());
        return kinds;
      } catch (error) {
        return error.name;
      }
    };
    const out = [];
    for (const [kind, value] of steps) {
      if (kind === "arm") out.push(await invoke("voice_arm_microphone", { requestId: value }));
      else if (kind === "disarm") out.push(await invoke("voice_disarm_microphone", { requestId: value }));
      else if (kind === "mic") out.push(await capture({ audio: true }));
      else if (kind === "camera") out.push(await capture({ video: true }));
      else if (kind === "both") out.push(await capture({ audio: true, video: true }));
      else if (kind === "store") out.push((localStorage.setItem("korvel.voiceProbe", value), value));
      else if (kind === "read") out.push(localStorage.getItem("korvel.voiceProbe"));
    }
    return out;
  }, steps);
}

test("getUserMedia: one microphone request per arm, nothing else, no grant kept across a restart; local storage kept", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-e2e-voice-"));
  let app = await start(home);
  try {
    assert.deepEqual(
      await inPage(app.page, [
        ["mic"],
        ["arm", "a"],
        ["mic"],
        ["mic"],
        // Other kinds are refused and leave the arm for the microphone.
        ["arm", "b"],
        ["camera"],
        ["both"],
        ["mic"],
        // A later arm replaces an earlier one; disarming the earlier id leaves it.
        ["arm", "c"],
        ["arm", "d"],
        ["disarm", "c"],
        ["mic"],
        ["arm", "e"],
        ["disarm", "e"],
        ["mic"],
        ["store", "kept"],
        ["arm", "old"],
      ]),
      [
        "NotAllowedError",
        null,
        "audio",
        "NotAllowedError",
        null,
        "NotAllowedError",
        "NotAllowedError",
        "audio",
        null,
        null,
        null,
        "audio",
        null,
        null,
        "NotAllowedError",
        "kept",
        null,
      ],
    );
    const armed = Date.now();

    // Meanwhile, in a window of its own: a request allowed in the last run is not remembered in the next.
    const otherHome = mkdtempSync(join(tmpdir(), "korvel-e2e-voice-"));
    let other = await start(otherHome);
    try {
      assert.deepEqual(await inPage(other.page, [["store", "kept"], ["arm", "f"], ["mic"]]), ["kept", null, "audio"]);
      // Closed as the user closes it, so the page's storage is written out; the answer goes with the window.
      await other.page.evaluate(() => void setTimeout(() => window.korvelHost.invoke("plugin:window|destroy", "{}"), 50)).catch(() => {});
      assert.equal(await within(other.exited, 10000), 0);
      await other.stop();
      other = await start(otherHome);
      // The page's own storage is kept, so a voice receipt outlives the run.
      assert.deepEqual(await inPage(other.page, [["read"], ["mic"], ["arm", "g"], ["mic"]]), ["kept", "NotAllowedError", null, "audio"]);
    } finally {
      await other.stop();
    }

    // The arm admits a request for 30 s only: the host's clock has to pass them.
    await sleep(Math.max(0, 31000 - (Date.now() - armed)));
    // The 31-second-old arm is refused, and gone.
    assert.deepEqual(await inPage(app.page, [["mic"], ["mic"]]), ["NotAllowedError", "NotAllowedError"]);
  } finally {
    await app.stop();
  }
});
