import { createRoot } from "react-dom/client";
import { WindowPage } from "./app/App";
import { startWindowPage } from "./app/startup";
import { initCrashReporting } from "./diagnostics/crashReporting";
import { startTheme } from "./ui/theme";
import "./assets/fonts";
import "./assets/style.css";

startTheme();
startWindowPage();
// The stored consent is asked for first (at most 1.5 s), so the settings box and reports follow it from the start.
void initCrashReporting().then(() => createRoot(document.getElementById("root")!).render(<WindowPage />));
