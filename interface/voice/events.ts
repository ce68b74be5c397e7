// What the provider sends over "oai-events" and what the page sends back.

export interface TranscriptPiece {
  delta: string;
  eventId: string;
  startMs: number;
  endMs: number;
}

export type VoiceEvent =
  | { kind: "started"; sessionId: string | null }
  | { kind: "closed"; reason: string | null }
  | { kind: "user"; piece: TranscriptPiece }
  | { kind: "assistant"; piece: TranscriptPiece }
  | { kind: "ack"; clientEventId: string | null }
  | { kind: "error"; clientEventId: string | null };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";
const wholeAtLeastZero = (value: unknown): value is number => typeof value === "number" && Number.isInteger(value) && value >= 0;

function piece(event: Record<string, unknown>): TranscriptPiece | null {
  const { delta, event_id: eventId, start_ms: startMs, end_ms: endMs } = event;
  if (!nonEmpty(delta) || !nonEmpty(eventId) || !wholeAtLeastZero(startMs) || !wholeAtLeastZero(endMs) || endMs < startMs) return null;
  return { delta, eventId, startMs, endMs };
}

/** Reads one data-channel message; anything malformed or unknown is null. */
export function parseVoiceEvent(data: unknown): VoiceEvent | null {
  let event: unknown;
  try {
    event = typeof data === "string" ? JSON.parse(data) : null;
  } catch {
    return null;
  }
  if (!isObject(event) || !nonEmpty(event.type) || !nonEmpty(event.event_id)) return null;
  switch (event.type) {
    case "session.started": {
      const session = isObject(event.session) ? event.session.id : undefined;
      const id = nonEmpty(event.session_id) ? event.session_id : nonEmpty(session) ? session : null;
      return { kind: "started", sessionId: id };
    }
    case "session.closed":
      return { kind: "closed", reason: nonEmpty(event.reason) ? event.reason : null };
    case "session.input_transcript.delta":
    case "session.output_transcript.delta": {
      const read = piece(event);
      if (!read) return null;
      return { kind: event.type === "session.input_transcript.delta" ? "user" : "assistant", piece: read };
    }
    case "session.commentary.appended":
    case "session.thinking.appended":
      return { kind: "ack", clientEventId: nonEmpty(event.client_event_id) ? event.client_event_id : null };
    case "error": {
      const inner = isObject(event.error) ? event.error.client_event_id : undefined;
      const id = nonEmpty(inner) ? inner : nonEmpty(event.client_event_id) ? event.client_event_id : null;
      return { kind: "error", clientEventId: id };
    }
    default:
      return null;
  }
}

export type ClientEventType = "session.commentary.append" | "session.thinking.append";

export interface ClientEvent {
  type: ClientEventType;
  event_id: string;
  delegation_id: null;
  content: string;
}

export const CONTENT_LIMIT_BYTES = 400;
export const OVERLONG_CONTENT = "Please repeat the complete request.";

export function clientEvent(type: ClientEventType, eventId: string, content: string): ClientEvent {
  const fits = new TextEncoder().encode(content).length <= CONTENT_LIMIT_BYTES;
  return { type, event_id: eventId, delegation_id: null, content: fits ? content : OVERLONG_CONTENT };
}
