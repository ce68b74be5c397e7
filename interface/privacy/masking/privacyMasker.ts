import type { PrivateTerm } from "../../editor/privacyMarks";
import { keptPlaceholders, maskText, numberedSpans, type MaskedSpan, type MaskingResult, type MaskSpan, type PrivacyDetector } from "./maskText";
import { containsProtectedText, guardMessages, newToolCallId, type GuardedMessage } from "./outgoingGuard";
import { hasPlaceholder, restorePlaceholders } from "./placeholders";
import {
  PrivacyKeyCollisionError, PrivacyLeakError, PrivacySwitchedOnError, PrivacyUnavailableError, type PrivacyControllerState,
} from "./privacyErrors";
import { PrivacyVault } from "./privacyVault";
import { fixedManualTerms, type KindedTerm } from "./termSearch";
import { readsThrough, readsThroughPlainly, textViews } from "./textViews";

// The masker a request holds while privacy mode is on: every text is masked
// with the document's vault and terms through the ready detector, checked by
// the guard before it leaves, and replies are restored on the device.

export interface MaskerInputs {
  vault: PrivacyVault;
  manualTerms(): readonly PrivateTerm[];
  detector(): PrivacyDetector | null;
  state(): PrivacyControllerState;
}

/** What masking a text finds in it, without the masked text itself. */
export interface TextSpans {
  spans: MaskedSpan[];
  candidates: MaskSpan[];
}

export interface PrivacyMasker {
  maskSpans(text: string): Promise<MaskingResult>;
  /**
   * The spans of each text, masked one after another as `maskText` masks
   * them, without writing their masked texts or leak-testing each: a
   * document's blocks, whose masked document is checked as a whole.
   */
  maskBlocks(texts: readonly string[]): Promise<TextSpans[]>;
  mask(text: string): Promise<string>;
  restore(text: string): string;
  guard(messages: readonly GuardedMessage[], options?: { knownValueSubstrings?: boolean }): void;
  hasPlaceholder(text: string): boolean;
  /** The document's vault the masker numbers values in. */
  readonly vault: PrivacyVault;
}

export const RESTARTED_MESSAGE = "The screening model restarted while this request was being prepared. Try again.";

export function privacyMasker(inputs: MaskerInputs): PrivacyMasker {
  let used: PrivacyDetector | null = null;
  // The terms are read for every text masked, block after block, and mostly
  // unchanged: one list while they are, told by their values and kinds as read.
  let read: { values: string[]; kinds: (string | undefined)[]; list: readonly KindedTerm[] } | null = null;
  const unchanged = (given: readonly PrivateTerm[]): boolean => {
    if (read === null || read.values.length !== given.length) return false;
    const { values, kinds } = read;
    for (let i = 0; i < given.length; i++) if (given[i]!.value !== values[i] || given[i]!.kind !== kinds[i]) return false;
    return true;
  };
  const terms = (): readonly KindedTerm[] => {
    const given = inputs.manualTerms();
    if (!unchanged(given)) read = { values: given.map((term) => term.value), kinds: given.map((term) => term.kind), list: fixedManualTerms(given) };
    return read!.list;
  };
  const current = (): PrivacyDetector => {
    const detector = inputs.detector();
    if (!detector) throw new PrivacyUnavailableError(inputs.state());
    return detector;
  };

  // A detector that stopped answering while the request was masked leaves the state it stopped in.
  const lostDetector = (error: unknown): unknown => {
    if ((error as { code?: unknown } | null)?.code !== "detectorLost") return error;
    const state = inputs.state();
    return new PrivacyUnavailableError(
      state.kind === "ready" ? { kind: "error", stage: "detector", message: (error as Error).message, code: "detectorLost" } : state,
    );
  };

  const maskSpans = async (text: string): Promise<MaskingResult> => {
    const detector = current();
    used ??= detector;
    // What the guard could not read through, it could not check either.
    const viewed = textViews(text);
    if (!viewed.complete) throw new PrivacyLeakError();
    let result: MaskingResult;
    try {
      result = await maskText(text, { vault: inputs.vault, detector, manualTerms: terms() });
    } catch (error) {
      throw lostDetector(error);
    }
    // A text the masking left as it was has the views it was checked with.
    if (containsProtectedText(result.text, inputs.vault, terms(), [], result.text === text ? viewed : textViews(result.text))) throw new PrivacyLeakError();
    return result;
  };

  // One wait per text, the detector's: the rest of each text's masking runs
  // without promises, in the order `maskText` takes its steps. A text checked
  // as part of another needs only the answer whether it reads through, not
  // its views.
  const maskBlocks = async (texts: readonly string[]): Promise<TextSpans[]> => {
    const out: TextSpans[] = [];
    const vault = inputs.vault;
    for (let i = 0; i < texts.length; i++) {
      const text = texts[i]!;
      const detector = current();
      used ??= detector;
      // Most blocks are plain text: every view of it reads through and it holds no placeholder to keep.
      const plain = readsThroughPlainly(text);
      if (!plain && !readsThrough(text)) throw new PrivacyLeakError();
      const manualTerms = terms();
      if (text === "") {
        out.push({ spans: [], candidates: [] });
        continue;
      }
      try {
        const kept = plain ? [] : keptPlaceholders(text, vault);
        out.push(numberedSpans(text, { vault, manualTerms, kept, found: await detector.detect(text) }));
      } catch (error) {
        throw lostDetector(error);
      }
    }
    return out;
  };

  return {
    maskSpans,
    maskBlocks,
    mask: async (text) => (await maskSpans(text)).text,
    restore: (text) => restorePlaceholders(text, inputs.vault).text,
    guard(messages, options = {}) {
      const detector = current();
      if (used !== null && detector !== used) {
        throw new PrivacyUnavailableError({ kind: "error", stage: "detector", message: RESTARTED_MESSAGE, code: "detectorLost" });
      }
      const checked = [...terms()];
      if (options.knownValueSubstrings) for (const value of inputs.vault.values()) checked.push({ value, kind: "MANUAL" });
      guardMessages(messages, inputs.vault, checked);
    },
    hasPlaceholder,
    vault: inputs.vault,
  };
}

/** The parts of privacy mode's controller a gate reads. */
export interface PrivacyModeSource {
  policy(): boolean | null;
  detector(): PrivacyDetector | null;
  getState(): PrivacyControllerState;
  /** Called back on every change of the policy, state or detector. */
  subscribe?(listener: () => void): () => void;
}

/** The parts of a document session a gate reads. */
export interface MaskedDocument {
  readonly privacyVault: object;
  read(): { privacyTerms: readonly PrivateTerm[] };
}

/**
 * The document's masker, or null while privacy mode is known to be off. While
 * the preference is unknown a masker is given, so requests fail until it is read.
 */
export function privacyGateFor(session: MaskedDocument, mode: PrivacyModeSource, released: () => readonly PrivateTerm[] = () => []): PrivacyMasker | null {
  if (mode.policy() === false) return null;
  const vault = session.privacyVault instanceof PrivacyVault ? session.privacyVault : new PrivacyVault();
  return privacyMasker({
    vault,
    manualTerms: () => [...session.read().privacyTerms, ...released()],
    detector: () => mode.detector(),
    state: () => mode.getState(),
  });
}

/** What the highlight scan reads of the open document and privacy mode, each time it scans. */
export interface PrivacyScanSource {
  enabled(): boolean;
  detector(): PrivacyDetector | null;
  terms(): readonly PrivateTerm[];
  vault(): PrivacyVault;
}

export function privacyScanSource(session: MaskedDocument, mode: PrivacyModeSource): PrivacyScanSource {
  // The vault is read each time: opening another document gives the session a new one.
  let fallback: PrivacyVault | null = null;
  return {
    enabled: () => mode.policy() === true,
    detector: () => mode.detector(),
    terms: () => session.read().privacyTerms,
    vault: () => (session.privacyVault instanceof PrivacyVault ? session.privacyVault : (fallback ??= new PrivacyVault())),
  };
}

/** Stops a run that began with privacy mode off once privacy mode may be on. */
export function assertPrivacyUnchanged(gate: PrivacyMasker | null, mode: Pick<PrivacyModeSource, "policy">): void {
  if (gate === null && mode.policy() !== false) throw new PrivacySwitchedOnError();
}

export type Mask = (text: string) => Promise<string>;

/** A JSON value with every text masked, keys too; numbers stay numbers unless they were private. */
export async function maskJsonValue(value: unknown, mask: Mask): Promise<unknown> {
  if (typeof value === "string") return mask(value);
  if (typeof value === "number" && Number.isFinite(value)) {
    const written = String(value);
    const masked = await mask(written);
    return masked === written ? value : masked;
  }
  if (Array.isArray(value)) {
    const out: unknown[] = [];
    for (const item of value) out.push(await maskJsonValue(item, mask));
    return out;
  }
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value)) {
      const maskedKey = await mask(key);
      if (Object.hasOwn(out, maskedKey)) throw new PrivacyKeyCollisionError();
      out[maskedKey] = await maskJsonValue(inner, mask);
    }
    return out;
  }
  return value;
}

/** Tool data as text: JSON stays valid JSON, anything else is masked as plain text. */
export async function maskJsonText(text: string, mask: Mask): Promise<string> {
  if (text.trim() === "") return text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return mask(text);
  }
  return JSON.stringify(await maskJsonValue(parsed, mask));
}

export interface MaskableToolTurn {
  id: string;
  name: string;
  arguments?: unknown;
  result?: unknown;
  [key: string]: unknown;
}

const asText = (value: unknown) => (typeof value === "string" ? value : JSON.stringify(value ?? null));

/** A recorded tool turn as it may be shown to the model again: arguments, result and every text masked. */
export async function maskToolTurn<T extends MaskableToolTurn>(turn: T, mask: Mask): Promise<T> {
  const out: MaskableToolTurn = { ...turn };
  if (turn.arguments !== undefined) out.arguments = await maskJsonText(asText(turn.arguments), mask);
  if (turn.result !== undefined) out.result = await maskJsonText(asText(turn.result), mask);
  for (const field of ["query", "url", "title", "error"]) {
    const value = turn[field];
    if (typeof value === "string") out[field] = await mask(value);
  }
  if (Array.isArray(turn.results)) {
    const results: Record<string, unknown>[] = [];
    for (const entry of turn.results as Record<string, unknown>[]) {
      const masked: Record<string, unknown> = { ...entry };
      for (const field of ["title", "url", "site", "snippet"]) if (typeof entry[field] === "string") masked[field] = await mask(entry[field] as string);
      results.push(masked);
    }
    out.results = results;
  }
  return out as T;
}

export interface ScreenedToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

/** The model's tool calls with new ids, known names only and masked arguments. */
export function screenToolCalls(masker: Pick<PrivacyMasker, "mask">, toolNames: ReadonlySet<string>) {
  return async (calls: readonly { function: { name: string; arguments: string } }[]): Promise<ScreenedToolCall[]> => {
    const out: ScreenedToolCall[] = [];
    for (const call of calls) {
      out.push({
        id: newToolCallId(),
        type: "function",
        function: {
          name: toolNames.has(call.function.name) ? call.function.name : "unknown_tool",
          arguments: await maskJsonText(call.function.arguments, (text) => masker.mask(text)),
        },
      });
    }
    return out;
  };
}

/** The id and name under which a recorded tool turn is sent again. */
export function screenToolTurnIdentity(turn: { name: string }, toolNames: ReadonlySet<string>): { id: string; name: string } {
  return { id: newToolCallId(), name: toolNames.has(turn.name) ? turn.name : "unknown_tool" };
}
