import type { DetectedSpan, PrivacyDetector } from "../masking/maskText";

// For tests: a detector that finds every copy of the values of a table, each
// with its kind, and notes every text it was asked about.

export function tableDetector(table: Readonly<Record<string, string>>, asked: string[] = []): PrivacyDetector {
  return {
    detect: async (input) => {
      asked.push(input);
      const spans: DetectedSpan[] = [];
      for (const [value, kind] of Object.entries(table)) {
        for (let at = input.indexOf(value); at !== -1; at = input.indexOf(value, at + 1)) spans.push({ start: at, end: at + value.length, kind, text: value, confidence: 0.9 });
      }
      return spans.sort((a, b) => a.start - b.start);
    },
  };
}
