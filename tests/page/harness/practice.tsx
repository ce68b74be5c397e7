// The review workspace on the practice document, with the window's agent.
import { createRoot } from "react-dom/client";
import { hostAgent } from "../../../interface/agent/agentTurn";
import { practiceDocument, PRACTICE_DISPLAY_NAME, PRACTICE_DOCUMENT_ID } from "../../../interface/agent/practiceAgent";
import { createReviewController } from "../../../interface/review/reviewController";
import { ReviewWorkspace } from "../../../interface/review/ReviewWorkspace";
import { useSidebarFrame } from "../../../interface/review/useSidebarFrame";
import { startTheme } from "../../../interface/theme";
import "../../../interface/assets/style.css";

const controller = createReviewController({ agent: hostAgent });
controller.session.replaced(PRACTICE_DOCUMENT_ID, PRACTICE_DISPLAY_NAME, true);
controller.editor.commands.setContent(practiceDocument().doc);

function Practice() {
  const sidebar = useSidebarFrame();
  return (
    <main className="workspace">
      <ReviewWorkspace controller={controller} sidebar={sidebar} />
    </main>
  );
}

startTheme();
createRoot(document.getElementById("root")!).render(<Practice />);
