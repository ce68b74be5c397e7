import type { VoicePhase, VoiceView } from "./controller";
import type { VoiceAvailability } from "./feature";

// What the voice controls say about the session, first matching case wins.

export const MUTED_TEXT = "Muted. The microphone is off until you unmute; the session stays open.";
export const HELP_LINE = "Say the line number and the full change, then “submit command”.";

export const CLOSURE_TEXTS = {
  unavailable: "Korvel cannot check whether the last voice session closed. Sign in with the account that started it; checks continue.",
  unconfirmed: "The voice provider has not confirmed that the last session ended. Korvel keeps checking.",
  settling: "The last voice session is closed; the service is still settling it.",
  confirming: "Korvel is confirming that the last voice session closed. You can start another once it has.",
} as const;

export const isLive = (phase: VoicePhase) => phase !== "idle" && phase !== "ended" && phase !== "failed";

export type BadgeTone = "alert" | "warning" | "live" | "quiet";

export function closureText(view: VoiceView): string {
  if (view.recoveryIssue === "unavailable") return CLOSURE_TEXTS.unavailable;
  if (view.backendStatus === "termination_unconfirmed") return CLOSURE_TEXTS.unconfirmed;
  if (view.backendStatus === "settling") return CLOSURE_TEXTS.settling;
  return CLOSURE_TEXTS.confirming;
}

export function badgeLabel(view: VoiceView, availability: VoiceAvailability): string | null {
  const live = isLive(view.phase);
  if (view.backendStatus === "termination_unconfirmed" || view.recoveryIssue === "unavailable") return "Voice needs help";
  if (view.error !== null || view.phase === "failed") return live ? "Voice issue" : "Voice stopped";
  if (view.cleanupPending) return "Voice pending";
  if (view.degraded) return "Voice offline";
  if (view.phase === "stopping") return "Stopping";
  if (view.phase === "working") return "Working";
  if (view.phase === "active") return view.muted ? "Muted" : "Listening";
  if (live) return "Connecting";
  if (!availability.available) return "Voice off";
  return null;
}

export function badgeText(view: VoiceView, availability: VoiceAvailability): string {
  if (view.error !== null) return view.cleanupPending ? `${view.error} ${closureText(view)}` : view.error;
  if (view.cleanupPending) return closureText(view);
  if (view.degraded) {
    return "Korvel cannot be reached. The microphone is still on and will stop on its own if the connection does not come back; press the button to stop it now.";
  }
  if (view.phase === "stopping") return "The microphone is off. Waiting briefly for session closure.";
  if (view.phase === "working") return "Preparing a proposal for you to review.";
  if (view.phase === "active") return view.muted ? MUTED_TEXT : "Listening. Say the line number and full change, then “submit command”.";
  if (isLive(view.phase)) return "Opening voice editing. Press the microphone button to cancel.";
  if (availability.available) return "Voice editing stopped.";
  return availability.message;
}

export function badgeTone(view: VoiceView, label: string | null): BadgeTone {
  if (view.error !== null || label === "Voice needs help" || view.phase === "failed") return "alert";
  if (view.cleanupPending || view.degraded) return "warning";
  if (isLive(view.phase)) return "live";
  return "quiet";
}

export type ButtonVisual = "idle" | "opening" | "listening" | "processing";

export function buttonVisual(phase: VoicePhase): ButtonVisual {
  if (phase === "active") return "listening";
  if (phase === "working") return "processing";
  if (phase === "preparing" || phase === "connecting" || phase === "starting") return "opening";
  return "idle";
}

export function buttonLabel(phase: VoicePhase, disabled: boolean, availability: VoiceAvailability): string {
  if (disabled) return availability.message;
  if (phase === "preparing") return "Cancel voice editing — waiting for microphone permission";
  if (phase === "connecting" || phase === "starting") return "Cancel voice editing — connecting";
  if (phase === "stopping") return "Stopping voice editing";
  if (phase === "working") return "Stop voice editing — preparing your request";
  if (isLive(phase)) return "Stop voice editing";
  return "Start voice editing — speak a change and review it afterwards";
}
