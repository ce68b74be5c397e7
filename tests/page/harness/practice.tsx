// The review workspace on the practice document, with the window's agent.
import { hostAgent } from "../../../interface/agent/agentTurn";
import { practiceDocument, PRACTICE_DISPLAY_NAME, PRACTICE_DOCUMENT_ID } from "../../../interface/agent/practiceAgent";
import { createReviewController } from "../../../interface/review/reviewController";
import { mountWorkspace } from "../mountWorkspace";

const controller = createReviewController({ agent: hostAgent });
controller.session.replaced(PRACTICE_DOCUMENT_ID, PRACTICE_DISPLAY_NAME, true);
controller.editor.commands.setContent(practiceDocument().doc);
mountWorkspace(controller);
