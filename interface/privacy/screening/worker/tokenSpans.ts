// Where each token of the screening tokenizer came from in the text. The
// tokenizer gives pieces but no offsets, so they are matched back here: a
// leading "▁" stands for white space, byte pieces ("<0xE2>") for the code point
// they start, and a text the tokenizer's normaliser changes is matched through
// a per-code-point normalised copy that remembers each character's origin.

export interface TokenRange {
  start: number;
  end: number;
}

const SPACE_MARK = "▁";
const BYTE_PIECE = /^<0x([0-9A-Fa-f]{2})>$/;
const WHITE = /\s/u;

/** White space at `at`; ASCII is answered without the regex, which matters once per character. */
function isWhite(text: string, at: number): boolean {
  const code = text.charCodeAt(at);
  if (code < 0x80) return code === 0x20 || (code >= 0x09 && code <= 0x0d);
  return WHITE.test(text[at]!);
}

/** The text as the pieces spell it, with the UTF-16 offset in the original of each unit. */
interface View {
  text: string;
  origin: number[];
}

function identityView(text: string): View {
  return { text, origin: [] };
}

function normalisedView(text: string, normalise: (part: string) => string): View {
  let out = "";
  const origin: number[] = [];
  for (let i = 0; i < text.length; ) {
    const point = text.codePointAt(i)!;
    const width = point > 0xffff ? 2 : 1;
    const part = normalise(text.slice(i, i + width));
    out += part;
    for (let k = 0; k < part.length; k++) origin.push(i);
    i += width;
  }
  return { text: out, origin };
}

function codePointWidth(text: string, at: number): number {
  const point = text.codePointAt(at);
  return point !== undefined && point > 0xffff ? 2 : 1;
}

/** Whether `text` at `at` holds `token` from its index `from` to its end. */
function spellsAt(text: string, at: number, token: string, from: number): boolean {
  if (at + token.length - from > text.length) return false;
  for (let k = from; k < token.length; k++) if (text.charCodeAt(at + k - from) !== token.charCodeAt(k)) return false;
  return true;
}

/**
 * Matches the pieces against a view; answers null when a piece cannot be
 * placed, so the caller can try the normalised view instead.
 */
function matchPieces(view: View, tokens: readonly string[], lenient: boolean): TokenRange[] | null {
  const { text } = view;
  const ranges: TokenRange[] = [];
  let cursor = 0;
  let previous: TokenRange = { start: 0, end: 0 };
  for (const token of tokens) {
    const byte = token.startsWith("<0x") ? BYTE_PIECE.exec(token) : null;
    if (byte) {
      const value = Number.parseInt(byte[1]!, 16);
      // A continuation byte belongs to the character its lead byte began.
      if ((value & 0xc0) === 0x80) {
        ranges.push(previous);
        continue;
      }
      while (cursor < text.length && isWhite(text, cursor)) cursor++;
      const width = cursor < text.length ? codePointWidth(text, cursor) : 0;
      previous = { start: cursor, end: cursor + width };
      cursor += width;
      ranges.push(previous);
      continue;
    }
    // The piece is the token after its space marks, compared in place rather than cut out.
    let lead = 0;
    while (token.startsWith(SPACE_MARK, lead)) lead += SPACE_MARK.length;
    const length = token.length - lead;
    while (cursor < text.length && isWhite(text, cursor)) cursor++;
    if (length === 0) {
      previous = { start: cursor, end: cursor };
      ranges.push(previous);
      continue;
    }
    if (spellsAt(text, cursor, token, lead)) {
      previous = { start: cursor, end: cursor + length };
    } else if (lenient) {
      // An unknown piece (or one the normaliser rewrote past recognition)
      // covers the characters up to where the next white space begins, at most its own length.
      let end = cursor;
      while (end < text.length && !isWhite(text, end) && end - cursor < Math.max(1, length)) end += codePointWidth(text, end);
      previous = { start: cursor, end };
    } else {
      return null;
    }
    cursor = previous.end;
    ranges.push(previous);
  }
  return ranges;
}

function toOriginal(view: View, ranges: TokenRange[], original: string): TokenRange[] {
  const at = (index: number) => (index < view.origin.length ? view.origin[index]! : original.length);
  return ranges.map(({ start, end }) => {
    const from = at(start);
    if (end <= start) return { start: from, end: from };
    const last = at(end - 1);
    return { start: from, end: Math.min(original.length, last + codePointWidth(original, last)) };
  });
}

/**
 * The UTF-16 range of every token in `text`. `normalise` is the tokenizer's
 * normaliser, applied to one code point at a time when the pieces do not spell
 * the text as written.
 */
export function alignTokens(text: string, tokens: readonly string[], normalise?: (part: string) => string): TokenRange[] {
  const direct = matchPieces(identityView(text), tokens, normalise === undefined);
  if (direct) return direct;
  const view = normalisedView(text, normalise!);
  return toOriginal(view, matchPieces(view, tokens, true)!, text);
}
