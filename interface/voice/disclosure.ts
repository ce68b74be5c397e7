import { pageStorage } from "../ui/storage";

// The one-time notice before the first voice session, and whether it was accepted.

export const DISCLOSURE_KEY = "korvel.voiceAudioDisclosure";

export const DISCLOSURE_TITLE = "Voice editing sends your speech to a third party";
export const DISCLOSURE_CONFIRM = "Start voice editing";
export const DISCLOSURE_CANCEL = "Not now";
export const DISCLOSURE_POINTS = [
  "Your microphone audio goes directly to OpenAI over WebRTC for speech and transcription. OpenAI also receives your IP address. Korvel brokers the connection.",
  "Korvel does not store audio, transcripts or document text from the voice connection. When closing a session, a Korvel server socket may briefly receive and discard speech or transcript content to confirm closure and usage.",
  "Provider storage is disabled for the session (store: false). This is not a promise of zero data retention; OpenAI's retention terms still apply and zero data retention is not confirmed.",
  "Experimental privacy mode cannot screen speech. Voice is unavailable while privacy mode is on or its state is unknown, and turning it on stops the microphone immediately.",
  "Document prose stays out of the voice connection. Spoken requests and the document outline go through the usual text editing service, and changes appear as proposals for you to accept or reject.",
  "Say the line number and the full change, then “submit command”. This explicit ending prevents a pause or delayed fragment from submitting an unfinished request. If asked to clarify, repeat the complete request.",
] as const;

export interface VoiceDisclosure {
  pending(): boolean;
  acknowledge(): boolean;
  reset(): void;
}

export function voiceDisclosure(storage: () => Storage | null = pageStorage): VoiceDisclosure {
  return {
    pending() {
      try {
        const raw = storage()?.getItem(DISCLOSURE_KEY);
        if (raw == null) return true;
        const value = JSON.parse(raw) as { v?: unknown; ack?: unknown } | null;
        return !(typeof value === "object" && value !== null && value.v === 2 && value.ack === true);
      } catch {
        return true;
      }
    },
    acknowledge() {
      try {
        const store = storage();
        if (!store) return false;
        store.setItem(DISCLOSURE_KEY, JSON.stringify({ v: 2, ack: true }));
        return true;
      } catch {
        return false;
      }
    },
    reset() {
      try {
        storage()?.removeItem(DISCLOSURE_KEY);
      } catch {
        // Nothing stored, nothing to forget.
      }
    },
  };
}
