import type { PrivateTerm } from "../../editor/privacyMarks";
import { isPiiKind } from "./placeholders";
import { sortStable } from "./sortStable";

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

/** Whether two lists hold the same terms, value and kind, in the same order. */
export function sameTerms(a: readonly { value: string; kind?: string }[], b: readonly { value: string; kind?: string }[]): boolean {
  return a.length === b.length && a.every((term, i) => term.value === b[i]!.value && term.kind === b[i]!.kind);
}

/** A manual term with its kind, "MANUAL" when it has none or an invalid one. */
export function normalizeManualTerm(term: PrivateTerm): KindedTerm {
  return { value: term.value, kind: isPiiKind(term.kind) ? term.kind : "MANUAL" };
}

const LETTER_OR_DIGIT = /^[\p{L}\p{N}]$/u;

// Code points, -1 for none; ASCII is told without the pattern, being most of what is tested.
function isLetterOrDigit(code: number): boolean {
  if (code < 0) return false;
  if (code < 0x80) return (code >= 0x30 && code <= 0x39) || ((code | 0x20) >= 0x61 && (code | 0x20) <= 0x7a);
  return LETTER_OR_DIGIT.test(String.fromCodePoint(code));
}

function codePointAt(text: string, index: number): number {
  return index >= 0 && index < text.length ? text.codePointAt(index)! : -1;
}

function codePointEndingAt(text: string, end: number): number {
  if (end <= 0 || end > text.length) return -1;
  const low = text.charCodeAt(end - 1);
  if (low >= 0xdc00 && low <= 0xdfff && end >= 2) {
    const high = text.charCodeAt(end - 2);
    if (high >= 0xd800 && high <= 0xdbff) return (high - 0xd800) * 0x400 + (low - 0xdc00) + 0x10000;
  }
  return low;
}

/** Whether text[start, end) stands as a whole word: neither edge runs on into a letter or digit. */
export function isWholeWord(text: string, start: number, end: number): boolean {
  const startClear = !isLetterOrDigit(codePointAt(text, start)) || !isLetterOrDigit(codePointEndingAt(text, start));
  const endClear = !isLetterOrDigit(codePointEndingAt(text, end)) || !isLetterOrDigit(codePointAt(text, end));
  return startClear && endClear;
}

/**
 * A trie of values over UTF-16 code units, walked from every position of a
 * text: one pass finds every occurrence of every value it holds, overlapping
 * ones and values inside other values included. Values are only ever added, so
 * a growing list (the vault's, block after block) costs its new values only.
 */
const NONE = -1;
const MANY = -2;
const ASCII = 128;
// Searches a trie answers with its first units alone after a change near its root, before the finer pattern is first built.
const QUIET_SEARCHES = 8;

class TermTrie {
  // The root's transitions are a table by code unit; 0 is "none". Below the
  // root most states have one transition, kept without a table (`sole` unit
  // and `soleNext` state); a state of more (MANY) keeps those by an ASCII
  // unit in a table of its own, as the root does (`tables` from `tableAt`:
  // one plain array for all of them, grown in place, since copying a typed
  // array into a wider one costs far more than its size), and the rest in a map.
  // A state below which only one value lies, at the end of a path without
  // branches (most states of a list of long values), keeps it in `single`:
  // the walk then compares the text with the value at once, not unit by unit.
  private root = new Int32Array(128);
  private readonly sole: number[] = [NONE];
  private readonly soleNext: number[] = [0];
  private readonly tables: number[] = [];
  private readonly tableAt: number[] = [0];
  private readonly next: (Map<number, number> | null)[] = [null];
  private readonly word: (string | null)[] = [null];
  private readonly single: (string | null)[] = [null];
  private readonly held = new Set<string>();
  private firsts: RegExp | null = null;
  private pairs: RegExp | null = null;
  // Searches since the units that may follow a first unit last changed, and
  // how many the finer pattern waits for: twice as many after each build, so
  // a trie that keeps changing near its root builds it a few times only.
  private quiet = 0;
  private quietNeeded = QUIET_SEARCHES;

  get size(): number {
    return this.held.size;
  }

  holds(value: string): boolean {
    return this.held.has(value);
  }

  add(value: string): void {
    if (value === "" || this.held.has(value)) return;
    this.held.add(value);
    const first = value.charCodeAt(0);
    if (first >= this.root.length) {
      const wider = new Int32Array(Math.min(0x10000, Math.max(first + 1, this.root.length * 2)));
      wider.set(this.root);
      this.root = wider;
    }
    let state = this.root[first]!;
    if (state === 0) {
      state = this.root[first] = this.grow();
      this.firsts = null;
      this.pairsChanged();
      this.single[state] = value;
    } else this.single[state] = null;
    if (value.length === 1 && this.word[state] === null) this.pairsChanged();
    for (let i = 1; i < value.length; i++) {
      const unit = value.charCodeAt(i);
      let target = this.step(state, unit);
      if (target !== 0) this.single[target] = null;
      else {
        if (i === 1) this.pairsChanged();
        target = this.grow();
        this.single[target] = value;
        const sole = this.sole[state]!;
        if (sole === NONE) {
          this.sole[state] = unit;
          this.soleNext[state] = target;
        } else {
          if (sole !== MANY) {
            this.tableAt[state] = this.newTable();
            this.sole[state] = MANY;
            this.setMany(state, sole, this.soleNext[state]!);
          }
          this.setMany(state, unit, target);
        }
      }
      state = target;
    }
    this.word[state] = value;
    this.single[state] = null;
  }

  /** The state after `unit` from a state below the root, 0 for none. */
  private step(state: number, unit: number): number {
    const sole = this.sole[state]!;
    if (sole === unit) return this.soleNext[state]!;
    if (sole !== MANY) return 0;
    return unit < ASCII ? this.tables[this.tableAt[state]! + unit]! : (this.next[state]?.get(unit) ?? 0);
  }

  private setMany(state: number, unit: number, target: number): void {
    if (unit < ASCII) this.tables[this.tableAt[state]! + unit] = target;
    else (this.next[state] ??= new Map()).set(unit, target);
  }

  /** The offset of a new table of ASCII transitions, all "none". */
  private newTable(): number {
    const at = this.tables.length;
    // Pushed one by one, the array stays packed small integers.
    for (let i = 0; i < ASCII; i++) this.tables.push(0);
    return at;
  }

  private grow(): number {
    this.sole.push(NONE);
    this.soleNext.push(0);
    this.tableAt.push(0);
    this.next.push(null);
    this.word.push(null);
    this.single.push(null);
    return this.word.length - 1;
  }

  /** Calls `visit` with (value, start) for every occurrence, by start and then length; a true answer stops the search. */
  scan(text: string, visit: (value: string, start: number) => boolean | void): void {
    // Most characters start no value: the pattern of first characters skips to
    // the next that may, in the engine's own loop, as long as they stay sparse.
    const firsts = this.pattern();
    for (let from = 0, jumps = 1; ; from++, jumps++) {
      firsts.lastIndex = from;
      if (!firsts.test(text)) return;
      from = firsts.lastIndex - 1;
      if (this.walk(text, from, visit)) return;
      if (jumps > 256 && from < jumps * 8) return this.scanFrom(text, from + 1, visit);
    }
  }

  private scanFrom(text: string, from: number, visit: (value: string, start: number) => boolean | void): void {
    const { root } = this;
    for (let i = from; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      if (unit < root.length && root[unit] !== 0 && this.walk(text, i, visit)) return;
    }
  }

  /** Every value starting at `at`, shortest first; true when `visit` stopped the search. */
  private walk(text: string, at: number, visit: (value: string, start: number) => boolean | void): boolean {
    const { root, word, single } = this;
    const unit = text.charCodeAt(at);
    let state = unit < root.length ? root[unit]! : 0;
    for (let j = at + 1; state !== 0; j++) {
      const only = single[state];
      if (only !== null) {
        // The units walked so far match already: only the rest of the value is compared.
        const end = at + only.length;
        if (end > text.length) return false;
        for (let k = j; k < end; k++) if (text.charCodeAt(k) !== only.charCodeAt(k - at)) return false;
        return visit(only, at) === true;
      }
      const value = word[state];
      if (value !== null && visit(value, at) === true) return true;
      if (j >= text.length) break;
      state = this.step(state, text.charCodeAt(j));
    }
    return false;
  }

  private pairsChanged(): void {
    this.pairs = null;
    this.quiet = 0;
  }

  /**
   * What the scan skips to: once the trie has stopped changing near the root,
   * each first unit with the units that may follow it, so that a text full of
   * one common first unit (the "P" of every placeholder) is passed over in the
   * engine's loop; while it still changes (a vault growing block by block),
   * the first units alone, the pattern being built anew at each change.
   */
  private pattern(): RegExp {
    if (this.pairs !== null) return this.pairs;
    if (++this.quiet <= this.quietNeeded) return this.firstsPattern();
    this.quietNeeded *= 2;
    const { root, word, sole, tables, tableAt, next } = this;
    const unitPattern = (unit: number) => `\\u${unit.toString(16).padStart(4, "0")}`;
    const options: string[] = [];
    for (let unit = 0; unit < root.length; unit++) {
      const state = root[unit]!;
      if (state === 0) continue;
      // A value of one unit needs nothing after it.
      if (word[state] !== null) {
        options.push(unitPattern(unit));
        continue;
      }
      let after = "";
      const only = sole[state]!;
      if (only !== MANY) after = unitPattern(only);
      else {
        for (let u = 0; u < ASCII; u++) if (tables[tableAt[state]! + u] !== 0) after += unitPattern(u);
        for (const u of next[state]?.keys() ?? []) after += unitPattern(u);
      }
      options.push(after === "" ? unitPattern(unit) : `${unitPattern(unit)}(?=[${after}])`);
    }
    // Code units, not code points: no "u" flag, so a value may start or go on with half of a surrogate pair.
    this.pairs = new RegExp(options.length === 0 ? "[^\\s\\S]" : options.join("|"), "g");
    return this.pairs;
  }

  private firstsPattern(): RegExp {
    if (this.firsts === null) {
      let units = "";
      for (let unit = 0; unit < this.root.length; unit++) if (this.root[unit] !== 0) units += `\\u${unit.toString(16).padStart(4, "0")}`;
      // Code units, not code points: no "u" flag, so a value may start with half of a surrogate pair.
      this.firsts = new RegExp(units === "" ? "[^\\s\\S]" : `[${units}]`, "g");
    }
    return this.firsts;
  }
}

/** Values only ever added to (a vault's, block after block), each search one pass over the text. */
export class GrowingValueSearch {
  private readonly trie = new TermTrie();

  add(value: string): void {
    this.trie.add(value);
  }

  /** Calls `visit` with (value, start) for every occurrence, by start and then length. */
  scan(text: string, visit: (value: string, start: number) => void): void {
    this.trie.scan(text, visit);
  }
}

// The lists searched for overlap and mostly grow (the vault's values, block
// after block; the guard's variants of them), so a new list reuses a recent
// trie holding most of its values, adding the rest, as long as the values the
// trie holds beyond it stay fewer than its own. Those are passed over in a scan.
const recentTries: TermTrie[] = [];
const RECENT_TRIES = 4;

function trieFor(values: ReadonlySet<string>): TermTrie {
  let best: TermTrie | null = null;
  let bestHeld = -1;
  // Newest first: a list grown by a few values finds its previous trie at once.
  for (let t = recentTries.length - 1; t >= 0; t--) {
    const trie = recentTries[t]!;
    let held = 0;
    for (const value of values) if (trie.holds(value)) held++;
    if (trie.size - held <= Math.max(256, values.size) && held > bestHeld) {
      best = trie;
      bestHeld = held;
      if (held * 2 > values.size) break;
    }
  }
  if (best === null) {
    best = new TermTrie();
    recentTries.push(best);
    if (recentTries.length > RECENT_TRIES) recentTries.shift();
  }
  for (const value of values) best.add(value);
  return best;
}

/** A set of values searched for in one pass over a text. */
export class ValueSearch {
  private readonly wanted: ReadonlySet<string>;
  private readonly trie: TermTrie;

  /** `own`: for a list searched again and again, a trie of its values only, so no scan passes over others. */
  constructor(values: Iterable<string>, { own = false }: { own?: boolean } = {}) {
    this.wanted = new Set(values);
    if (own) {
      this.trie = new TermTrie();
      for (const value of this.wanted) this.trie.add(value);
    } else this.trie = trieFor(this.wanted);
  }

  /** Calls `visit` with (value, start) for every occurrence, by start and then length; a true answer stops the search. */
  scan(text: string, visit: (value: string, start: number) => boolean | void): void {
    const { wanted } = this;
    // The trie holds every wanted value; when it holds no other, each value it finds is wanted.
    if (this.trie.size === wanted.size) return this.trie.scan(text, visit);
    this.trie.scan(text, (value, start) => wanted.has(value) && visit(value, start));
  }
}

// Below this many values a search per value is quicker than the one pass; so
// it is in a short text, unless the list is fixed and searched again and again
// (the vault's, once it stops growing).
const FEW_VALUES = 8;
const SHORT_TEXT = 1024;
const REUSED = 3;

interface PreparedTerms {
  /** Non-empty terms, longest first. */
  ordered: readonly KindedTerm[];
  /** Each value's places in `ordered`: a value listed twice (under two kinds, say) is found under each. */
  slots: Map<string, number[]> | null;
  search: ValueSearch | null;
  uses: number;
  /** A fixed list's: searched block after block, it keeps a search of its own. */
  fixed: boolean;
  collector?: TermCollector;
}

const fixedLists = new WeakMap<readonly KindedTerm[], PreparedTerms>();

function prepare(terms: readonly KindedTerm[]): PreparedTerms {
  const ordered = terms.filter((term) => term.value !== "");
  // Lists mostly come longest first already (the vault's do); the sort is stable, so it would change nothing.
  let sorted = true;
  for (let i = 1; i < ordered.length && sorted; i++) sorted = ordered[i - 1]!.value.length >= ordered[i]!.value.length;
  if (!sorted) ordered.sort((a, b) => b.value.length - a.value.length);
  return { ordered, slots: null, search: null, uses: 0, fixed: false };
}

/**
 * A frozen copy of a list searched again and again (the vault's values, block
 * after block), whose search is then prepared only once.
 */
export function fixedTerms(terms: readonly KindedTerm[]): readonly KindedTerm[] {
  const list = Object.freeze(terms.map((term) => (Object.isFrozen(term) ? term : Object.freeze({ value: term.value, kind: term.kind }))));
  fixedLists.set(list, { ...prepare(list), fixed: true });
  return list;
}

const normalizedLists = new WeakSet<readonly KindedTerm[]>();

/** Manual terms with their kinds normalized, as a fixed list that `manualTermList` takes as it is. */
export function fixedManualTerms(terms: readonly PrivateTerm[]): readonly KindedTerm[] {
  const list = fixedTerms(terms.map(normalizeManualTerm));
  normalizedLists.add(list);
  return list;
}

// The list a masking passes for block after block, told without the set.
let lastNormalized: readonly KindedTerm[] | null = null;

/** Manual terms with their kinds normalized. */
export function manualTermList(terms: readonly PrivateTerm[]): readonly KindedTerm[] {
  const list = terms as readonly KindedTerm[];
  if (list === lastNormalized) return list;
  if (!normalizedLists.has(list)) return terms.map(normalizeManualTerm);
  lastNormalized = list;
  return list;
}

function slotsOf(list: PreparedTerms): Map<string, number[]> {
  if (list.slots === null) {
    const slots = new Map<string, number[]>();
    list.ordered.forEach((term, index) => {
      const places = slots.get(term.value);
      if (places) places.push(index);
      else slots.set(term.value, [index]);
    });
    list.slots = slots;
  }
  return list.slots;
}

function searchOf(list: PreparedTerms): { slots: Map<string, number[]>; search: ValueSearch } {
  const slots = slotsOf(list);
  list.search ??= new ValueSearch(slots.keys(), { own: list.fixed });
  return { slots, search: list.search };
}

const POSITION = 2 ** 32;

/** Occurrences of a list's terms noted from a search that finds other values too. */
export interface TermCollector {
  /** The terms' values, for the search to hold. */
  readonly values: readonly string[];
  /** Forgets what was noted since the last take, as a search that stopped part way left it. */
  clear(): void;
  /** Notes an occurrence of `value` at `start`; a value not of the list is passed over. */
  visit(value: string, start: number): void;
  /** The occurrences noted since the last take, as `findTermOccurrences(text, terms, false)` lists them. */
  take(): TermOccurrence[];
}

class SlotCollector implements TermCollector {
  readonly values: readonly string[];
  private hits: number[] = [];

  constructor(
    private readonly ordered: readonly KindedTerm[],
    private readonly slots: ReadonlyMap<string, readonly number[]>,
  ) {
    this.values = [...slots.keys()];
  }

  clear(): void {
    if (this.hits.length > 0) this.hits = [];
  }

  visit(value: string, start: number): void {
    const places = this.slots.get(value);
    if (places !== undefined) for (let i = 0; i < places.length; i++) this.hits.push(places[i]! * POSITION + start);
  }

  take(): TermOccurrence[] {
    const { hits, ordered } = this;
    // Most blocks hold no manual term: nothing to sort, and the empty list is kept.
    if (hits.length === 0) return [];
    this.hits = [];
    // Hits come by start; ordered by term, then start, they list term by term.
    sortStable(hits, (a, b) => a - b);
    const found: TermOccurrence[] = [];
    for (let i = 0; i < hits.length; i++) {
      const hit = hits[i]!;
      const term = ordered[Math.floor(hit / POSITION)]!;
      const start = hit % POSITION;
      found.push({ start, end: start + term.value.length, kind: term.kind, text: term.value });
    }
    return found;
  }
}

/**
 * A collector of a fixed list's occurrences anywhere, so that a search of
 * other values (the vault's, block after block) finds them in its own pass;
 * null for a list not fixed, or of no term.
 */
export function fixedTermCollector(terms: readonly KindedTerm[]): TermCollector | null {
  const list = fixedLists.get(terms);
  if (list === undefined || list.ordered.length === 0) return null;
  list.collector ??= new SlotCollector(list.ordered, slotsOf(list));
  return list.collector;
}

/**
 * Every occurrence of every term, longest term first and each term's hits in
 * position order; overlapping hits are all found. Callers wanting position
 * order sort the result themselves.
 */
export function findTermOccurrences(text: string, terms: readonly KindedTerm[], wholeWord = true): TermOccurrence[] {
  const fixed = fixedLists.get(terms);
  const list = fixed ?? prepare(terms);
  const { ordered } = list;
  const found: TermOccurrence[] = [];
  const keep = (term: KindedTerm, at: number) => {
    const end = at + term.value.length;
    if (!wholeWord || isWholeWord(text, at, end)) found.push({ start: at, end, kind: term.kind, text: term.value });
  };
  if (ordered.length < FEW_VALUES || (text.length < SHORT_TEXT && (!fixed || ++list.uses < REUSED))) {
    for (const term of ordered) for (let at = text.indexOf(term.value); at !== -1; at = text.indexOf(term.value, at + 1)) keep(term, at);
    return found;
  }
  const { slots, search } = searchOf(list);
  // Hits come by start; ordered by term, then start, they list term by term.
  const hits: number[] = [];
  search.scan(text, (value, start) => {
    for (const index of slots.get(value)!) hits.push(index * POSITION + start);
  });
  sortStable(hits, (a, b) => a - b);
  for (const hit of hits) keep(ordered[Math.floor(hit / POSITION)]!, hit % POSITION);
  return found;
}
