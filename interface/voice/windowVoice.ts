import { hostTurnCommands } from "../agent/agentTurn";
import { signedInEmail } from "../account/identity";
import { voiceEditingSwitchedOn } from "../host/bridge";
import { invoke } from "../host/invoke";
import { privacyGateFor } from "../privacy/masking";
import { privacyControllerInstance } from "../privacy/privacyInstance";
import type { VoiceControllerFactory } from "../review/agentPorts";
import { reportError } from "../ui/errorReports";
import { recordUsageSignal } from "../ui/usageSignals";
import { createVoiceFeature, type VoiceFeature } from "./feature";
import { createVoiceReceipt, hostReceiptCopy } from "./receipt";

/** The window's voice feature over the host, the page's privacy mode and the signed-in account. */
export function windowVoice(): { factory: VoiceControllerFactory; feature: () => VoiceFeature | null } {
  let feature: VoiceFeature | null = null;
  const factory: VoiceControllerFactory = (deps) => {
    const privacy = privacyControllerInstance();
    feature = createVoiceFeature(deps, {
      switchedOn: voiceEditingSwitchedOn,
      privacy,
      account: signedInEmail,
      receipt: createVoiceReceipt(undefined, hostReceiptCopy),
      chat: (messages, runId) => hostTurnCommands.chat(messages, undefined, runId),
      cancelRun: (runId) => invoke("cancel_run", { runId }),
      signal: recordUsageSignal,
      reportSelfCheck: (missing) => reportError(new Error(`Voice session does not allow: ${missing.join(", ")}`), { flow: "voice", handled: true }),
      privacyGuard: () => {
        const masker = privacyGateFor(deps.session, privacy);
        return masker ? (messages) => masker.guard(messages) : null;
      },
    });
    return feature;
  };
  return { factory, feature: () => feature };
}
