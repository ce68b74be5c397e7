import { Lexer, Marked, type MarkedExtension, type MarkedOptions } from "marked";
import { itemPatternsOnce } from "./listRules";
import { paragraphPatternsOnce } from "./paragraphRules";

// Before reading a line's emphasis, the Markdown parser masks each tag, code
// span and link of the text by building the whole text anew for each one, so
// a paragraph dense with inline HTML took time growing with its length times
// its tags. The lexers here mask the same spans in one pass.

// Sticky, so that it fails where it is asked, not at every position of the text in turn.
const NOTHING = /(?!)/y;
const SKIP = (Lexer.rules.inline as unknown as { gfm: { blockSkip: RegExp } }).gfm.blockSkip;
// The parser's pattern refuses a code span right after a backtick; after a
// masked span it sees the mask there, never a backtick.
const SKIP_FROM_MASK = new RegExp(SKIP.source.replace("(?<!`)", ""), "y");

const DELIMITER = /[*_~]/;

/** The text with every span the parser's pattern finds masked as the parser masks it: "[", "a"s, "]". */
export function maskSkippedSpans(text: string): string {
  const pieces: string[] = [];
  const pattern = new RegExp(SKIP.source, "g");
  let copied = 0;
  let at = 0;
  for (;;) {
    let match: RegExpExecArray | null = null;
    if (at > 0) {
      SKIP_FROM_MASK.lastIndex = at;
      match = SKIP_FROM_MASK.exec(text);
    }
    if (!match) {
      pattern.lastIndex = at;
      match = pattern.exec(text);
    }
    if (!match) break;
    const kept = match[2] ? match[2].length : 0;
    pieces.push(text.slice(copied, match.index + kept), "[", "a".repeat(match[0].length - kept - 2), "]");
    copied = at = match.index + match[0].length;
  }
  if (copied === 0) return text;
  pieces.push(text.slice(copied));
  return pieces.join("");
}

// Set while one of these lexers reads a text, so that the mask hook masks
// only for it (a lexer of the parser's own, made by an extension, masks itself).
let masking = false;

type Rules = { block: Record<string, unknown>; inline: Record<string | symbol, unknown>; other: Record<string, unknown> };
// Where the lexer's rules keep the parser's own pattern of escapes while another stands in for it.
const ESCAPES = Symbol("escapes");
type Tokenizing = { tokenizer: { rules: Rules } };

class OnePassLexer extends Lexer {
  constructor(options?: MarkedOptions) {
    super(options);
    const tokenizer = (this as unknown as Tokenizing).tokenizer;
    tokenizer.rules = { ...tokenizer.rules, block: paragraphPatternsOnce(tokenizer.rules.block), other: itemPatternsOnce(tokenizer.rules.other) };
  }

  inlineTokens(src: string, tokens?: Parameters<Lexer["inlineTokens"]>[1]): ReturnType<Lexer["inlineTokens"]> {
    const tokenizer = (this as unknown as Tokenizing).tokenizer;
    const rules = tokenizer.rules;
    // Escapes are masked first, each at its backslash, by a search of the whole
    // text: a text without a backslash has none (a text read inside this one
    // asks again, with the parser's own pattern).
    tokenizer.rules = maskingRules(rules, src.includes("\\"));
    masking = true;
    try {
      return super.inlineTokens(src, tokens);
    } finally {
      masking = false;
      tokenizer.rules = rules;
    }
  }
}

// The rules a text is read with, made once for each set of rules rather than
// copied for every paragraph, heading and list item: index 0 for a text
// without a backslash, 1 for one with.
const madeRules = new WeakMap<Rules, [Rules, Rules]>();

function maskingRules(rules: Rules, backslash: boolean): Rules {
  let made = madeRules.get(rules);
  if (!made) {
    const escapes = (rules.inline[ESCAPES] ?? rules.inline.anyPunctuation) as RegExp;
    const withEscapes = (anyPunctuation: RegExp): Rules => ({
      ...rules,
      inline: { ...rules.inline, blockSkip: NOTHING, [ESCAPES]: escapes, anyPunctuation },
    });
    made = [withEscapes(NOTHING), withEscapes(escapes)];
    madeRules.set(rules, made);
  }
  return made[backslash ? 1 : 0];
}

/** A Markdown parser whose lexers mask in one pass. */
export function onePassMarked(): Marked {
  const instance = new Marked();
  instance.use({
    hooks: {
      emStrongMask(text: string) {
        if (!masking) return text;
        masking = false;
        // The masked text is read only for closing emphasis and strike-through
        // delimiters; a text without one reads the same unmasked.
        return DELIMITER.test(text) ? maskSkippedSpans(text) : text;
      },
    },
  } as MarkedExtension);
  instance.Lexer = OnePassLexer as unknown as typeof Lexer;
  return instance;
}
