import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { startTheme } from "./theme";
import "./assets/style.css";

startTheme();
createRoot(document.getElementById("root")!).render(<App />);
