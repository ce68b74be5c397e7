// What the page's main thread does from the navigation to the editor ready:
// starts Korvel, reloads its page under a trace with V8's compilation cache
// off (the reload then compiles every script as a cold start does) and prints
// each task of the renderer's main thread of at least 8 ms with the compiles,
// module evaluations, script calls, layouts and collections inside it, in
// milliseconds from the navigation. A reload is not a cold start (the host and
// the engine are warm), but the page's own work is the same.
//   node bench/startup/trace.mjs [trace.json]    (build first: ninja -C build)
import { writeFileSync } from "node:fs";
import { startDisplay } from "../../tests/e2e/app.mjs";
import { launch, sleep } from "../desktop.mjs";
import { mainThreadTasks } from "./traceTasks.mjs";

// blink.user_timing carries the navigation and paint marks.
const CATEGORIES = ["devtools.timeline", "v8", "v8.execute", "blink", "blink.user_timing", "loading", "toplevel", "disabled-by-default-devtools.timeline", "disabled-by-default-v8.compile"];
const out = process.argv[2];

const display = await startDisplay();
try {
  const flags = `${process.getuid?.() === 0 ? "--no-sandbox " : ""}--js-flags=--no-compilation-cache`;
  const app = await launch("korvel", { display: display.display, urlPrefix: "app://localhost/", env: { QTWEBENGINE_CHROMIUM_FLAGS: flags } });
  try {
    await app.page.waitForFunction(() => document.querySelector(".app:not([data-starting])") !== null, null, { timeout: 60000 });
    const cdp = await app.browser.newBrowserCDPSession();
    const events = [];
    cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
    const complete = new Promise((done) => cdp.once("Tracing.tracingComplete", done));
    await cdp.send("Tracing.start", { transferMode: "ReportEvents", traceConfig: { includedCategories: CATEGORIES } });
    await app.page.evaluate(() => location.reload());
    await sleep(5000);
    await cdp.send("Tracing.end");
    await complete;
    if (out) writeFileSync(out, JSON.stringify({ traceEvents: events }));
    const { marks, tasks } = mainThreadTasks(events);
    for (const [name, at] of marks) console.log(`${at.toFixed(0).padStart(6)}  ${name}`);
    for (const task of tasks) console.log(`${task.start.toFixed(0).padStart(6)} +${task.duration.toFixed(0).padStart(4)}  ${task.inside.join(", ")}`);
  } finally {
    await app.stop();
  }
} finally {
  display.stop();
}
