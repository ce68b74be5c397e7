import { isWrittenAs, placeholdersIn } from "./placeholders";
import { PrivacyLeakError } from "./privacyErrors";
import type { PrivacyVault } from "./privacyVault";
import { isWholeWord, sameTerms, ValueSearch, type KindedTerm } from "./termSearch";
import { alongPath, identityMapped, readerStep, textViews, type TextView, type TextViews, type ViewStep } from "./textViews";

// The last check before a request leaves the device under privacy mode: every
// protected value (each manual term, each value in the document's vault) is
// searched for in every form a reader on the other side could still read.
// A hit is a leak, unless all of it lies in text released as Not private.

/** A range of an outgoing text that carries text marked Not private. */
export interface ReleasedRange {
  start: number;
  end: number;
  group: string | number;
  manual: boolean;
}

/** The guard's view of one outgoing chat message. */
export interface GuardedMessage {
  role: string;
  content?: string | null;
  tool_calls?: { id: string; type?: string; function: { name: string; arguments: string } }[] | null;
  tool_call_id?: string;
}

interface Protected {
  value: string;
  kind: string;
  manual: boolean;
}

interface Variants {
  texts: string[];
  complete: boolean;
}

const variantCache = new Map<string, Variants>();

/** A value, its NFKC form and every view of it with that view's NFKC form; computed once per value. */
function variantsOf(value: string): Variants {
  const known = variantCache.get(value);
  if (known) return known;
  const { views, complete } = textViews(value);
  const texts = new Set([value, value.normalize("NFKC")]);
  for (const view of views) {
    texts.add(view.m.text);
    texts.add(view.m.text.normalize("NFKC"));
  }
  const made = { texts: [...texts].filter((t) => t.trim() !== ""), complete };
  if (variantCache.size > 4096) variantCache.clear();
  variantCache.set(value, made);
  return made;
}

function protectedValues(vault: PrivacyVault, terms: readonly KindedTerm[]): Protected[] {
  return [
    ...terms.filter((t) => t.value !== "").map((t) => ({ value: t.value, kind: t.kind, manual: true })),
    ...vault.values().map((value) => ({ value, kind: vault.kindOf(value) ?? "MANUAL", manual: false })),
  ];
}

/**
 * The ranges of the view's text that are blanked out, so that the words of a
 * placeholder never match a term: every placeholder of this vault in its exact
 * form, and in a view that may still change, every placeholder-shaped text.
 * In order and apart; each opens with "<" or "&" and closes with ">" or ";".
 */
function blankedRanges(view: TextView, vault: PrivacyVault): number[] {
  const text = view.m.text;
  const ranges: number[] = [];
  for (const found of placeholdersIn(text)) {
    const entry = found.id !== null ? vault.entry(found.id) : undefined;
    const canonical = entry !== undefined && isWrittenAs(found, entry.kind, entry.id);
    if (!canonical && view.settled) continue;
    ranges.push(found.start, found.end);
  }
  return ranges;
}

/** The text with the ranges (`blankedRanges`) made spaces. */
function blankOut(text: string, ranges: readonly number[]): string {
  if (ranges.length === 0) return text;
  const pieces: string[] = [];
  let kept = 0;
  for (let r = 0; r < ranges.length; r += 2) {
    pieces.push(text.slice(kept, ranges[r]), " ".repeat(ranges[r + 1]! - ranges[r]!));
    kept = ranges[r + 1]!;
  }
  pieces.push(text.slice(kept));
  return pieces.join("");
}

/** Whether [start, end) meets one of the ranges. */
function meetsRange(ranges: readonly number[], start: number, end: number): boolean {
  // The last range starting before `end`, found by halving.
  let low = 0;
  let high = ranges.length / 2;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (ranges[mid * 2]! < end) low = mid + 1;
    else high = mid;
  }
  return low > 0 && ranges[(low - 1) * 2 + 1]! > start;
}

function allowedByRelease(view: TextView, start: number, end: number, manual: boolean, released: readonly ReleasedRange[]): boolean {
  if (released.length === 0) return false;
  let group: ReleasedRange["group"] | undefined;
  for (let i = start; i < end; i++) {
    const from = view.m.from[i]!;
    const to = view.m.to[i]!;
    const range = released.find((r) => r.start <= from && to <= r.end && (!manual || r.manual));
    if (!range) return false;
    if (group === undefined) group = range.group;
    else if (group !== range.group) return false;
  }
  return true;
}

function hits(text: string, needle: string, wholeWord: boolean): [number, number][] {
  const found: [number, number][] = [];
  for (let at = text.indexOf(needle); at !== -1; at = text.indexOf(needle, at + 1)) {
    const end = at + needle.length;
    if (!wholeWord || isWholeWord(text, at, end)) found.push([at, end]);
  }
  return found;
}

const ONE_PASS_LENGTH = 1024;

// The rules a text to look for is tested under: a manual term's (anywhere), a
// vault value's (as a whole word), or both when it stands for one of each.
const MANUAL_RULE = 1;
const WORD_RULE = 2;
const ASCII_ONLY = /^[\x00-\x7f]*$/;

/** Every text to look for in one view path, with the rules it is tested under. */
interface Needles {
  rules: Map<string, number>;
  /**
   * No needle can match text that is all spaces where it meets a blanked
   * range: none starts or ends with a space or holds two spaces running (a
   * range is longer than two). Then the needles' hits in the blanked text are
   * their hits in the text itself that meet no range, and both texts tell
   * whole words alike, the ranges' edges being neither letters nor digits.
   */
  apartFromBlanks: boolean;
  search: ValueSearch | null;
  uses: number;
}

interface PreparedValues {
  version: number;
  terms: KindedTerm[];
  values: Protected[];
  complete: boolean;
  variants: Variants[];
  byPath: Map<string, Needles>;
}

// A masker tests text after text (block after block, stretch after stretch)
// against the same vault and terms: what to look for is prepared once while
// neither changes.
const preparedValues = new WeakMap<PrivacyVault, PreparedValues>();

function prepareValues(vault: PrivacyVault, terms: readonly KindedTerm[]): PreparedValues {
  const known = preparedValues.get(vault);
  if (known && known.version === vault.version && sameTerms(known.terms, terms)) return known;
  const values = protectedValues(vault, terms);
  const variants = values.map((value) => variantsOf(value.value));
  const made: PreparedValues = {
    version: vault.version,
    terms: terms.map(({ value, kind }) => ({ value, kind })),
    values,
    complete: variants.every((v) => v.complete),
    variants,
    byPath: new Map(),
  };
  preparedValues.set(vault, made);
  return made;
}

/** Every variant of every value, carried along the view's path; a text that is both a manual term and a vault value is tested under each one's rule. */
function needlesFor(prepared: PreparedValues, path: readonly ViewStep[]): Needles {
  const key = path.join(">");
  const known = prepared.byPath.get(key);
  if (known) return known;
  const rules = new Map<string, number>();
  const add = (candidate: string, rule: number) => rules.set(candidate, (rules.get(candidate) ?? 0) | rule);
  for (let v = 0; v < prepared.values.length; v++) {
    const value = prepared.values[v]!;
    const rule = value.manual ? MANUAL_RULE : WORD_RULE;
    // The variants are never blank already.
    for (const variant of prepared.variants[v]!.texts) add(variant, rule);
    const carried = alongPath(value.value, path, key);
    if (carried === null) continue;
    if (carried.trim() !== "") add(carried, rule);
    // ASCII is its own compatibility form.
    const folded = ASCII_ONLY.test(carried) ? carried : carried.normalize("NFKC");
    if (folded.trim() !== "") add(folded, rule);
  }
  let apartFromBlanks = true;
  for (const needle of rules.keys()) if (needle.startsWith(" ") || needle.endsWith(" ") || needle.includes("  ")) apartFromBlanks = false;
  const made: Needles = { rules, apartFromBlanks, search: null, uses: 0 };
  prepared.byPath.set(key, made);
  return made;
}

/** Whether any protected value can be read in the text (outside released ranges); `viewed`: the text's views, when the caller has them. */
export function containsProtectedText(
  text: string,
  vault: PrivacyVault,
  terms: readonly KindedTerm[],
  released: readonly ReleasedRange[] = [],
  viewed: TextViews = textViews(text),
): boolean {
  if (text === "") return false;
  const { views, complete } = viewed;
  // A text that cannot be read through completely could hide anything.
  if (!complete) return true;
  const prepared = prepareValues(vault, terms);
  if (!prepared.complete) return true;
  for (const view of views) {
    const needles = needlesFor(prepared, view.path);
    const { rules } = needles;
    const ranges = blankedRanges(view, vault);
    // Searched without writing the blanked text when that finds the same.
    const apart = ranges.length > 0 && needles.apartFromBlanks;
    const blanked = apart ? view.m.text : blankOut(view.m.text, ranges);
    const leaksAt = (needle: string, start: number): boolean => {
      const end = start + needle.length;
      if (apart && meetsRange(ranges, start, end)) return false;
      const rule = rules.get(needle)!;
      if (rule & MANUAL_RULE && !allowedByRelease(view, start, end, true, released)) return true;
      return (rule & WORD_RULE) !== 0 && isWholeWord(blanked, start, end) && !allowedByRelease(view, start, end, false, released);
    };
    let leaks = false;
    needles.uses += 1;
    // A short text (an id, one literal of tool data) met once is searched value by value, quicker than setting up the one pass.
    if (blanked.length < ONE_PASS_LENGTH && needles.search === null && needles.uses < 3) {
      for (const needle of rules.keys()) {
        for (let at = blanked.indexOf(needle); at !== -1 && !leaks; at = blanked.indexOf(needle, at + 1)) leaks = leaksAt(needle, at);
        if (leaks) return true;
      }
    } else (needles.search ??= new ValueSearch(rules.keys())).scan(blanked, (needle, start) => (leaks = leaksAt(needle, start)));
    if (leaks) return true;
  }
  return false;
}

/** The test for tool data: the text, its JSON escapes undone, and every string and number in it. */
export function jsonLeaks(text: string, vault: PrivacyVault, terms: readonly KindedTerm[], released: readonly ReleasedRange[] = []): boolean {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return containsProtectedText(text, vault, terms, released);
  }
  const unescaped = text.replace(/\\(["\\/])/g, "$1");
  if (containsProtectedText(unescaped, vault, terms, released)) return true;
  const literals: string[] = [];
  const walk = (value: unknown) => {
    if (typeof value === "string") literals.push(value);
    else if (typeof value === "number") literals.push(String(value));
    else if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === "object") {
      for (const [key, inner] of Object.entries(value)) {
        literals.push(key);
        walk(inner);
      }
    }
  };
  walk(parsed);
  return literals.some((literal) => containsProtectedText(literal, vault, terms));
}

const TOOL_CALL_ID = /^call_[0-9a-f]{20}$/;
const SEPARATORS = /[_\-.:]/g;

/** The test for ids and names: separators read as spaces, protected values as whole words. */
export function identifierLeaks(id: string, vault: PrivacyVault, terms: readonly KindedTerm[]): boolean {
  if (id === "") return false;
  if (!TOOL_CALL_ID.test(id) && containsProtectedText(id, vault, terms)) return true;
  const values = protectedValues(vault, terms).map((value) => readerStep(identityMapped(value.value)).text).filter((v) => v.trim() !== "");
  if (values.length === 0) return false;
  const { views, complete } = textViews(id);
  if (!complete) return true;
  for (const view of views) {
    const spaced = readerStep(identityMapped(view.m.text.replace(SEPARATORS, " "))).text;
    if (values.some((value) => hits(spaced, value, true).length > 0)) return true;
  }
  return false;
}

/** Refuses, with `PrivacyLeakError`, the first message in which a protected value can be read. */
export function guardMessages(messages: readonly GuardedMessage[], vault: PrivacyVault, terms: readonly KindedTerm[]): void {
  for (const message of messages) {
    if (typeof message.content === "string") {
      const leaks = message.role === "tool" ? jsonLeaks(message.content, vault, terms) : containsProtectedText(message.content, vault, terms);
      if (leaks) throw new PrivacyLeakError();
    }
    for (const call of message.tool_calls ?? []) {
      if (jsonLeaks(call.function.arguments, vault, terms)) throw new PrivacyLeakError();
      for (const id of [call.id, call.type ?? "", call.function.name]) if (identifierLeaks(id, vault, terms)) throw new PrivacyLeakError();
    }
    if (message.tool_call_id !== undefined && identifierLeaks(message.tool_call_id, vault, terms)) throw new PrivacyLeakError();
  }
}

/** "call_" and 20 lower-case hexadecimal digits. */
export function newToolCallId(): string {
  return `call_${crypto.randomUUID().replace(/-/g, "").slice(0, 20)}`;
}
