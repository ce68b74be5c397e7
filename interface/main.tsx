import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { loadPrivacyState } from "./editor/privacyState";
import { invoke } from "./host/invoke";
import { startTheme } from "./theme";
import { startCommandKeyGuard } from "./ui/modifiedKeys";
import "./assets/style.css";

startTheme();
startCommandKeyGuard();
void loadPrivacyState(() => invoke("get_settings"));
createRoot(document.getElementById("root")!).render(<App />);
