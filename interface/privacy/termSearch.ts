import type { PrivateTerm } from "../editor/privacyMarks";
import { isPiiKind } from "./placeholders";

// The one occurrence finder that masking, guarding and marking share.

export interface TermOccurrence {
  start: number;
  end: number;
  kind: string;
  text: string;
}

export interface KindedTerm {
  value: string;
  kind: string;
}

/** A manual term with its kind, "MANUAL" when it has none or an invalid one. */
export function normalizeManualTerm(term: PrivateTerm): KindedTerm {
  return { value: term.value, kind: isPiiKind(term.kind) ? term.kind : "MANUAL" };
}

const LETTER_OR_DIGIT = /^[\p{L}\p{N}]$/u;

function isLetterOrDigit(char: string | undefined): boolean {
  return char !== undefined && LETTER_OR_DIGIT.test(char);
}

function codePointAt(text: string, index: number): string | undefined {
  const code = text.codePointAt(index);
  return code === undefined ? undefined : String.fromCodePoint(code);
}

function codePointEndingAt(text: string, end: number): string | undefined {
  if (end <= 0) return undefined;
  const low = text.charCodeAt(end - 1);
  if (low >= 0xdc00 && low <= 0xdfff && end >= 2) {
    const high = text.charCodeAt(end - 2);
    if (high >= 0xd800 && high <= 0xdbff) return text.slice(end - 2, end);
  }
  return text[end - 1];
}

/** Whether text[start, end) stands as a whole word: neither edge runs on into a letter or digit. */
export function isWholeWord(text: string, start: number, end: number): boolean {
  const startClear = !isLetterOrDigit(codePointAt(text, start)) || !isLetterOrDigit(codePointEndingAt(text, start));
  const endClear = !isLetterOrDigit(codePointEndingAt(text, end)) || !isLetterOrDigit(codePointAt(text, end));
  return startClear && endClear;
}

/**
 * Every occurrence of every term, longest term first and each term's hits in
 * position order; overlapping hits are all found. Callers wanting position
 * order sort the result themselves.
 */
export function findTermOccurrences(text: string, terms: readonly KindedTerm[], wholeWord = true): TermOccurrence[] {
  const ordered = terms.filter((term) => term.value !== "").sort((a, b) => b.value.length - a.value.length);
  const found: TermOccurrence[] = [];
  for (const term of ordered) {
    for (let at = text.indexOf(term.value); at !== -1; at = text.indexOf(term.value, at + 1)) {
      const end = at + term.value.length;
      if (!wholeWord || isWholeWord(text, at, end)) found.push({ start: at, end, kind: term.kind, text: term.value });
    }
  }
  return found;
}
