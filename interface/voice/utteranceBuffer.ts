import type { TranscriptPiece } from "./events";

// What the user said, collected until a request ends with "submit command".

export const PENDING_TEXT_LIMIT = 12_000;
export const SETTLE_MS = 450;
const CONTEXT_TURNS = 6;
const TURN_TEXT_LIMIT = 2_000;

export interface ContextTurn {
  role: "user" | "assistant";
  text: string;
}

export interface Turn<S> {
  turnId: string;
  text: string;
  startMs: number;
  endMs: number;
  snapshot: S;
  complete: boolean;
  context: ContextTurn[];
}

interface Pending<S> {
  piece: TranscriptPiece;
  snapshot: S;
  arrived: number;
}

const ENDING = /\bsubmit\s+command\b/giu;
const ENDING_AT_END = /[\s,;:]*\bsubmit\s+command\b[.!?\s]*$/iu;

const countEndings = (text: string) => [...text.matchAll(ENDING)].length;

export interface UtteranceBuffer<S> {
  append(piece: TranscriptPiece, snapshot: () => S, now: number): "duplicate" | "unplaceable" | "accepted";
  assistant(piece: TranscriptPiece): void;
  pending(): boolean;
  ready(now: number, settle?: number): boolean;
  take(): Turn<S> | null;
  reset(): void;
}

export function createUtteranceBuffer<S>(newId: () => string): UtteranceBuffer<S> {
  let pieces: Pending<S>[] = [];
  let consumedEnd = 0;
  let context: ContextTurn[] = [];
  let overflowAt: number | null = null;
  // A piece too long to keep still names the turn it ended.
  let overflow: Pending<S> | null = null;
  let seen = new Set<string>();

  const pendingText = () => pieces.map((p) => p.piece.delta).join("");
  const remember = (turn: ContextTurn) => {
    context = [...context, { role: turn.role, text: turn.text.slice(-TURN_TEXT_LIMIT) }].slice(-CONTEXT_TURNS);
  };

  return {
    append(piece, snapshot, now) {
      if (seen.has(piece.eventId)) return "duplicate";
      seen.add(piece.eventId);
      if (piece.endMs <= consumedEnd) return "unplaceable";
      if (pendingText().length + piece.delta.length > PENDING_TEXT_LIMIT) {
        overflowAt ??= now;
        overflow ??= { piece, snapshot: snapshot(), arrived: now };
        return "unplaceable";
      }
      pieces.push({ piece, snapshot: snapshot(), arrived: now });
      return "accepted";
    },
    assistant(piece) {
      if (seen.has(piece.eventId)) return;
      seen.add(piece.eventId);
      const last = context.at(-1);
      if (last?.role === "assistant") {
        context = [...context.slice(0, -1), { role: "assistant", text: (last.text + piece.delta).slice(-TURN_TEXT_LIMIT) }];
      } else {
        remember({ role: "assistant", text: piece.delta });
      }
    },
    pending: () => overflowAt !== null || countEndings(pendingText()) > 0,
    ready(now, settle = SETTLE_MS) {
      if (overflowAt !== null) return now - overflowAt >= settle;
      const last = pieces.at(-1);
      return last !== undefined && countEndings(pendingText()) > 0 && now - last.arrived >= settle;
    },
    take() {
      if (pieces.length === 0 && overflowAt === null) return null;
      const text = pendingText().trim();
      let overlapping = false;
      for (let i = 1; i < pieces.length; i++) if (pieces[i]!.piece.startMs < pieces[i - 1]!.piece.endMs) overlapping = true;
      const unreliable = overflowAt !== null || overlapping;
      const complete = !unreliable && countEndings(text) === 1 && ENDING_AT_END.test(text);
      const first = pieces[0] ?? overflow!;
      const turn: Turn<S> = {
        turnId: newId(),
        text: text.replace(ENDING_AT_END, "").trim(),
        startMs: first.piece.startMs,
        endMs: (pieces.at(-1) ?? first).piece.endMs,
        snapshot: first.snapshot,
        complete,
        context: context.map((entry) => ({ ...entry })),
      };
      if (text !== "") remember({ role: "user", text });
      for (const p of pieces) consumedEnd = Math.max(consumedEnd, p.piece.endMs);
      if (overflow) consumedEnd = Math.max(consumedEnd, overflow.piece.endMs);
      pieces = [];
      overflowAt = null;
      overflow = null;
      return turn;
    },
    reset() {
      pieces = [];
      consumedEnd = 0;
      context = [];
      overflowAt = null;
      overflow = null;
      seen = new Set();
    },
  };
}
