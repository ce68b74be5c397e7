import type { MaskSpan } from "../masking";
import { hasPlaceholder } from "../masking";

// Which parts of a Not private span may go out as written: a value that only
// partly lies inside the span, or that the user marked private without
// consenting inside it, stays masked whole, and so blocks its characters.

export interface ReleasableFragments {
  fragments: { start: number; end: number; text: string }[];
  /** The protected values the fragments reveal, distinct by text. */
  revealed: string[];
}

export function releasableFragments(text: string, span: { start: number; end: number }, candidates: readonly MaskSpan[], manualConsent: boolean): ReleasableFragments {
  if (hasPlaceholder(text.slice(span.start, span.end))) return { fragments: [], revealed: [] };
  const blocked = new Array<boolean>(span.end - span.start).fill(false);
  const block = (from: number, to: number) => {
    for (let i = Math.max(from, span.start); i < Math.min(to, span.end); i++) blocked[i - span.start] = true;
  };
  const revealable: MaskSpan[] = [];
  for (const candidate of candidates) {
    if (candidate.end <= span.start || span.end <= candidate.start) continue;
    const inside = span.start <= candidate.start && candidate.end <= span.end;
    if (!inside || (candidate.source === "manual" && !manualConsent)) block(candidate.start, candidate.end);
    else revealable.push(candidate);
  }
  const someBlocked = (c: MaskSpan) => blocked.slice(c.start - span.start, c.end - span.start).some(Boolean);
  for (let changed = true; changed; ) {
    changed = false;
    for (const candidate of revealable) {
      const part = blocked.slice(candidate.start - span.start, candidate.end - span.start);
      if (part.some(Boolean) && !part.every(Boolean)) {
        block(candidate.start, candidate.end);
        changed = true;
      }
    }
  }
  const fragments: ReleasableFragments["fragments"] = [];
  for (let i = 0; i < blocked.length; ) {
    if (blocked[i]) {
      i++;
      continue;
    }
    let j = i;
    while (j < blocked.length && !blocked[j]) j++;
    let from = span.start + i;
    let to = span.start + j;
    while (from < to && /\s/.test(text[from]!)) from++;
    while (to > from && /\s/.test(text[to - 1]!)) to--;
    if (from < to) fragments.push({ start: from, end: to, text: text.slice(from, to) });
    i = j;
  }
  const revealed = [...new Set(revealable.filter((c) => !someBlocked(c)).map((c) => c.text))];
  return { fragments, revealed };
}
