import { isObject } from "../formats/recordChecks";
import { pageStorage } from "../ui/storage";

// What the user chose for the agent's turns: the edit choices record that
// travels with a comment and what the prompt says of it, and the options of
// work inside one turn. The composer's cues and choosers build on these
// (`review/choices.ts`).

export type LengthDirection = "shorter" | "longer";
export type Warmth = "warm" | "cool";
export type Formality = "formal" | "casual";
export type ChoiceScopeKind = "selection" | "sentence" | "paragraph";

export interface EditChoices {
  v: 1;
  length?: { direction: LengthDirection; targetWords: number; sourceWords: number };
  tone?: { warmth: Warmth; formality: Formality };
  scope?: { kind: ChoiceScopeKind; label: string };
}

export function toneLabel(warmth: Warmth, formality: Formality): string {
  return `${warmth} and ${formality}`;
}

export function choicesPrompt(record: EditChoices | undefined): string {
  if (!record) return "";
  const lines: string[] = [];
  if (record.length) {
    const { targetWords, direction, sourceWords } = record.length;
    lines.push(`- Length: about ${targetWords} words — ${direction} than the selected span, which has ${sourceWords}.`);
  }
  if (record.tone) lines.push(`- Tone: ${toneLabel(record.tone.warmth, record.tone.formality)}.`);
  if (lines.length === 0) return "";
  return `CHOICES THE USER MADE IN THE APP (follow them; they refine the instruction):\n${lines.join("\n")}`;
}

export type IntraTurnOption = "blanks" | "listening";
export const INTRA_TURN_KEY = "korvel.intraTurn";

function readIntraTurn(storage: Storage | null): Record<IntraTurnOption, boolean> {
  const off = { blanks: false, listening: false };
  try {
    const raw = storage?.getItem(INTRA_TURN_KEY);
    if (raw == null) return off;
    const value = JSON.parse(raw) as unknown;
    if (!isObject(value) || value.v !== 1) return off;
    return { blanks: value.blanks === true, listening: value.listening === true };
  } catch {
    return off;
  }
}

// A choice that could not be stored still applies for the life of the page.
const unstored = new Map<Storage | null, Partial<Record<IntraTurnOption, boolean>>>();

export const intraTurnOptions = {
  enabled(name: IntraTurnOption, storage: Storage | null = pageStorage()): boolean {
    return unstored.get(storage)?.[name] ?? readIntraTurn(storage)[name];
  },
  setEnabled(name: IntraTurnOption, value: boolean, storage: Storage | null = pageStorage()): boolean {
    const held = unstored.get(storage) ?? {};
    const next = { ...readIntraTurn(storage), ...held, [name]: value };
    let stored = false;
    if (storage) {
      try {
        if (!next.blanks && !next.listening) storage.removeItem(INTRA_TURN_KEY);
        else storage.setItem(INTRA_TURN_KEY, JSON.stringify({ v: 1, blanks: next.blanks, listening: next.listening }));
        stored = true;
      } catch {
        stored = false;
      }
    }
    if (stored) delete held[name];
    else held[name] = value;
    if (Object.keys(held).length > 0) unstored.set(storage, held);
    else unstored.delete(storage);
    return stored;
  },
};
