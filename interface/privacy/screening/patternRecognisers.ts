import { type DetectedSpan, meetsThreshold, resolveOverlaps } from "./detectionPolicy";

// Pattern recognisers for the structured private details that a model finds
// poorly: numbers with checksums, addresses on the network, dates and ids.
// A shape alone is weak evidence, so every candidate with a checksum or a
// range is checked before it counts.

const EDGE_BEFORE = "(?<![\\p{L}\\p{N}])";
const EDGE_AFTER = "(?![\\p{L}\\p{N}])";

const IBAN_LENGTHS: Readonly<Record<string, number>> = {
  AD: 24, AE: 23, AL: 28, AT: 20, AZ: 28, BA: 20, BE: 16, BG: 22, BH: 22, BR: 29, BY: 28, CH: 21,
  CR: 22, CY: 28, CZ: 24, DE: 22, DK: 18, DO: 28, EE: 20, EG: 29, ES: 24, FI: 18, FO: 18, FR: 27,
  GB: 22, GE: 22, GI: 23, GL: 18, GR: 27, GT: 28, HR: 21, HU: 28, IE: 22, IL: 23, IQ: 23, IS: 26,
  IT: 27, JO: 30, KW: 30, KZ: 20, LB: 28, LC: 32, LI: 21, LT: 20, LU: 20, LV: 21, MC: 27, MD: 24,
  ME: 22, MK: 19, MR: 27, MT: 31, MU: 30, NL: 18, NO: 15, PK: 24, PL: 28, PS: 29, PT: 25, QA: 29,
  RO: 24, RS: 22, SA: 24, SC: 31, SE: 24, SI: 19, SK: 24, SM: 27, ST: 25, SV: 28, TL: 23, TN: 24,
  TR: 26, UA: 29, VA: 22, VG: 24, XK: 20,
};

// ISO 3166-1 alpha-2, plus XK, which banks use for Kosovo.
const COUNTRY_CODES = new Set(
  (
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV " +
    "BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES " +
    "ET FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE " +
    "IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY " +
    "MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU " +
    "NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM " +
    "SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE " +
    "VG VI VN VU WF WS XK YE YT ZA ZM ZW"
  ).split(" "),
);

/** True when the compact (no spaces) text is an IBAN of its country's length whose mod-97 check is 1. */
export function isValidIban(compact: string): boolean {
  if (!/^[A-Z]{2}\d{2}[A-Z0-9]+$/.test(compact)) return false;
  if (IBAN_LENGTHS[compact.slice(0, 2)] !== compact.length) return false;
  const rearranged = compact.slice(4) + compact.slice(0, 4);
  let remainder = 0;
  for (const ch of rearranged) {
    const value = ch >= "A" ? ch.charCodeAt(0) - 55 : ch.charCodeAt(0) - 48;
    remainder = (remainder * (value >= 10 ? 100 : 10) + value) % 97;
  }
  return remainder === 1;
}

/** The Luhn check of a run of digits. */
export function passesLuhn(digits: string): boolean {
  if (!/^\d+$/.test(digits)) return false;
  let sum = 0;
  for (let i = 0; i < digits.length; i++) {
    let d = digits.charCodeAt(digits.length - 1 - i) - 48;
    if (i % 2 === 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 === 0;
}

/** Bank (4 letters), a real country, location (2) and an optional branch (3). */
export function isValidBic(code: string): boolean {
  return /^[A-Z]{6}[A-Z0-9]{2}(?:[A-Z0-9]{3})?$/.test(code) && COUNTRY_CODES.has(code.slice(4, 6));
}

export function isValidIpv4(text: string): boolean {
  const parts = text.split(".");
  return parts.length === 4 && parts.every((p) => /^(?:0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

export function isValidIpv6(text: string): boolean {
  const halves = text.split("::");
  if (halves.length > 2) return false;
  const groups = halves.map((h) => (h === "" ? [] : h.split(":")));
  if (!groups.every((g) => g.every((part) => /^[0-9A-Fa-f]{1,4}$/.test(part)))) return false;
  const count = groups.reduce((n, g) => n + g.length, 0);
  return halves.length === 2 ? count < 8 : count === 8;
}

function isRealDate(year: number, month: number, day: number): boolean {
  if (month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return day <= days;
}

const fullYear = (y: string) => (y.length === 2 ? 2000 + Number(y) : Number(y));

interface Candidate {
  start: number;
  end: number;
  kind: string;
  confidence: number;
}

/** `hints` false runs every pattern over every text, for checking that the hints lose nothing. */
type Recogniser = (text: string, hints: boolean) => Candidate[];

interface PatternOptions {
  /** The capture group that holds the value, when the match has a lead-in. */
  group?: number;
  /**
   * A cheap test that every text holding a match passes: most texts hold none,
   * and scanning one with a plain pattern costs a fraction of the full one.
   */
  hint?: RegExp;
}

/** A regex recogniser; `check` gives the confidence for a match, or null to reject it. */
function byPattern(
  kind: string,
  source: string,
  flags: string,
  check: (m: RegExpMatchArray, text: string) => number | null,
  { group, hint }: PatternOptions = {},
): Recogniser {
  const pattern = new RegExp(source, `gu${flags}`);
  return (text, hints) => {
    const found: Candidate[] = [];
    if (hints && hint && !hint.test(text)) return found;
    for (const m of text.matchAll(pattern)) {
      const confidence = check(m, text);
      if (confidence === null) continue;
      // A captured value always ends the match, so its start follows from its length.
      const end = (m.index ?? 0) + m[0].length;
      const start = group === undefined ? (m.index ?? 0) : end - (m[group] ?? "").length;
      if (end > start) found.push({ start, end, kind, confidence });
    }
    return found;
  };
}

const always = (confidence: number) => () => confidence;

/** Several recognisers' matches together; each pattern is compiled once, not per text. */
const all =
  (recognisers: readonly Recogniser[]): Recogniser =>
  (text, hints) =>
    recognisers.flatMap((recognise) => recognise(text, hints));

// IBANs are written in groups of four with single spaces, or compact; the
// country fixes the length, so the walk stops there and a word after it is not swallowed.
const IBAN_START = new RegExp(`${EDGE_BEFORE}[A-Z]{2}\\d{2}`, "gu");
const IBAN_HINT = /[A-Z]{2}\d\d/;

const recogniseIban: Recogniser = (text, hints) => {
  const found: Candidate[] = [];
  if (hints && !IBAN_HINT.test(text)) return found;
  for (const m of text.matchAll(IBAN_START)) {
    const start = m.index ?? 0;
    const length = IBAN_LENGTHS[m[0].slice(0, 2)];
    if (length === undefined) continue;
    let compact = m[0];
    let i = start + 4;
    while (compact.length < length && i < text.length) {
      const ch = text[i];
      if (/[A-Z0-9]/.test(ch)) {
        compact += ch;
        i++;
      } else if (ch === " " && /[A-Z0-9]/.test(text[i + 1] ?? "")) {
        i++;
      } else break;
    }
    if (/[\p{L}\p{N}]/u.test(text[i] ?? "")) continue;
    if (isValidIban(compact)) found.push({ start, end: i, kind: "IBAN", confidence: 0.95 });
  }
  return found;
};

const CARD_PREFIX = /^(?:4|5[1-5]|2[2-7]|3[47]|3[0689]|6)/;

const recogniseCard = byPattern("CREDIT_CARD", `${EDGE_BEFORE}\\d(?:[ -]?\\d){12,18}${EDGE_AFTER}`, "", (m) => {
  const digits = m[0].replace(/[ -]/g, "");
  return CARD_PREFIX.test(digits) && passesLuhn(digits) ? 0.9 : null;
}, { hint: /\d(?:[ -]?\d){12}/ });

// Words in capitals such as "INFORMATION" have a BIC's shape; without a digit
// in the location or branch, only a nearby "BIC" or "SWIFT" makes one likely.
const recogniseBic = byPattern(
  "BIC_SWIFT",
  `${EDGE_BEFORE}[A-Z]{6}[A-Z0-9]{2}(?:[A-Z0-9]{3})?${EDGE_AFTER}`,
  "",
  (m, text) => {
    if (!isValidBic(m[0])) return null;
    const before = text.slice(Math.max(0, (m.index ?? 0) - 30), m.index);
    if (/\b(?:BIC|SWIFT)\b/i.test(before)) return 0.9;
    return /\d/.test(m[0].slice(6)) ? 0.6 : 0.3;
  },
  { hint: /[A-Z]{6}/ },
);

const recogniseIpv4 = byPattern(
  "IP_ADDRESS",
  `(?<![\\p{L}\\p{N}.])\\d{1,3}(?:\\.\\d{1,3}){3}(?![\\p{L}\\p{N}]|\\.\\d)`,
  "",
  (m) => (isValidIpv4(m[0]) ? 0.85 : null),
  { hint: /\d\.\d{1,3}\.\d{1,3}\.\d/ },
);

const recogniseIpv6 = byPattern(
  "IP_ADDRESS",
  `(?<![\\p{L}\\p{N}:])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?![\\p{L}\\p{N}:])`,
  "",
  (m) => (isValidIpv6(m[0]) ? 0.85 : null),
  { hint: /:[0-9A-Fa-f]{0,4}:/ },
);

const recogniseEmail = byPattern(
  "EMAIL",
  `(?<![\\p{L}\\p{N}._%+-])[\\p{L}\\p{N}_%+-]+(?:\\.[\\p{L}\\p{N}_%+-]+)*@[\\p{L}\\p{N}-]+(?:\\.[\\p{L}\\p{N}-]+)*\\.\\p{L}{2,}(?![\\p{L}\\p{N}-])`,
  "",
  always(0.95),
  { hint: /@/ },
);

// Without a country prefix a run of digits is only a phone number in a
// national form: a trunk "0", an area code in brackets, or 3-3-4 groups.
const recognisePhone = byPattern(
  "PHONE",
  `(?<![\\p{L}\\p{N}+])(?:(?:\\+|00)[1-9]\\d{0,2}[ .-]?)?(?:\\(\\d{1,5}\\)[ .-]?)?\\d{2,5}(?:[ .-]?\\d{2,5}){1,4}${EDGE_AFTER}`,
  "",
  (m) => {
    const digits = m[0].replace(/\D/g, "");
    if (digits.length < 7 || digits.length > 15) return null;
    if (/^(?:\+|00)/.test(m[0])) return 0.75;
    if (/^[0(]/.test(m[0]) || /^\d{3}[-. ]\d{3}[-. ]\d{4}$/.test(m[0])) return 0.6;
    return null;
  },
  { hint: /\d\d[ .-]?\d\d/ },
);

const recognisePostalCode = all([
  // United Kingdom, Canada, US ZIP+4
  byPattern("POSTAL_CODE", `${EDGE_BEFORE}(?:[A-Z]{1,2}\\d[A-Z\\d]?|GIR) ?\\d[A-Z]{2}${EDGE_AFTER}`, "", always(0.7), { hint: /\d[A-Z]{2}/ }),
  byPattern("POSTAL_CODE", `${EDGE_BEFORE}[A-Z]\\d[A-Z] ?\\d[A-Z]\\d${EDGE_AFTER}`, "", always(0.7), { hint: /[A-Z]\d[A-Z]/ }),
  byPattern("POSTAL_CODE", `${EDGE_BEFORE}\\d{5}-\\d{4}${EDGE_AFTER}`, "", always(0.7), { hint: /\d{5}-\d{4}/ }),
  // A US state before a ZIP code, or a code before a town's name ("10115 Berlin", ", 8001 Zürich")
  byPattern("POSTAL_CODE", `(?<=(?<![\\p{L}\\p{N}])[A-Z]{2} )\\d{5}${EDGE_AFTER}`, "", always(0.6), { hint: /[A-Z]{2} \d{5}/ }),
  byPattern("POSTAL_CODE", `${EDGE_BEFORE}\\d{5}(?= \\p{Lu}\\p{Ll}+)`, "", always(0.55), { hint: /\d{5} / }),
  byPattern("POSTAL_CODE", `(?<=, ?)\\d{4}(?= \\p{Lu}\\p{Ll}+)`, "", always(0.55), { hint: /, ?\d{4} / }),
]);

const STREET_WORDS =
  "(?:Street|Road|Avenue|Lane|Drive|Boulevard|Way|Court|Place|Square|Terrace|Close|Crescent|Gardens|Parkway|Highway|(?:St|Rd|Ave|Ln|Dr|Blvd|Ct|Pl|Sq|Hwy)\\.?)";

const recogniseAddress = all([
  byPattern(
    "ADDRESS",
    `${EDGE_BEFORE}\\d{1,5}[A-Za-z]?,? (?:\\p{Lu}\\p{Ll}+ ){1,3}${STREET_WORDS}(?![\\p{L}\\p{N}])`,
    "",
    always(0.65),
    { hint: /\d[A-Za-z]?,? \p{Lu}/u },
  ),
  byPattern(
    "ADDRESS",
    `${EDGE_BEFORE}\\p{Lu}\\p{Ll}+(?:straße|strasse|str\\.|weg|gasse|platz|allee|ring|damm|ufer) \\d{1,4}[a-z]?${EDGE_AFTER}`,
    "",
    always(0.65),
    { hint: /(?:straße|strasse|str\.|weg|gasse|platz|allee|ring|damm|ufer) \d/ },
  ),
]);

const MONTHS =
  "(?:January|February|March|April|May|June|July|August|September|October|November|December|Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sept|Sep|Oct|Nov|Dec)\\.?";
const ORDINAL = "(?:st|nd|rd|th)?";
// Every month's name and short form begins with one of these.
const MONTH_HINT = /Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec/;

const recogniseDate = all([
  byPattern("DATE", `${EDGE_BEFORE}(\\d{4})-(\\d{2})-(\\d{2})${EDGE_AFTER}`, "", (m) =>
    isRealDate(Number(m[1]), Number(m[2]), Number(m[3])) ? 0.85 : null,
  { hint: /\d{4}-\d\d-\d\d/ },
  ),
  byPattern("DATE", `${EDGE_BEFORE}(\\d{1,2})([./-])(\\d{1,2})\\2(\\d{4}|\\d{2})${EDGE_AFTER}`, "", (m) => {
    const [a, b, year] = [Number(m[1]), Number(m[3]), fullYear(m[4])];
    return isRealDate(year, b, a) || isRealDate(year, a, b) ? 0.85 : null;
  }, { hint: /\d[./-]\d{1,2}[./-]\d\d/ }),
  byPattern("DATE", `${EDGE_BEFORE}(\\d{1,2})${ORDINAL}(?: of)? ${MONTHS},? \\d{4}${EDGE_AFTER}`, "", (m) =>
    Number(m[1]) >= 1 && Number(m[1]) <= 31 ? 0.85 : null,
  { hint: MONTH_HINT },
  ),
  byPattern("DATE", `${EDGE_BEFORE}${MONTHS} (\\d{1,2})${ORDINAL},? \\d{4}${EDGE_AFTER}`, "", (m) =>
    Number(m[1]) >= 1 && Number(m[1]) <= 31 ? 0.85 : null,
  { hint: MONTH_HINT },
  ),
]);

// An id is only an id next to the word that names it; it must hold a digit.
const ID_VALUE = "([A-Za-z0-9](?:[A-Za-z0-9/-]*[A-Za-z0-9])?)";
const hasDigitId = (confidence: number) => (m: RegExpMatchArray) =>
  m[1].length >= 3 && /\d/.test(m[1]) ? confidence : null;

const recogniseCaseId = all([
  byPattern(
    "CASE_ID",
    `${EDGE_BEFORE}(?:case|ticket|incident|claim|docket|matter)(?: (?:no\\.?|number|nr\\.?|id|ref\\.?))?[ :#]+${ID_VALUE}`,
    "i",
    hasDigitId(0.7),
    // Case-insensitive in the same Unicode sense as the pattern, where "ſ" folds to "s".
    { group: 1, hint: /case|ticket|incident|claim|docket|matter/iu },
  ),
  byPattern("CASE_ID", `${EDGE_BEFORE}(?:CASE|TICKET|TKT|INC)-\\d+(?:-\\d+)*${EDGE_AFTER}`, "", always(0.7), { hint: /(?:CASE|TICKET|TKT|INC)-\d/ }),
]);

const recogniseCustomerId = all([
  byPattern(
    "CUSTOMER_ID",
    `${EDGE_BEFORE}(?:customer|client|member(?:ship)?|subscriber)(?: (?:id|no\\.?|number|nr\\.?|ref(?:erence)?))?[ :#]+${ID_VALUE}`,
    "i",
    hasDigitId(0.7),
    { group: 1, hint: /customer|client|member|subscriber/iu },
  ),
  byPattern("CUSTOMER_ID", `${EDGE_BEFORE}(?:CUST|CUS|CID)-?\\d{4,}${EDGE_AFTER}`, "", always(0.7), { hint: /(?:CUST|CUS|CID)-?\d{4}/ }),
]);

const RECOGNISERS: readonly Recogniser[] = [
  recogniseIban,
  recogniseCard,
  recogniseBic,
  recogniseIpv4,
  recogniseIpv6,
  recogniseEmail,
  recognisePhone,
  recognisePostalCode,
  recogniseAddress,
  recogniseDate,
  recogniseCaseId,
  recogniseCustomerId,
];

/** Every recogniser's matches that reach their kind's threshold, overlaps not yet settled (for merging with the model's). */
export function patternMatches(text: string, { hints = true }: { hints?: boolean } = {}): DetectedSpan[] {
  return RECOGNISERS.flatMap((recognise) => recognise(text, hints))
    .filter(meetsThreshold)
    .map((c) => ({ ...c, text: text.slice(c.start, c.end) }));
}

/** The pattern recognisers' non-overlapping spans, in text order. */
export function findPatternSpans(text: string): DetectedSpan[] {
  return resolveOverlaps(patternMatches(text));
}
