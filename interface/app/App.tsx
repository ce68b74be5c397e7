import { useEffect, useState } from "react";
import { hostAgent } from "../agent/agentTurn";
import { listen } from "../host/invoke";
import { runsInHost } from "../host/bridge";
import type { AgentPort } from "../review/agentPorts";
import { createReviewController, type ReviewController } from "../review/reviewController";
import { ReviewWorkspace } from "../review/ReviewWorkspace";
import { useSidebarFrame } from "../review/useSidebarFrame";
import { Icon } from "../ui/icons";
import { AccountArea } from "../account/AccountArea";
import { editorAids, type EditorAids } from "../editor/aids";

export const DOCUMENT_MENU_EVENT = "korvel:document-menu";

export interface AppProps {
  /** The agent that answers comments; the window's own runs through the host. */
  agent?: AgentPort;
}

function useReviewController(agent: AgentPort | undefined): { controller: ReviewController; aids: EditorAids } {
  const [made] = useState(() => {
    let created: ReviewController | null = null;
    const aids = editorAids({ documentContext: () => (created ? { controller: created, id: created.session.read().id } : null) });
    created = createReviewController({ agent: agent ?? hostAgent, slots: aids.slots });
    created.session.onBlank((activation) => aids.onBlankActivate(activation as never));
    // Until the document shell exists, the window starts on a new, untitled document.
    created.session.replaced(null, "Untitled");
    return { controller: created, aids };
  });
  useEffect(() => () => made.controller.destroy(), [made]);
  return made;
}

/** The window's frame: the header with the review toggle, and the document workspace. */
export function App({ agent }: AppProps) {
  const [lastMenuItem, setLastMenuItem] = useState<string | null>(null);
  useEffect(() => listen<string>(DOCUMENT_MENU_EVENT, setLastMenuItem), []);
  const { controller, aids } = useReviewController(agent);
  const sidebar = useSidebarFrame();

  return (
    <div className="app" data-in-host={runsInHost() ? "true" : "false"} data-last-menu-item={lastMenuItem ?? ""}>
      <header className="app-bar">
        <span className="app-name">Korvel</span>
        <span className="app-bar-end">
          <button
            type="button"
            className="toolbar-toggle"
            aria-label={sidebar.open ? "Hide review" : "Show review"}
            title={sidebar.open ? "Hide the review panel" : "Show the review panel"}
            aria-expanded={sidebar.open}
            onClick={() => sidebar.setOpen(!sidebar.open)}
          >
            <Icon name="panel" /> Review
          </button>
          <AccountArea />
        </span>
      </header>
      <main className="workspace">
        <ReviewWorkspace controller={controller} sidebar={sidebar} />
        <aids.BlankFillPopover session={controller.session} />
        <aids.SpellingSuggestions editor={controller.editor} />
      </main>
    </div>
  );
}
