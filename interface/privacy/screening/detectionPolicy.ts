import type { DetectedSpan } from "../masking";

// Which kinds the on-device screening reports, how sure a match must be to
// count, and how competing matches are settled into one non-overlapping list.

export type { DetectedSpan };

/** Kinds found by the pattern recognisers. */
export const PATTERN_KINDS: readonly string[] = [
  "ADDRESS",
  "EMAIL",
  "PHONE",
  "POSTAL_CODE",
  "IBAN",
  "BIC_SWIFT",
  "CREDIT_CARD",
  "IP_ADDRESS",
  "DATE",
  "CASE_ID",
  "CUSTOMER_ID",
];

/** Kinds kept from the entity model. */
export const MODEL_KINDS: readonly string[] = ["PERSON", "ORG", "LOCATION", "ADDRESS", "DATE_OF_BIRTH"];

/** Names are the model's least certain guesses, so they need more confidence than anything else. */
export function detectionThreshold(kind: string): number {
  return kind === "PERSON" || kind === "ORG" ? 0.7 : 0.5;
}

export function meetsThreshold(span: Pick<DetectedSpan, "kind" | "confidence">): boolean {
  return span.confidence >= detectionThreshold(span.kind);
}

/**
 * Settles overlapping matches: the most confident wins, then the longer, then
 * the earlier; losers that touch a winner are dropped. The result is in text order.
 */
export function resolveOverlaps<T extends DetectedSpan>(spans: readonly T[]): T[] {
  const ranked = [...spans].sort(
    (a, b) => b.confidence - a.confidence || b.end - b.start - (a.end - a.start) || a.start - b.start,
  );
  const kept: T[] = [];
  for (const span of ranked) {
    if (span.end <= span.start) continue;
    if (kept.every((k) => span.end <= k.start || span.start >= k.end)) kept.push(span);
  }
  return kept.sort((a, b) => a.start - b.start);
}
