import { onceEach } from "./onceEach";

// The Markdown parser asks two patterns of every paragraph: the setext heading
// pattern, which reads the paragraph lazily and asks at every character whether
// an underline follows, and the paragraph pattern, which asks at every line
// whether it opens a block (a table among them, which reads the line after it).
// Both answers are told at once for most paragraphs by the first character of
// each line; the patterns are asked only where that character could change it.

// The characters a line may open with for any pattern of the parser's to take
// it for something else than a line of the paragraph: every ASCII character
// but the letters, and white space (a blank line ends the paragraph).
const MAY_OPEN = new Uint8Array(128).fill(1);
for (let code = 65; code <= 90; code++) MAY_OPEN[code] = MAY_OPEN[code + 32] = 0;
const mayOpen = (code: number) => code < 128 && MAY_OPEN[code] === 1;

// A line of white space alone up to a line feed, as the setext pattern's `\s*?\n` sees one.
const BLANK_LINE = /[^\S\n]*\n/y;

/**
 * Whether a setext underline might follow `src`'s opening lines, as the
 * pattern reads them: false when each line after the first, up to the first
 * blank one, opens with a letter or with a character past ASCII that is not
 * white space. Such a line is no underline and ends nothing the pattern reads.
 */
export function underlineMayFollow(src: string): boolean {
  for (let at = src.indexOf("\n"); at >= 0; at = src.indexOf("\n", at + 1)) {
    const code = src.charCodeAt(at + 1);
    if (mayOpen(code)) {
      if (code !== 10) return true;
      // An empty line: the paragraph ends before it.
      return false;
    }
    if (code > 127 && /\s/.test(src[at + 1]!)) {
      BLANK_LINE.lastIndex = at + 1;
      if (BLANK_LINE.test(src)) return false;
    }
  }
  return false;
}

/**
 * Where the paragraph opening `src` ends as the paragraph pattern reads it, for
 * a paragraph each of whose lines after the first opens with a letter or a
 * character past ASCII (which no block opens with), so that it ends at the first
 * empty line or the end of the text; -1 for any other, which the pattern reads.
 */
export function plainParagraphEnd(src: string): number {
  if (src.length === 0 || src.charCodeAt(0) === 10) return -1;
  for (let at = src.indexOf("\n"); at >= 0; at = src.indexOf("\n", at + 1)) {
    if (at + 1 === src.length) return at;
    const code = src.charCodeAt(at + 1);
    if (code === 10) return at;
    if (mayOpen(code)) return -1;
  }
  return src.length;
}

class SetextPattern extends RegExp {
  override exec(src: string): RegExpExecArray | null {
    return underlineMayFollow(src) ? super.exec(src) : null;
  }
}

class ParagraphPattern extends RegExp {
  // The pattern's groups and the whole match: a match read here holds the paragraph in the first two, nothing in the others.
  private readonly slots: number;
  constructor(pattern: RegExp) {
    super(pattern.source, pattern.flags);
    this.slots = new RegExp(`${pattern.source}|`).exec("")!.length;
  }

  override exec(src: string): RegExpExecArray | null {
    const end = plainParagraphEnd(src);
    if (end < 0) return super.exec(src);
    const paragraph = src.slice(0, end);
    const match = new Array<string | undefined>(this.slots).fill(undefined);
    match[0] = match[1] = paragraph;
    return Object.assign(match, { index: 0, input: src, groups: undefined }) as RegExpExecArray;
  }
}

type Block = Record<string, unknown>;

/** The parser's block rules with the setext heading and paragraph patterns answering most paragraphs by their lines' first characters. */
export const paragraphPatternsOnce = onceEach((block: Block): Block => {
  const once = { ...block };
  if (block.lheading instanceof RegExp) once.lheading = new SetextPattern(block.lheading.source, block.lheading.flags);
  if (block.paragraph instanceof RegExp) once.paragraph = new ParagraphPattern(block.paragraph);
  return once;
});
