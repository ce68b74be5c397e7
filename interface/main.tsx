// First: its reads of the host go out before the rest of the entry evaluates.
import "./app/hostReads";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { holdStartInput, StartFrame } from "./app/startFrame";
import { startWindowPage } from "./app/startup";
import { initCrashReporting } from "./diagnostics/crashReporting";
import { startTheme } from "./ui/theme";
import "./assets/fonts";
import "./assets/style.css";

startTheme();
startWindowPage();
const root = createRoot(document.getElementById("root")!);
const input = holdStartInput();
// The stored consent, asked for by ./app/hostReads (at most 1.5 s); the window,
// with the settings box and the reports, mounts only once it is known.
const consent = initCrashReporting();
flushSync(() => root.render(<StartFrame input={input} />));

// The editor and the document workspace load once the welcome screen has
// painted (a hidden window paints nothing, so it does not wait). The screen in
// the page's markup has often painted before the entry ran: then at once.
let loading = false;
const loadWindow = () => {
  if (loading) return;
  loading = true;
  void Promise.all([consent, import("./app/App")]).then(([, { WindowPage }]) => root.render(<WindowPage start={input} />));
};
const painted = () => performance.getEntriesByName("first-contentful-paint").length > 0;
if (document.visibilityState === "hidden" || painted()) loadWindow();
else {
  new PerformanceObserver((_list, observer) => {
    if (!painted()) return;
    observer.disconnect();
    loadWindow();
  }).observe({ type: "paint" });
  requestAnimationFrame(() => setTimeout(loadWindow));
  setTimeout(loadWindow, 1000);
}
