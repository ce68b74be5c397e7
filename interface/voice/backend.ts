import { withAuthRequiredEvent } from "../host/errors";
import { invoke } from "../host/invoke";

// The host's voice session commands as the controller calls them.

export type VoiceEndReason = "user_stopped" | "completed" | "client_error" | "privacy_mode";

export type VoiceSessionStatus = "minting" | "active" | "terminating" | "termination_unconfirmed" | "settling" | "closed" | "mint_failed";

export interface VoiceSessionStarted {
  sessionId: string;
  sdp: string;
  maxSessionSeconds: number;
  heartbeatIntervalSeconds: number;
  sessionSeconds: number;
  leaseBeforeExpirySeconds: number;
  remainingSeconds: number | null;
  allowedClientEvents: string[];
}

export interface VoiceHeartbeat {
  status: VoiceSessionStatus;
  leaseBeforeExpirySeconds: number;
  remainingSeconds: number | null;
}

export interface VoiceSessionEnded {
  status: VoiceSessionStatus;
  reason: string | null;
  retryAfterSeconds?: number;
}

export interface StartArgs {
  sessionId: string;
  sdp: string;
  mode: "paragraph_edit";
}

export interface VoiceBackend {
  preflight(args: StartArgs): Promise<unknown>;
  start(args: StartArgs): Promise<VoiceSessionStarted>;
  heartbeat(sessionId: string): Promise<VoiceHeartbeat>;
  end(sessionId: string, reason: VoiceEndReason): Promise<VoiceSessionEnded>;
  status(sessionId: string): Promise<VoiceSessionEnded>;
}

export function createVoiceBackend(call: typeof invoke = invoke): VoiceBackend {
  return {
    preflight: (args) => withAuthRequiredEvent(call("voice_session_start_preflight", { ...args })),
    start: (args) => withAuthRequiredEvent(call<VoiceSessionStarted>("voice_session_start", { ...args })),
    heartbeat: (sessionId) => call<VoiceHeartbeat>("voice_session_heartbeat", { sessionId }),
    end: (sessionId, reason) => call<VoiceSessionEnded>("voice_session_end", { sessionId, reason }),
    status: (sessionId) => call<VoiceSessionEnded>("voice_session_status", { sessionId }),
  };
}
