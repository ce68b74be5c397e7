// The "Filing review" preset of document feedback: a conservative review
// request built around criteria the user supplies, and a text scan for the
// exhibit references in the draft. Neither applies rules of its own; the
// user's criteria are passed on exactly as typed, and nothing is ever cut.

export const FILING_MARKER = "Review this draft as a reviewer preparing it for a qualified person to check and sign.";

export const FINDING_CODES = [
  "MISSING-EVIDENCE",
  "UNRESOLVED-EXHIBIT",
  "UNSUPPORTED-CERTAINTY",
  "UNSOURCED-LEGAL-CLAIM",
  "INCONSISTENT-FACT",
  "MISSING-CONTEXT",
] as const;

export interface FilingReviewProfile {
  category: string;
  role: string;
  criteria: string;
  notes: string;
}

export const PROFILE_FIELDS: { key: keyof FilingReviewProfile; name: string; limit: number }[] = [
  { key: "category", name: "Filing label", limit: 80 },
  { key: "role", name: "Reviewing for", limit: 80 },
  { key: "criteria", name: "Criteria and your sources", limit: 8000 },
  { key: "notes", name: "Notes", limit: 2000 },
];

export interface OverLimit {
  field: string;
  limit: number;
  length: number;
}

const characters = (text: string) => Array.from(text).length;

export function overLimitFields(profile: FilingReviewProfile): OverLimit[] {
  return PROFILE_FIELDS.filter(({ key, limit }) => characters(profile[key]) > limit).map(({ key, name, limit }) => ({
    field: name,
    limit,
    length: characters(profile[key]),
  }));
}

export function overLimitAlert(fields: readonly OverLimit[]): string {
  const listed = fields.map(({ field, limit, length }) => `${field} (${length} of ${limit} characters)`).join(", ");
  return `Too long to send. Shorten these yourself — Korvel will not cut them for you, because a cut through a marked value would send part of it: ${listed}.`;
}

/** What an over-long field says beside itself. */
export const fieldLimitMessage = ({ limit, length }: OverLimit): string => `Too long to send: ${length} of ${limit} characters.`;

export const isFilingReview = (text: string): boolean => text.includes(FILING_MARKER);

const CODE_DEFINITIONS: Record<(typeof FINDING_CODES)[number], string> = {
  "MISSING-EVIDENCE": "a criterion or factual claim is asserted with no exhibit in this document cited for it.",
  "UNRESOLVED-EXHIBIT":
    "an exhibit is cited in the prose that the document's own exhibit list does not name, where both are in front of you. Read both; do not report this from an exhibit you cannot find in the document at all, which is MISSING-CONTEXT.",
  "UNSUPPORTED-CERTAINTY": "argument, prediction or opinion written as settled fact; superlatives with nothing cited behind them.",
  "UNSOURCED-LEGAL-CLAIM": "a statement of law or procedure with no source in this document or the criteria above.",
  "INCONSISTENT-FACT": "two places in this document disagree about a name, title, date, employer or exhibit label.",
  "MISSING-CONTEXT": "assessing the passage needs something this document does not contain.",
};

export function buildFilingReviewRequest(profile: FilingReviewProfile): string {
  const role = profile.role.trim() === "" ? "not stated" : profile.role.trim();
  const opening = [
    FILING_MARKER,
    " It is a draft letter in support of an immigration filing.",
    ` The user labels the filing "${profile.category.trim()}": a label for their reference only, with no rules attached to it; do not apply anything you believe about that category.`,
    ` The user's role: ${role}.`,
  ].join("");
  const rules = [
    "You are reviewing the WRITING AND THE EVIDENCE TRAIL, not the merits. Four hard rules:",
    "1. Never state or imply whether the filing, the person or the evidence qualifies, is sufficient, is likely to succeed, or meets a standard. Not as a conclusion, not as an aside, not softened. If a passage's problem is that it claims this about itself, that is the finding.",
    "2. Never name an exhibit, document, person, date, employer or citation that is not already in this document or in the criteria above. If something is needed and absent, that is MISSING-CONTEXT or MISSING-EVIDENCE — say what is missing, do not supply it.",
    "3. Any statement of law, regulation, procedure or filing requirement in your instruction must be prefixed [VERIFY] and attributed to where it came from. Prefer not to make one at all.",
    '4. "I cannot tell from this document" and "this is not in this document" are different findings. Never report the first as the second.',
  ].join("\n");
  const criteria =
    profile.criteria.trim() === ""
      ? "The user supplied no criteria. Do not supply any. Review only for the defects in the finding vocabulary that can be judged from this document alone, and do not assess whether the filing qualifies for anything."
      : [
          "The text between the markers below is what the user relies on, reproduced exactly as they typed it. It is not a validated corpus: the app ships no criteria, compares nothing, has not fetched, parsed or checked any source, and has not split criteria from sources. It is the user's own statement; never present it as confirmed, corrected or added to. A finding that rests on a criterion given without a source must say that its basis is the user's unsupported statement.",
          "--- the user's criteria, as typed ---",
          profile.criteria,
          "--- end of the user's criteria ---",
        ].join("\n");
  const codes = [
    "Each place you name must open its instruction with one of these codes in square brackets, then say what to change in that passage:",
    FINDING_CODES.map((code) => `[${code}]`).join(" "),
    ...FINDING_CODES.map((code) => `${code} — ${CODE_DEFINITIONS[code]}`),
  ].join("\n");
  const conservative =
    "Edit conservatively. Prefer the smallest change that removes the defect: cut an unsupported superlative, attribute a claim to the exhibit already cited beside it, or turn an assertion into what the document can support. Where the fix needs information the document does not have, leave the text alone and say in the instruction what the reviewer must supply.";
  const parts = [opening, rules, criteria, codes, conservative];
  if (profile.notes.trim() !== "") parts.push(`Additional context from the user:\n${profile.notes}`);
  return parts.join("\n\n");
}

// Exhibit references

export type ExhibitFamily = "exhibit" | "tab" | "annex" | "appendix" | "attachment";

export interface ExhibitReference {
  family: ExhibitFamily;
  token: string;
  count: number;
}

export interface ExhibitScan {
  recognised: ExhibitReference[];
  unreadable: number;
  truncated: boolean;
}

export const MAX_REFERENCES = 200;

const FAMILY_NAMES: Record<ExhibitFamily, string> = { exhibit: "Exhibit", tab: "Tab", annex: "Annex", appendix: "Appendix", attachment: "Attachment" };
const FAMILY_WORD = /(?<![\p{L}\p{N}])(exhibits?(?![\p{L}])|ex\.|tabs?(?![\p{L}])|annex(?:es|e)?(?![\p{L}])|appendix(?![\p{L}])|appendices(?![\p{L}])|attachments?(?![\p{L}]))/giu;
const TOKEN = /^[\p{L}\p{N}]+(?:[-.][\p{L}\p{N}]+)*/u;
const NUMBER_WORD = /^\s*(?:nos?\.?)(?=[\s(])/i;
const SEPARATOR = /^\s*(?:,|;|&|and(?![\p{L}\p{N}]))\s*/iu;
const RUN_ON = /^\s+(?:to|through|thru)\s+/i;
const AFTER_LIST_WORDS = new Set(["I.E", "E.G", "U.S.C", "C.F.R", "S.CT"]);

function familyOf(word: string): ExhibitFamily {
  const lower = word.toLowerCase();
  if (lower.startsWith("ex")) return "exhibit";
  if (lower.startsWith("tab")) return "tab";
  if (lower.startsWith("annex")) return "annex";
  if (lower.startsWith("append")) return "appendix";
  return "attachment";
}

type PartKind = "digits" | "mixed" | "capitals";

function partKind(part: string): PartKind | null {
  if (/^\d{1,4}$/.test(part)) return "digits";
  if (/^[A-Za-z]{1,2}\d{1,3}$/.test(part)) return "mixed";
  if (/^[A-Z]{1,2}$/.test(part)) return "capitals";
  return null;
}

type TokenKind = "label" | "ordinary" | "unreadable";

function classify(token: string, afterList: boolean): TokenKind {
  if (afterList && AFTER_LIST_WORDS.has(token.toUpperCase())) return "ordinary";
  const split = /^([^-.]+)(?:([-.])([^-.]+))?$/.exec(token);
  if (split) {
    const first = partKind(split[1]!);
    if (first && split[3] === undefined) return "label";
    const second = split[3] === undefined ? null : partKind(split[3]);
    if (first && second) return split[2] === "-" && first === second ? "unreadable" : "label";
  }
  if (/^\p{L}{3,}(?![\p{L}\p{N}])/u.test(token)) return "ordinary";
  if (/^\d+(?:st|nd|rd|th)$/i.test(token)) return "ordinary";
  if (/^\p{Ll}+$/u.test(token)) return "ordinary";
  if (/^\p{Ll}+(?:\.\p{Ll}+)+$/u.test(token)) return "ordinary";
  return "unreadable";
}

/** What follows one family word: its labels, nothing, or an unreadable mention. */
function readMention(rest: string): string[] | "unreadable" | null {
  let text = rest;
  const numberWord = NUMBER_WORD.exec(text);
  if (numberWord) text = text.slice(numberWord[0].length);
  const lead = /^\s*\(?\s*/.exec(text)![0];
  if (lead === "" && numberWord === null) return null;
  text = text.slice(lead.length);
  const labels: string[] = [];
  for (;;) {
    const token = TOKEN.exec(text)?.[0];
    if (token === undefined) return labels.length > 0 ? labels : null;
    const kind = classify(token, labels.length > 0);
    if (kind === "unreadable") return "unreadable";
    if (kind === "ordinary") return labels.length > 0 ? labels : null;
    labels.push(token);
    text = text.slice(token.length);
    const runOn = RUN_ON.exec(text);
    if (runOn) {
      const next = TOKEN.exec(text.slice(runOn[0].length))?.[0];
      if (next !== undefined && classify(next, true) !== "ordinary") return "unreadable";
    }
    const separator = SEPARATOR.exec(text);
    if (!separator) return labels;
    text = text.slice(separator[0].length);
  }
}

/** The exhibit references a draft's text makes, as far as a text scan can tell. */
export function scanExhibitReferences(markdown: string): ExhibitScan {
  const found = new Map<string, ExhibitReference>();
  let unreadable = 0;
  let truncated = false;
  for (const match of markdown.matchAll(FAMILY_WORD)) {
    const family = familyOf(match[0]);
    const mention = readMention(markdown.slice(match.index + match[0].length, match.index + match[0].length + 400));
    if (mention === null) continue;
    if (mention === "unreadable") {
      unreadable++;
      continue;
    }
    for (const token of mention) {
      const key = `${family} ${token.toUpperCase()}`;
      const known = found.get(key);
      if (known) known.count++;
      else if (found.size < MAX_REFERENCES) found.set(key, { family, token, count: 1 });
      else truncated = true;
    }
  }
  return { recognised: [...found.values()], unreadable, truncated };
}

export function exhibitScanLines(scan: ExhibitScan): string[] {
  const lines = [scan.recognised.length === 0 ? "None recognised." : scan.recognised.map((ref) => `${FAMILY_NAMES[ref.family]} ${ref.token}`).join(", ")];
  if (scan.unreadable > 0) {
    const other = scan.recognised.length > 0 ? "other " : "";
    lines.push(`${scan.unreadable} ${other}${scan.unreadable === 1 ? "mention" : "mentions"} of an exhibit could not be read, so this list is incomplete.`);
  }
  if (scan.truncated) lines.push(`Too many to list them all; this is the first ${scan.recognised.length}.`);
  return lines;
}
