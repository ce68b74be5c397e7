import { progressPercent } from "./screening";
import type { PrivacyState } from "./privacyController";

// What privacy mode's state reads as: a word for pills and a sentence for the
// status line, and whether it keeps requests from being sent.

export interface PrivacyStatusSummary {
  word: string;
  sentence: string;
  blocksSending: boolean;
}

export const UNSUPPORTED_SUFFIX = " Privacy mode can't run here, and nothing is sent while it stays on.";
export const CANCELLED_DOWNLOAD = "The download was cancelled.";
export const UNREADABLE_PREFERENCE = "The privacy setting could not be read, so nothing is sent until it can be: ";

export function privacyStatusSummary(state: PrivacyState): PrivacyStatusSummary {
  const blocking = (word: string, sentence: string) => ({ word, sentence, blocksSending: true });
  switch (state.kind) {
    case "off":
      return { word: "Off", sentence: "Privacy mode is off.", blocksSending: false };
    case "ready":
      return { word: "Ready", sentence: "Ready — screening runs on this device.", blocksSending: false };
    case "checking":
      return blocking("Starting", "Checking the screening model…");
    case "downloading":
      return blocking("Starting", `Downloading the screening model (${state.index + 1} of ${state.count})… ${progressPercent(state.received, state.total)}%`);
    case "loading":
      return blocking("Starting", `Loading the screening model on this device… ${progressPercent(state.received, state.total)}%`);
    case "needsAssent":
      return blocking("Terms", "The screening model's terms haven't been accepted on this device, so it isn't downloaded or loaded.");
    case "needsDownload":
      return blocking("Not ready", "The screening model isn't downloaded, so nothing can be sent yet.");
    case "unknown":
      return state.message !== undefined
        ? blocking("Error", `${UNREADABLE_PREFERENCE}${state.message}`)
        : blocking("Starting", "Reading the privacy setting…");
    case "error": {
      const base = state.code === "cancelled" ? CANCELLED_DOWNLOAD : state.message;
      return blocking("Error", state.code === "unsupported" ? `${base}${UNSUPPORTED_SUFFIX}` : base);
    }
  }
}
