// The real window's page with the window's own agent. The scripted host of
// pageServer.mjs answers `llm_chat` from window.korvelAgentScript.
import { createRoot } from "react-dom/client";
import { WindowPage } from "../../../interface/app/App";
import { startTheme } from "../../../interface/ui/theme";
import "../../../interface/assets/fonts";
import "../../../interface/assets/style.css";

startTheme();
createRoot(document.getElementById("root")!).render(<WindowPage />);
