import { DecodingMode, EntityDecoder, htmlDecodeTree } from "entities/decode";

// The forms in which a reader on the other side could still read a text: JSON
// escapes, percent-encoding and HTML references decoded, compatibility
// characters folded, and what a person sees of rendered Markdown or HTML.
// Every character of a view remembers the range of the input it came from.

export interface MappedText {
  text: string;
  from: ArrayLike<number>;
  to: ArrayLike<number>;
}

export type ViewStep = "decode" | "fold" | "reader";

export interface TextView {
  m: MappedText;
  path: ViewStep[];
  /** Neither a decode nor a fold step changes it any further. */
  settled: boolean;
}

export interface TextViews {
  views: TextView[];
  complete: boolean;
}

export const MAX_PATH_STEPS = 8;
export const MAX_DECODE_STEPS = 4;
export const MAX_VIEWS = 32;
/** A fold may give at most this many times its input's length, plus the slack. */
export const MAX_FOLD_GROWTH = 4;
export const MAX_FOLD_SLACK = 64;

// Most texts pass every step unchanged, so their source ranges are only made when read.
class IdentityMapped implements MappedText {
  private starts: Int32Array | null = null;
  private ends: Int32Array | null = null;

  constructor(readonly text: string) {}

  get from(): Int32Array {
    if (this.starts === null) {
      this.starts = new Int32Array(this.text.length);
      for (let i = 0; i < this.starts.length; i++) this.starts[i] = i;
    }
    return this.starts;
  }

  get to(): Int32Array {
    if (this.ends === null) {
      this.ends = new Int32Array(this.text.length);
      for (let i = 0; i < this.ends.length; i++) this.ends[i] = i + 1;
    }
    return this.ends;
  }
}

export function identityMapped(text: string): MappedText {
  return new IdentityMapped(text);
}

// A step's output keeps, instead of its source ranges, the few operations that
// made it from its input; the ranges are worked out only when read (a hit in
// text released as Not private), since most views are searched and dropped.
const COPIED = -1;

class BuiltMapped implements MappedText {
  private starts: Int32Array | null = null;
  private ends: Int32Array | null = null;

  constructor(
    readonly text: string,
    private readonly input: MappedText,
    /** Triples: COPIED, first, end for input characters copied; or a length n, first, last for n characters read from input characters first..last. */
    private readonly ops: readonly number[],
  ) {}

  get from(): ArrayLike<number> {
    if (this.starts === null) this.resolve();
    return this.starts!;
  }

  get to(): ArrayLike<number> {
    if (this.ends === null) this.resolve();
    return this.ends!;
  }

  private resolve(): void {
    const from = new Int32Array(this.text.length);
    const to = new Int32Array(this.text.length);
    const inFrom = this.input.from;
    const inTo = this.input.to;
    const { ops } = this;
    let at = 0;
    for (let k = 0; k < ops.length; k += 3) {
      const length = ops[k]!;
      const first = ops[k + 1]!;
      const last = ops[k + 2]!;
      if (length === COPIED) {
        for (let i = first; i < last; i++, at++) {
          from[at] = inFrom[i]!;
          to[at] = inTo[i]!;
        }
      } else {
        from.fill(inFrom[first]!, at, at + length);
        to.fill(inTo[last]!, at, at + length);
        at += length;
      }
    }
    this.starts = from;
    this.ends = to;
  }
}

class Builder {
  private readonly pieces: string[] = [];
  private readonly ops: number[] = [];

  constructor(private readonly input: MappedText) {}

  /** `units` read from input characters first..last (inclusive). */
  push(units: string, first: number, last: number): void {
    this.pieces.push(units);
    this.ops.push(units.length, first, last);
  }

  /** Input characters start..end, unchanged, each with its own source. */
  copy(start: number, end: number): void {
    if (end <= start) return;
    this.pieces.push(this.input.text.slice(start, end));
    this.ops.push(COPIED, start, end);
  }

  get text(): string {
    return this.pieces.join("");
  }

  done(): MappedText {
    return new BuiltMapped(this.pieces.join(""), this.input, this.ops);
  }
}

// The white space of JavaScript's \s, tested by code unit (a regular expression per character is slow).
export function isWhite(unit: number): boolean {
  if (unit <= 0x20) return unit === 0x20 || (unit >= 0x09 && unit <= 0x0d);
  if (unit < 0xa0) return false;
  return (
    unit === 0xa0 || unit === 0x1680 || (unit >= 0x2000 && unit <= 0x200a) || unit === 0x2028 || unit === 0x2029 ||
    unit === 0x202f || unit === 0x205f || unit === 0x3000 || unit === 0xfeff
  );
}

const HEX4 = /^[0-9A-Fa-f]{4}$/;
const HEX2 = /^[0-9A-Fa-f]{2}$/;
const SIMPLE_ESCAPES: Record<string, string> = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };

/** Bytes of a UTF-8 sequence led by `lead`, or 0 for a byte that cannot lead one. */
function sequenceLength(lead: number): number {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });
const DECODE_NEXT = /[\\%&]/g;

/** JSON escapes, percent-encoded UTF-8 and HTML character references, left to right; null when one is broken. */
export function decodeStep(input: MappedText): MappedText | null {
  const { text } = input;
  if (!/[\\%&]/.test(text)) return input;
  const out = new Builder(input);
  let numericFailure = false;
  let emitted: number[] = [];
  const decoder = new EntityDecoder(htmlDecodeTree, (cp) => emitted.push(cp), {
    missingSemicolonAfterCharacterReference() {},
    absenceOfDigitsInNumericCharacterReference() {},
    validateNumericCharacterReference(code) {
      if (code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) numericFailure = true;
    },
  });
  /** The decoded form at `i` as [units, length read], null for a broken one, undefined when nothing starts there. */
  const decodeAt = (i: number): [string, number] | null | undefined => {
    const ch = text[i];
    if (ch === "\\") {
      const next = text[i + 1];
      if (next !== undefined && next in SIMPLE_ESCAPES) return [SIMPLE_ESCAPES[next]!, 2];
      if (next === "u" && HEX4.test(text.slice(i + 2, i + 6))) {
        const unit = Number.parseInt(text.slice(i + 2, i + 6), 16);
        if (unit >= 0xdc00 && unit <= 0xdfff) return null;
        if (unit < 0xd800 || unit > 0xdbff) return [String.fromCharCode(unit), 6];
        const low = text.slice(i + 6, i + 12);
        if (!low.startsWith("\\u") || !HEX4.test(low.slice(2))) return null;
        const lowUnit = Number.parseInt(low.slice(2), 16);
        if (lowUnit < 0xdc00 || lowUnit > 0xdfff) return null;
        return [String.fromCharCode(unit, lowUnit), 12];
      }
      return undefined;
    }
    if (ch === "&") {
      emitted = [];
      numericFailure = false;
      decoder.startEntity(DecodingMode.Legacy);
      let consumed = decoder.write(text, i + 1);
      if (consumed < 0) consumed = decoder.end();
      if (numericFailure) return null;
      return consumed > 0 && emitted.length > 0 ? [String.fromCodePoint(...emitted), consumed] : undefined;
    }
    return undefined;
  };
  let plain = 0;
  for (let i = 0; ; ) {
    // Straight to the next character that may start an escape.
    DECODE_NEXT.lastIndex = i;
    const next = DECODE_NEXT.exec(text);
    if (next === null) break;
    i = next.index;
    const ch = text[i]!;
    if (ch === "%") {
      if (!HEX2.test(text.slice(i + 1, i + 3))) {
        i++;
        continue;
      }
      // A run of percent-encoded bytes, read as UTF-8 as a whole.
      out.copy(plain, i);
      const bytes: number[] = [];
      let end = i;
      while (text[end] === "%" && HEX2.test(text.slice(end + 1, end + 3))) {
        bytes.push(Number.parseInt(text.slice(end + 1, end + 3), 16));
        end += 3;
      }
      try {
        strictUtf8.decode(new Uint8Array(bytes));
      } catch {
        return null;
      }
      for (let b = 0; b < bytes.length; ) {
        const length = sequenceLength(bytes[b]!);
        out.push(strictUtf8.decode(new Uint8Array(bytes.slice(b, b + length))), i + b * 3, i + (b + length) * 3 - 1);
        b += length;
      }
      i = plain = end;
      continue;
    }
    const decoded = decodeAt(i);
    if (decoded === null) return null;
    if (decoded === undefined) {
      i++;
      continue;
    }
    out.copy(plain, i);
    out.push(decoded[0], i, i + decoded[1] - 1);
    i = plain = i + decoded[1];
  }
  out.copy(plain, text.length);
  return out.done();
}

// Any code unit outside ASCII: one range, which the engine tests several times quicker than "not ASCII".
const NOT_ASCII = /[\u0080-\uffff]/;

const COMBINING = /\p{M}/u;

function startsCluster(text: string, at: number): boolean {
  const unit = text.charCodeAt(at);
  if (unit >= 0xdc00 && unit <= 0xdfff) return false;
  if ((unit >= 0x1160 && unit <= 0x11ff) || (unit >= 0xd7b0 && unit <= 0xd7ff)) return false;
  return !COMBINING.test(String.fromCodePoint(text.codePointAt(at)!));
}

/** Unicode NFKC, mapped cluster by cluster where that gives the same text, else as one whole. */
export function foldStep(input: MappedText): MappedText | null {
  // Text of ASCII characters only is its own normal form.
  if (!NOT_ASCII.test(input.text)) return input;
  const whole = input.text.normalize("NFKC");
  if (whole === input.text) return input;
  // A few characters fold into many: a text built of them must not grow the search without bound.
  if (whole.length > MAX_FOLD_GROWTH * input.text.length + MAX_FOLD_SLACK) return null;
  const starts: number[] = [];
  for (let i = 0; i < input.text.length; i++) if (i === 0 || startsCluster(input.text, i)) starts.push(i);
  const out = new Builder(input);
  for (let c = 0; c < starts.length; c++) {
    const start = starts[c]!;
    const end = starts[c + 1] ?? input.text.length;
    out.push(input.text.slice(start, end).normalize("NFKC"), start, end - 1);
  }
  if (out.text === whole) return out.done();
  const all = new Builder(input);
  all.push(whole, 0, input.text.length - 1);
  return all.done();
}

const INVISIBLE = new Set(["\u00ad", "\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"]);
const MARKUP = new Set(["[", "]", "*", "_", "~", "`", "\\"]);

// Where the reader step may have work: a character it drops or may drop ("!" only before a "["),
// white space other than a space, and a space before more white space.
const READER_NEXT = /[<\][*_~`\\\u00ad\u200b-\u200d\u2060\ufeff]|!\[|[^\S ]| \s/g;

/** What a person reading the rendered text sees: no invisible characters, tags, link targets or markup signs. */
export function readerStep(input: MappedText): MappedText {
  const { text } = input;
  READER_NEXT.lastIndex = 0;
  // Nothing to drop and no white space to fold: the text reads as written.
  if (!READER_NEXT.test(text)) return input;
  const out = new Builder(input);
  let plain = 0;
  for (let i = 0; ; ) {
    READER_NEXT.lastIndex = i;
    const next = READER_NEXT.exec(text);
    if (next === null) break;
    i = next.index;
    const unit = text.charCodeAt(i);
    const ch = text[i]!;
    let skip = 0;
    if (ch === "<") {
      const close = text.indexOf(">", i + 1);
      const open = text.indexOf("<", i + 1);
      if (close !== -1 && close - i <= 256 && (open === -1 || open > close)) skip = close + 1 - i;
    } else if (ch === "]" && (text[i + 1] === "(" || text[i + 1] === "[")) {
      const end = text.indexOf(text[i + 1] === "(" ? ")" : "]", i + 2);
      skip = end !== -1 && end - i <= 2048 ? end + 1 - i : 1;
    } else if (INVISIBLE.has(ch) || MARKUP.has(ch) || (ch === "!" && text[i + 1] === "[")) skip = 1;
    if (skip > 0) {
      out.copy(plain, i);
      i = plain = i + skip;
      continue;
    }
    if (isWhite(unit) && (unit !== 0x20 || isWhite(text.charCodeAt(i + 1)))) {
      // A run of white space reads as one space covering the whole run.
      out.copy(plain, i);
      let end = i;
      while (end < text.length && isWhite(text.charCodeAt(end))) end++;
      out.push(" ", i, end - 1);
      i = plain = end;
      continue;
    }
    i++;
  }
  out.copy(plain, text.length);
  return out.done();
}

const STEPS: { name: ViewStep; apply: (m: MappedText) => MappedText | null }[] = [
  { name: "decode", apply: decodeStep },
  { name: "fold", apply: foldStep },
  { name: "reader", apply: readerStep },
];

/** Every view of a text, breadth first from the text itself; incomplete when a step fails or a limit is reached. */
// A request's texts are viewed more than once (masked, then guarded): the last few are kept.
const recentViews = new Map<string, TextViews>();

const KEPT_LENGTH = 1024;

export function textViews(text: string): TextViews {
  // Short texts are quicker to view again than to keep.
  if (text.length < KEPT_LENGTH) return searchViews(text);
  const known = recentViews.get(text);
  if (known) return known;
  const made = searchViews(text);
  if (recentViews.size >= 8) recentViews.delete(recentViews.keys().next().value as string);
  recentViews.set(text, made);
  return made;
}

// What any step may act on: what the decode step reads, and what the reader
// step drops or folds (its "![" and a space before other white space hold a
// character of this class already); anything outside ASCII, which folding or
// the reader's invisible characters may change; and a space before a space.
// Each is looked for apart: the engine runs a pattern of one small class, or
// of one range, several times quicker than one class holding them all.
const MAY_CHANGE = /[\\%&<\][*_~`\t-\r]/;
const mayChange = (text: string) => MAY_CHANGE.test(text) || NOT_ASCII.test(text) || text.includes("  ");

/** Whether every view of the text can be read (`textViews(text).complete`), without making them for a text that reads through plainly. */
export function readsThrough(text: string): boolean {
  return readsThroughPlainly(text) || textViews(text).complete;
}

/**
 * Whether the text is ASCII and holds no character a step reads but the
 * space: no placeholder opens in it (each opens with "<" or "&"), and its one
 * other view, if any, reads its runs of spaces as one, which never fails, so
 * every view of it can be read. Told without looking for two spaces, a search
 * that stops at every space of a text.
 */
export function readsThroughPlainly(text: string): boolean {
  return !MAY_CHANGE.test(text) && !NOT_ASCII.test(text);
}

function searchViews(text: string): TextViews {
  const first: TextView = { m: identityMapped(text), path: [], settled: true };
  // Most texts hold nothing to decode, fold or drop: the text is its only view.
  if (!mayChange(text)) return { views: [first], complete: true };
  const seen = new Set([text]);
  const queue: TextView[] = [first];
  const views: TextView[] = [];
  while (queue.length > 0) {
    const view = queue.shift()!;
    let settled = true;
    for (const step of STEPS) {
      if (step.name === "reader" && view.path.at(-1) === "reader") continue;
      const result = step.apply(view.m);
      if (result === null) return { views: [...views, view], complete: false };
      if (result.text === view.m.text) continue;
      if (step.name !== "reader") settled = false;
      if (seen.has(result.text)) continue;
      const path = [...view.path, step.name];
      const decodes = path.filter((name) => name === "decode").length;
      if (path.length > MAX_PATH_STEPS || decodes > MAX_DECODE_STEPS || seen.size + 1 > MAX_VIEWS) {
        return { views: [...views, view], complete: false };
      }
      seen.add(result.text);
      queue.push({ m: result, path, settled: true });
    }
    views.push({ ...view, settled });
  }
  return { views, complete: true };
}

/** A text taken along the same steps as a view (for carrying a protected value along a view's path). */
// The guard carries every protected value along the path of every view of
// every text it checks: the same few values and paths over and over.
const carried = new Map<string, string | null>();

export function alongPath(text: string, path: readonly ViewStep[], joined = path.join(">")): string | null {
  if (path.length === 0) return text;
  const key = `${joined}\u0000${text}`;
  const known = carried.get(key);
  if (known !== undefined) return known;
  let m: MappedText | null = identityMapped(text);
  for (const name of path) {
    m = STEPS.find((step) => step.name === name)!.apply(m);
    if (m === null) break;
  }
  const result = m === null ? null : m.text;
  if (carried.size > 8192) carried.clear();
  carried.set(key, result);
  return result;
}
