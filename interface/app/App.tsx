import { useEffect, useState } from "react";
import { listen } from "../host/invoke";
import { runsInHost } from "../host/bridge";

export const DOCUMENT_MENU_EVENT = "korvel:document-menu";

/** The window's frame; the document session fills the workspace. */
export function App() {
  const [lastMenuItem, setLastMenuItem] = useState<string | null>(null);
  useEffect(() => listen<string>(DOCUMENT_MENU_EVENT, setLastMenuItem), []);

  return (
    <div className="app" data-in-host={runsInHost() ? "true" : "false"} data-last-menu-item={lastMenuItem ?? ""}>
      <header className="app-bar">
        <span className="app-name">Korvel</span>
      </header>
      <main className="workspace" />
    </div>
  );
}
