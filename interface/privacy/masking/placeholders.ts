import { isPrivacyKind } from "../../editor/privacyMarks";

// The placeholder that stands for a private value in any text leaving the
// device, and the tolerant reader of placeholders coming back in a reply.

/** A valid kind: an upper-case letter, then 1 to 31 upper-case letters, digits or underscores. */
export const isPiiKind = isPrivacyKind;

const KIND_LABELS: Readonly<Record<string, string>> = {
  PERSON: "Person",
  ORG: "Organisation",
  LOCATION: "Place",
  ADDRESS: "Address",
  POSTAL_CODE: "Postcode",
  EMAIL: "Email address",
  PHONE: "Phone number",
  GITHUB_USERNAME: "GitHub username",
  URL: "Web address",
  IP_ADDRESS: "IP address",
  IBAN: "Bank account (IBAN)",
  BIC_SWIFT: "Bank code (BIC/SWIFT)",
  ACCOUNT_NUMBER: "Account number",
  CREDIT_CARD: "Card number",
  DATE: "Date",
  TAX_ID: "Tax ID",
  NATIONAL_ID: "National ID",
  DATE_OF_BIRTH: "Date of birth",
  CASE_ID: "Case ID",
  CUSTOMER_ID: "Customer ID",
  API_KEY: "API key",
  PRIVATE_KEY: "Private key",
  JWT: "Access token",
  CONNECTION_STRING: "Connection string",
  AWS_CREDENTIALS: "Cloud credentials",
  ENV_VAR_SECRET: "Secret setting",
  CONFIG_SECRET: "Secret setting",
  MANUAL: "Manually marked private",
};

const FALLBACK_LABEL = "Private detail";

export function privacyKindLabel(kind: unknown): string {
  if (!isPiiKind(kind)) return FALLBACK_LABEL;
  const known = Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind] : undefined;
  if (known !== undefined) return known;
  const words = kind.toLowerCase().replace(/_/g, " ").trim();
  return words === "" ? FALLBACK_LABEL : words[0]!.toUpperCase() + words.slice(1);
}

/** The one placeholder form the system writes. */
export function placeholderFor(kind: string, id: number): string {
  return `<PII type="${kind}" id="${id}"/>`;
}

export interface ParsedPlaceholder {
  start: number;
  end: number;
  kind: string | null;
  id: number | null;
  malformed: boolean;
}

// Escaped, spaced-out and slash-less forms are read too: replies pass through
// services and Markdown writers that rewrite the angle brackets.
const PLACEHOLDER_SOURCE = String.raw`(?:<|&lt;)\s*PII\b([^<>]*?)\s*(?:\/\s*>|\/\s*&gt;|>|&gt;)`;
const MAX_PLACEHOLDER_LENGTH = 96;
const ID_DIGITS = /^[0-9]{1,9}$/;

const attributePattern = (name: string) => new RegExp(String.raw`\b${name}\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'/>]+))`, "i");
const ATTRIBUTES = { type: attributePattern("type"), id: attributePattern("id") };

function attribute(part: string, name: keyof typeof ATTRIBUTES): string | null {
  const match = ATTRIBUTES[name].exec(part);
  if (!match) return null;
  return (match[1] ?? match[2] ?? match[3] ?? "").trim();
}

// A masked text is parsed again by the leak test that follows: the last one's placeholders are kept.
let lastText: string | null = null;
let lastFound: readonly ParsedPlaceholder[] = [];

export function findPlaceholders(text: string): ParsedPlaceholder[] {
  return [...placeholdersIn(text)];
}

const NONE_FOUND: readonly ParsedPlaceholder[] = Object.freeze([]);

/** `findPlaceholders` for a caller that only reads the list: the one kept, not a copy of it. */
export function placeholdersIn(text: string): readonly ParsedPlaceholder[] {
  // Every placeholder opens with "<" or "&lt;".
  if (!text.includes("<") && !text.includes("&")) return NONE_FOUND;
  if (text !== lastText) {
    // Frozen, since every caller that asks for the same text shares them.
    lastFound = parsePlaceholders(text);
    for (const found of lastFound) Object.freeze(found);
    lastText = text;
  }
  return lastFound;
}

// The one form the system writes, `<PII type="([A-Z][A-Z0-9_]{1,31})" id="([1-9][0-9]{0,8})"\/>`,
// read in place without looking for its attributes one by one: a masked
// document holds thousands, each read again by the leak test.
const OPEN = '<PII type="';
const MIDDLE = '" id="';
const CLOSE = '"/>';

const isUpper = (unit: number) => unit >= 0x41 && unit <= 0x5a;
const isDigit = (unit: number) => unit >= 0x30 && unit <= 0x39;

/**
 * The placeholder in the written form that opens at `start`, or null (also
 * for some that are: the caller reads those the long way). Read forward
 * within the form's greatest length, so a text of many tags is not searched
 * to its end from each.
 */
function writtenForm(text: string, start: number): WrittenPlaceholder | null {
  if (!text.startsWith(OPEN, start)) return null;
  let at = start + OPEN.length;
  const kindStart = at;
  const kindEnd = Math.min(text.length, at + 33);
  for (let unit = text.charCodeAt(at); at < kindEnd && (isUpper(unit) || isDigit(unit) || unit === 0x5f); unit = text.charCodeAt(++at));
  // The kind as `writtenParts` reads it: an upper-case letter first, 2 to 32 units.
  if (!isUpper(text.charCodeAt(kindStart)) || at - kindStart < 2 || at - kindStart > 32 || !text.startsWith(MIDDLE, at)) return null;
  const kind = text.slice(kindStart, at);
  at += MIDDLE.length;
  const idStart = at;
  const idEnd = Math.min(text.length, at + 10);
  // Up to 9 digits, the first not 0: the number is exact as it is added up.
  let id = 0;
  for (let unit = text.charCodeAt(at); at < idEnd && isDigit(unit); unit = text.charCodeAt(++at)) id = id * 10 + (unit - 0x30);
  if (at === idStart || at - idStart > 9 || text.charCodeAt(idStart) === 0x30 || !text.startsWith(CLOSE, at)) return null;
  return new WrittenPlaceholder(start, at + CLOSE.length, kind, id);
}

/** The kind and id of text[start, end) when it is exactly a placeholder in the written form, else null. */
function writtenParts(text: string, start: number, end: number): [string, number] | null {
  if (!text.startsWith(OPEN, start)) return null;
  const kindStart = start + OPEN.length;
  if (!isUpper(text.charCodeAt(kindStart))) return null;
  let at = kindStart + 1;
  for (let unit = text.charCodeAt(at); at < end && (isUpper(unit) || isDigit(unit) || unit === 0x5f); unit = text.charCodeAt(++at));
  const kindEnd = at;
  if (kindEnd - kindStart < 2 || kindEnd - kindStart > 32 || !text.startsWith(MIDDLE, kindEnd)) return null;
  const idStart = kindEnd + MIDDLE.length;
  const lead = text.charCodeAt(idStart);
  if (!isDigit(lead) || lead === 0x30) return null;
  at = idStart + 1;
  while (at < end && isDigit(text.charCodeAt(at))) at++;
  if (at - idStart > 9 || at + CLOSE.length !== end || !text.startsWith(CLOSE, at)) return null;
  return [text.slice(kindStart, kindEnd), Number(text.slice(idStart, at))];
}

/** A placeholder read in that form: its text is `placeholderFor(kind, id)` of its own kind and id. */
class WrittenPlaceholder implements ParsedPlaceholder {
  start: number;
  end: number;
  kind: string;
  id: number;
  malformed: boolean;

  constructor(start: number, end: number, kind: string, id: number) {
    this.start = start;
    this.end = end;
    this.kind = kind;
    this.id = id;
    this.malformed = false;
  }
}

/** Whether the placeholder was read in `placeholderFor`'s form, its text that of its own kind and id. */
export function isWrittenForm(found: ParsedPlaceholder): found is ParsedPlaceholder & { kind: string; id: number } {
  return found instanceof WrittenPlaceholder;
}

/** Whether the placeholder's text is `placeholderFor(kind, id)`, told without writing that. */
export function isWrittenAs(found: ParsedPlaceholder, kind: string, id: number): boolean {
  return found instanceof WrittenPlaceholder && found.kind === kind && found.id === id;
}

// Tried at one position at a time, by one loop that calls nothing that searches with it.
const PLACEHOLDER_AT = new RegExp(PLACEHOLDER_SOURCE, "iy");

/**
 * The matches of the placeholder pattern, left to right and apart, as a global
 * search finds them. Every match opens with "<" or "&", so only those are
 * tried; a "<" that opens the written form is that form's match, the pattern's
 * lazy middle meeting no "/", ">" or "&" before the form's own "/>", and is
 * read without the pattern.
 */
function parsePlaceholders(text: string): ParsedPlaceholder[] {
  const found: ParsedPlaceholder[] = [];
  let angle = text.indexOf("<");
  let amp = text.indexOf("&");
  while (angle !== -1 || amp !== -1) {
    const at = amp === -1 || (angle !== -1 && angle < amp) ? angle : amp;
    let end = -1;
    const written = at === angle ? writtenForm(text, at) : null;
    if (written) {
      end = written.end;
      found.push(written);
    } else {
      PLACEHOLDER_AT.lastIndex = at;
      const match = PLACEHOLDER_AT.exec(text);
      if (match !== null) {
        end = at + match[0].length;
        const parts = match[0].length <= MAX_PLACEHOLDER_LENGTH ? writtenParts(text, at, end) : null;
        if (parts) found.push(new WrittenPlaceholder(at, end, parts[0], parts[1]));
        else if (match[0].length <= MAX_PLACEHOLDER_LENGTH) {
          const part = match[1] ?? "";
          const type = attribute(part, "type");
          const idText = attribute(part, "id");
          const id = idText !== null && ID_DIGITS.test(idText) ? Number(idText) : null;
          found.push({ start: at, end, kind: isPiiKind(type) ? type : null, id, malformed: id === null });
        }
      }
    }
    // A match is never empty: the next one starts past it, or past this position when none starts here.
    const from = end === -1 ? at + 1 : end;
    if (angle !== -1 && angle < from) angle = text.indexOf("<", from);
    if (amp !== -1 && amp < from) amp = text.indexOf("&", from);
  }
  return found;
}

/** Every form of placeholder the reader accepts, as one global pattern. */
export function placeholderPattern(): RegExp {
  return new RegExp(PLACEHOLDER_SOURCE, "gi");
}

/** Whether anything in the text looks like a placeholder, whatever its length or attributes. */
export function hasPlaceholder(text: string): boolean {
  return new RegExp(PLACEHOLDER_SOURCE, "i").test(text);
}

export const RESTORED_UNKNOWN = "[private detail]";

export interface RestoreResult {
  text: string;
  unknown: number;
  malformed: number;
}

export interface VaultLookup {
  entry(id: number): { value: string } | undefined;
}

/** Puts private values back into a reply; never fails. */
export function restorePlaceholders(text: string, vault: VaultLookup): RestoreResult {
  const placeholders = findPlaceholders(text);
  if (placeholders.length === 0) return { text, unknown: 0, malformed: 0 };
  let unknown = 0;
  let malformed = 0;
  let out = "";
  let at = 0;
  for (const placeholder of placeholders) {
    out += text.slice(at, placeholder.start);
    const entry = placeholder.id === null ? undefined : vault.entry(placeholder.id);
    if (entry) out += entry.value;
    else {
      out += RESTORED_UNKNOWN;
      if (placeholder.id === null) malformed += 1;
      else unknown += 1;
    }
    at = placeholder.end;
  }
  return { text: out + text.slice(at), unknown, malformed };
}
