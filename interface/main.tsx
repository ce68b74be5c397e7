import { createRoot } from "react-dom/client";
import { WindowPage } from "./app/App";
import { startWindowPage } from "./app/startup";
import { startTheme } from "./ui/theme";
import "./assets/fonts";
import "./assets/style.css";

startTheme();
startWindowPage();
createRoot(document.getElementById("root")!).render(<WindowPage />);
