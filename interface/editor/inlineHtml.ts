import { Extension, Mark, type JSONContent, type MarkdownToken } from "@tiptap/core";
import { decodeHTMLStrict } from "entities";
import type { TokenizerExtension, TokenizerThis, Tokens } from "marked";

// HTML written inside a line of Markdown (a tag such as <sup> or <kbd>, an
// anchor <a id>, a comment) has no node of its own: its text carries this mark
// and is written back exactly as it was read, so the file renders as before.

export const InlineHtml = Mark.create({
  name: "inlineHtml",
  // Code to the Markdown writer: the text is written as it stands, unescaped.
  code: true,
  inclusive: false,
  excludes: "code",
  parseHTML() {
    return [{ tag: "span[data-inline-html]" }];
  },
  renderHTML() {
    return ["span", { class: "inline-html", "data-inline-html": "" }, 0];
  },
  markdownTokenName: "korvelInlineHtml",
  parseMarkdown: (token) => ({ type: "text", text: token.raw ?? "", marks: [{ type: "inlineHtml" }] }) as never,
  renderMarkdown: (node, helpers) => helpers.renderChildren(node),
});

const REFERENCE = /&(?:#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[A-Za-z][A-Za-z0-9]{1,31});/g;

function fromCodePoint(code: number): string {
  const invalid = code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff);
  return String.fromCodePoint(invalid ? 0xfffd : code);
}

/** HTML character references in Markdown text, decoded as a reader of the text would see them. */
export function decodeCharacterReferences(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(REFERENCE, (reference) => {
    if (reference[1] !== "#") return decodeHTMLStrict(reference);
    const hex = reference[2] === "x" || reference[2] === "X";
    return fromCodePoint(parseInt(reference.slice(hex ? 3 : 2, -1), hex ? 16 : 10));
  });
}

const IMG_TAG = /^<img\b((?:[^>"']|"[^"]*"|'[^']*')*)\/?>$/i;
const ATTRIBUTE = /([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;

function imgAttributes(source: string): Record<string, string> {
  const attrs: Record<string, string> = {};
  for (const match of source.matchAll(ATTRIBUTE)) {
    attrs[match[1]!.toLowerCase()] = decodeCharacterReferences(match[2] ?? match[3] ?? match[4] ?? "");
  }
  return attrs;
}

const dimension = (value: string | undefined) => (value !== undefined && /^\d+$/.test(value) ? Number(value) : undefined);

/** A lone <img> tag as the image token it shows; anything else is kept as written. */
export function imageOf(raw: string): MarkdownToken | undefined {
  const match = IMG_TAG.exec(raw.trim());
  if (!match) return undefined;
  const attrs = imgAttributes(match[1]!);
  if (!attrs.src) return undefined;
  return { type: "image", raw, href: attrs.src, text: attrs.alt ?? "", title: attrs.title ?? null, width: dimension(attrs.width), height: dimension(attrs.height), htmlTag: raw };
}

// Every tag's text carries the same mark list, one list for all of them (frozen,
// so that nothing can change it for the others): a text dense with tags holds
// one node per tag, not three objects.
const INLINE_HTML_MARKS: JSONContent["marks"] = Object.freeze([Object.freeze({ type: "inlineHtml" })]) as unknown as JSONContent["marks"];
// A tag written again and again in a text (</a>, <br>, </sup>) is one node for
// all of them, frozen as their marks are: a text dense with tags otherwise
// keeps a node of its own for every tag until the whole text is read.
const tagNodes = new Map<string, JSONContent>();
function inlineHtmlText(raw: string): JSONContent {
  let node = tagNodes.get(raw);
  if (node === undefined) tagNodes.set(raw, (node = Object.freeze({ type: "text", text: raw, marks: INLINE_HTML_MARKS }) as JSONContent));
  return node;
}

/** What `read` returns, the tags it read sharing their nodes; none is kept once it returns. */
export function sharingTagNodes<T>(read: () => T): T {
  try {
    return read();
  } finally {
    tagNodes.clear();
    bareTags.clear();
    tagSlots.fill(undefined);
    // Its texts may hold the whole text read.
    spareNodes = undefined;
  }
}

/** The text node a token reads as, for the tokens read here rather than by the framework. */
function textOf(token: MarkdownToken): JSONContent | undefined {
  if (token.type === "text" && !token.tokens) return { type: "text", text: decodeCharacterReferences(token.text ?? "") };
  if (token.type === "escape") return { type: "text", text: token.text ?? "" };
  if (token.type === "korvelInlineHtml") return inlineHtmlText(String(token.raw ?? ""));
  return undefined;
}

const unmarked = (node: JSONContent) => node.marks === undefined || node.marks.length === 0;
const plainMark = (mark: { type: string; attrs?: Record<string, unknown> }) => mark.attrs === undefined || Object.keys(mark.attrs).length === 0;

// Whether two neighbours are one text, as the framework judges it; one of them is
// always read here, so it carries no mark or only the inline HTML one.
function sameText(a: JSONContent | undefined, b: JSONContent): boolean {
  if (a?.type !== "text" || b.type !== "text") return false;
  if (unmarked(a) || unmarked(b)) return unmarked(a) && unmarked(b);
  const x = a.marks![0]!;
  const y = b.marks![0]!;
  return a.marks!.length === 1 && b.marks!.length === 1 && x.type === y.type && plainMark(x) && plainMark(y);
}

/**
 * A line's tokens as the document's processors read them: character references
 * decoded whole (the framework knows only a few by name) and inline HTML kept as
 * marked text, each tag on its own, which also keeps reading linear in the tags.
 * Plain text and tags, most of a line dense with HTML, become text nodes here;
 * the framework, which builds a set of helpers for every token it is given,
 * reads the rest.
 */
export function readInlineTokens(tokens: MarkdownToken[], framework: (tokens: MarkdownToken[]) => JSONContent[]): JSONContent[] {
  const built = takeSpareNodes();
  let count = 0;
  // The tokens for the framework since the last node read here, none most often.
  let pending: MarkdownToken[] | undefined;
  // Whether every node is a text read here (see `ownInline`): none from the framework, none empty.
  let own = true;
  for (let t = 0; t < tokens.length; t++) {
    const token = tokens[t]!;
    // A run's own neighbours are joined already: only its first node may join the text before it.
    const run = token.type === INLINE_RUN ? (token as unknown as InlineRun).nodes : undefined;
    let node: JSONContent | undefined;
    let image: MarkdownToken | undefined;
    if (run !== undefined) node = run[0];
    else if (token.type === "html") {
      const raw = String(token.raw ?? token.text ?? "");
      image = imageOf(raw);
      if (image === undefined) node = inlineHtmlText(raw);
    } else node = textOf(token);
    if (node === undefined && run === undefined) {
      (pending ??= []).push(image ?? token);
      continue;
    }
    if (pending !== undefined) {
      own = false;
      count = addRead(built, count, framework(pending));
      pending = undefined;
    }
    if (node === undefined) continue;
    if (node.text === "") own = false;
    count = addJoined(built, count, node);
    if (run !== undefined) for (let i = 1; i < run.length; i++) built[count++] = run[i]!;
  }
  if (pending !== undefined) {
    own = false;
    count = addRead(built, count, framework(pending));
  }
  const out = copiedOut(built, count);
  if (own && out.length >= OWN_LINE_NODES) ownInline?.add(out);
  return out;
}

/** `node` after the first `count` nodes of `out`, joined to the text before it where the framework would join them; the count now. */
function addJoined(out: JSONContent[], count: number, node: JSONContent): number {
  const last = count > 0 ? out[count - 1] : undefined;
  if (!sameText(last, node)) {
    out[count] = node;
    return count + 1;
  }
  out[count - 1] = { ...last, text: (last!.text ?? "") + (node.text ?? "") };
  return count;
}

/** What the framework read, after the first `count` nodes of `out`: its first node joined as `addJoined` joins; the count now. */
function addRead(out: JSONContent[], count: number, read: JSONContent[]): number {
  if (read.length > 0) count = addJoined(out, count, read[0]!);
  for (let i = 1; i < read.length; i++) out[count++] = read[i]!;
  return count;
}

// A line's nodes are built in an array kept from one line to the next and
// copied out at their number: pushed into an array of their own, a line of
// many nodes grew it four or five times and kept half as much again as it held.
// A reading inside another (a link's text, say) takes an array of its own.
let spareNodes: JSONContent[] | undefined;
function takeSpareNodes(): JSONContent[] {
  const nodes = spareNodes ?? [];
  spareNodes = undefined;
  return nodes;
}
function copiedOut(built: JSONContent[], count: number): JSONContent[] {
  const nodes = built.slice(0, count);
  spareNodes = built;
  return nodes;
}

// The lines read in a reading that asked for them whose nodes were all made
// here: texts without marks and tags under the one list of inline HTML marks,
// none empty, neighbours of a kind joined, so the two kinds alternate. (A
// run's nodes are made so, and joined among themselves, by `inlineHtmlRuns`.)
// Such a line is checked against the schema by its first text of each kind.
// Only lines of many nodes are kept: a shorter one is read faster than it is looked up.
let ownInline: WeakSet<JSONContent[]> | undefined;
const OWN_LINE_NODES = 16;

const ownIn = (lines: WeakSet<JSONContent[]> | undefined, nodes: unknown[]): boolean =>
  nodes.length >= OWN_LINE_NODES && lines !== undefined && lines.has(nodes as JSONContent[]);

/** Whether the array is one of the current reading's lines of nodes all made here (see `ownInline`): texts only, none with children. */
export const isOwnInline = (nodes: unknown[]): boolean => ownIn(ownInline, nodes);

/** What `read` returns, and which arrays of inline nodes it read were all made here (see `ownInline`); they must not change until asked. */
export function noticingOwnInline<T>(read: () => T): { result: T; own: (nodes: unknown[]) => boolean } {
  const outer = ownInline;
  const lines = (ownInline = new WeakSet());
  try {
    return { result: read(), own: (nodes) => ownIn(lines, nodes) };
  } finally {
    ownInline = outer;
  }
}

const INLINE_RUN = "korvelInlineRun";

interface InlineRun {
  type: typeof INLINE_RUN;
  raw: string;
  nodes: JSONContent[];
}

interface RunLexer {
  tokenizer: {
    tag: (src: string) => Tokens.Tag | undefined;
    br: (src: string) => Tokens.Br | undefined;
    url: (src: string) => Tokens.Link | undefined;
    inlineText: (src: string) => Tokens.Text | undefined;
    rules: { other: Record<"startATag" | "endATag" | "startPreScriptTag" | "endPreScriptTag", RegExp> };
  };
  state: { inLink: boolean; inRawBlock: boolean };
  options: { extensions?: { inline?: InlineTokenizer[] } | null };
}

type InlineTokenizer = (this: TokenizerThis, src: string, tokens: unknown[]) => { type: string; raw: string } | undefined;

// What each inline extension's text must open with for it to read anything, for
// those that say: a run asks one only where its opening stands, and the others everywhere.
const openings = new WeakMap<InlineTokenizer, string>();

/** The extension, known to read only text that opens with `opening`. */
export function readingOnlyAfter<T extends TokenizerExtension>(extension: T, opening: string): T {
  openings.set(extension.tokenizer as unknown as InlineTokenizer, opening);
  return extension;
}

interface Other {
  read: InlineTokenizer;
  opening: string | undefined;
}
/** The other extensions, and those that may read at a character (their opening starts with it, or they have none), in their order. */
interface Others {
  all: Other[];
  // Whether any extension reads without a known opening, and the first characters of the openings.
  anywhere: boolean;
  firsts: Set<number>;
  // The first characters in ASCII, looked up at every step of a run.
  asciiFirsts: Uint8Array;
  at: Map<number, Other[]>;
}
const othersOf = new WeakMap<InlineTokenizer[], Others>();
function otherExtensions(lexer: RunLexer): Others {
  const all = lexer.options.extensions?.inline ?? [];
  let others = othersOf.get(all);
  if (others === undefined) {
    const self = inlineHtmlRuns.tokenizer as unknown as InlineTokenizer;
    const list = all.filter((read) => read !== self).map((read) => ({ read, opening: openings.get(read) }));
    const anywhere = list.some((other) => other.opening === undefined || other.opening === "");
    const firsts = new Set(list.map((other) => other.opening?.charCodeAt(0) ?? -1));
    const asciiFirsts = new Uint8Array(128);
    for (const code of firsts) if (code >= 0 && code < 128) asciiFirsts[code] = 1;
    others = { all: list, anywhere, firsts, asciiFirsts, at: new Map() };
    othersOf.set(all, others);
  }
  return others;
}

// Most characters of a run have no extension that may read there: a run asks a
// list made once for each character it meets, not every extension at every step.
const NO_OTHERS: Other[] = [];
function othersAt(others: Others, code: number): Other[] {
  if (!others.anywhere && (code < 128 ? others.asciiFirsts[code] === 0 : !others.firsts.has(code))) return NO_OTHERS;
  let list = others.at.get(code);
  if (list === undefined) others.at.set(code, (list = others.all.filter((other) => !other.opening || other.opening.charCodeAt(0) === code)));
  return list;
}

// Where a token other than text may start, so a run stops short of it:
// escapes, links, images, emphasis, code spans, strike-through.
const NOT_PLAIN = new Uint8Array(128);
for (const char of "\\[!*_`~") NOT_PLAIN[char.charCodeAt(0)] = 1;

// Text up to a tag that the parser reads as one text token: none of the
// characters above, no "@" of an address, no two spaces (a line break may
// follow) and nothing opening an address ("http", "ftp:", "www.", in any case).
// Told by the characters' codes, which costs less than a pattern with a look
// ahead at every character. Answers where the tag starts, or -1.
const STOPS_PLAIN = new Uint8Array(128);
for (const char of "\\[!*_`~@ hHfFwW&") STOPS_PLAIN[char.charCodeAt(0)] = 1;
// Whether the text `plainToTag` read last holds an "&", which may open a character reference.
let plainAmpersand = false;
// With the case bit set, as the address openings are read in any case.
const lowerAt = (src: string, at: number) => src.charCodeAt(at) | 32;
function plainToTag(src: string, from: number): number {
  plainAmpersand = false;
  for (let at = from; at < src.length; at++) {
    const code = src.charCodeAt(at);
    if (code === 60) return at > from ? at : -1;
    if (code >= 128 || STOPS_PLAIN[code] === 0) continue;
    switch (code | 32) {
      case 38: // "&"
        plainAmpersand = true;
        continue;
      case 32: // a space, which two spaces may make a line break
        if (src.charCodeAt(at + 1) === 32) return -1;
        continue;
      case 104: // h: "http"
        if (lowerAt(src, at + 1) === 116 && lowerAt(src, at + 2) === 116 && lowerAt(src, at + 3) === 112) return -1;
        continue;
      case 102: // f: "ftp:"
        if (lowerAt(src, at + 1) === 116 && lowerAt(src, at + 2) === 112 && src.charCodeAt(at + 3) === 58) return -1;
        continue;
      case 119: // w: "www."
        if (lowerAt(src, at + 1) === 119 && lowerAt(src, at + 2) === 119 && src.charCodeAt(at + 3) === 46) return -1;
        continue;
      default:
        return -1;
    }
  }
  return -1;
}

// A tag without attributes, most of the tags of a text: the parser's tag rule
// reads it as exactly <\/?[A-Za-z][A-Za-z0-9-]*> (no other of its forms opens
// so), told here by its characters' codes, which costs less than calling the
// pattern at every tag. Answers where the tag ends, or -1; `bareTagKey` is
// then a number that only this tag's characters make, or -1 for a tag too
// long for one, and `bareTagSlot` the key's last digit in base 256, kept
// in small whole numbers as the key is read.
let bareTagKey = -1;
let bareTagSlot = 0;
const SLOT_MASK = 255;
// Each character a bare tag may hold past its "<", as a digit from 1 to 64 of
// the key's base 65 (no digit 0, so no two lengths meet): "/", "-", digits, letters.
const TAG_DIGIT = new Uint8Array(128);
Array.from("/-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", (char, i) => (TAG_DIGIT[char.charCodeAt(0)] = i + 1));
// 65 to the 8th is below 2 to the 53rd: the keys of up to 8 characters are whole numbers a double holds exactly.
const KEY_DIGITS = 8;
function bareTagEnd(src: string, at: number): number {
  let i = at + 1;
  let key = 0;
  let slot = 0;
  if (src.charCodeAt(i) === 47) (i++, (key = slot = 1));
  // The case bit set, a letter is a to z (past the end, NaN | 32 is no letter).
  const first = src.charCodeAt(i);
  if ((first | 32) < 97 || (first | 32) > 122) return -1;
  key = key * 65 + TAG_DIGIT[first]!;
  slot = (slot * 65 + TAG_DIGIT[first]!) & SLOT_MASK;
  for (i++; i < src.length; i++) {
    const code = src.charCodeAt(i);
    if (code === 62) {
      bareTagKey = i - at - 1 <= KEY_DIGITS ? key : -1;
      bareTagSlot = slot;
      return i + 1;
    }
    // "/" is a digit of the key but not a character of a tag's name.
    const digit = code < 128 && code !== 47 ? TAG_DIGIT[code]! : 0;
    if (digit === 0) return -1;
    key = key * 65 + digit;
    slot = (slot * 65 + digit) & SLOT_MASK;
  }
  return -1;
}

// "<img>" in any case, which is the framework's to read as a picture (told by
// its letters' codes with the case bit set, as most tags are five characters long).
const isImgTag = (src: string, at: number, end: number) =>
  end - at === 5 && (src.charCodeAt(at + 1) | 32) === 105 && (src.charCodeAt(at + 2) | 32) === 109 && (src.charCodeAt(at + 3) | 32) === 103;

/** A bare tag's node and what the parser's tag rule changes in its state on reading it. */
interface BareTag {
  node: JSONContent;
  key: number;
  closesLink: boolean;
  opensRaw: boolean;
  closesRaw: boolean;
}
// The tags read in this reading, each asked of the rule's patterns once: a text
// dense with tags writes a few tags many times. The one last met in each slot
// of a small table is found by its key, so that a tag met again is not cut out
// of the text to be looked up; the others by their text.
const bareTags = new Map<string, BareTag>();
const TAG_SLOTS = SLOT_MASK + 1;
const tagSlots: (BareTag | undefined)[] = new Array(TAG_SLOTS).fill(undefined);

/** A bare tag at `at` as the parser's tag rule reads it, its state changed as the rule changes it; undefined for any other text. */
function bareTag(lexer: RunLexer, src: string, at: number): BareTag | undefined {
  const end = bareTagEnd(src, at);
  if (end < 0 || isImgTag(src, at, end)) return undefined;
  const key = bareTagKey;
  const slot = key < 0 ? -1 : bareTagSlot;
  let tag = slot < 0 ? undefined : tagSlots[slot];
  if (tag === undefined || tag.key !== key) {
    const raw = src.slice(at, end);
    tag = bareTags.get(raw);
    if (tag === undefined) {
      const rules = lexer.tokenizer.rules.other;
      tag = { node: inlineHtmlText(raw), key, closesLink: rules.endATag.test(raw), opensRaw: rules.startPreScriptTag.test(raw), closesRaw: rules.endPreScriptTag.test(raw) };
      bareTags.set(raw, tag);
    }
    if (slot >= 0) tagSlots[slot] = tag;
  }
  const state = lexer.state;
  // A bare tag holds no space, so it never opens a link as "<a " does.
  if (state.inLink && tag.closesLink) state.inLink = false;
  if (!state.inRawBlock && tag.opensRaw) state.inRawBlock = true;
  else if (state.inRawBlock && tag.closesRaw) state.inRawBlock = false;
  return tag;
}

/**
 * A stretch of a line that is tags and the plain text between them, from a tag
 * to the last tag, read straight into its text nodes: the parser would make a
 * token of each tag and each text and keep them all until the whole text is
 * read, which in a text dense with tags is most of the reading's work. Each
 * step asks the parser's own rules, in the parser's order, what stands there,
 * and the run ends where anything but a tag or plain text would; it ends on a
 * tag so that the parser goes on after it as it would after a tag.
 */
export const inlineHtmlRuns: TokenizerExtension = {
  name: INLINE_RUN,
  level: "inline",
  // One loop over plain locals: a closure per step keeps the run's state in a
  // context object that every step reads and writes through.
  tokenizer(src, tokens) {
    if (src.charCodeAt(0) !== 60) return undefined;
    const lexer = this.lexer as unknown as RunLexer;
    const others = otherExtensions(lexer);
    // Those that may read at a tag, asked at every tag.
    const atTag = othersAt(others, 60);
    let context: TokenizerThis | undefined;
    const built = takeSpareNodes();
    let count = 0;
    // The text since the last tag is one stretch of the source, cut when a tag
    // closes it, and whether it may hold a character reference.
    let textFrom = -1;
    let references = false;
    // Every node here is a text without marks or a tag, whose marks are the
    // one list of inline HTML. A text is closed only by the tag after it, and a
    // run opens with a tag: a text always follows a tag, and only two tags
    // side by side are one text.
    let lastIsTag = false;
    let consumed = 0;
    let at = 0;
    while (at < src.length) {
      const code = src.charCodeAt(at);
      if (code === 60) {
        let node: JSONContent;
        const other = atTag.length === 0 ? undefined : otherToken(atTag, (context ??= { lexer } as unknown as TokenizerThis), src, at, tokens);
        if (other !== undefined) {
          if (other.type !== "korvelInlineHtml") break;
          node = inlineHtmlText(other.raw);
        } else {
          const bare = bareTag(lexer, src, at);
          if (bare !== undefined) node = bare.node;
          else {
            const tag = lexer.tokenizer.tag(at === 0 ? src : src.slice(at));
            // A picture is the framework's to read.
            if (!tag || imageOf(tag.raw)) break;
            node = inlineHtmlText(tag.raw);
          }
        }
        if (textFrom >= 0 && textFrom < at) {
          const text = src.slice(textFrom, at);
          built[count++] = { type: "text", text: references ? decodeCharacterReferences(text) : text };
          lastIsTag = false;
        }
        textFrom = -1;
        references = false;
        if (lastIsTag) {
          const last = built[count - 1]!;
          built[count - 1] = { ...last, text: last.text! + node.text! };
        } else built[count++] = node;
        lastIsTag = true;
        at += node.text!.length;
        consumed = at;
        continue;
      }
      if (code < 128 && NOT_PLAIN[code] === 1) break;
      const list = othersAt(others, code);
      if (list.length > 0 && otherToken(list, (context ??= { lexer } as unknown as TokenizerThis), src, at, tokens) !== undefined) break;
      // Most text between two tags holds nothing the parser's text rule stops
      // at: it is one text token up to the next tag.
      const tag = plainToTag(src, at);
      if (tag >= 0) {
        if (textFrom < 0) textFrom = at;
        references ||= plainAmpersand;
        at = tag;
        continue;
      }
      // Not the start: that is a tag.
      const rest = src.slice(at);
      if (code === 32 && lexer.tokenizer.br(rest)) break;
      if (!lexer.state.inLink && lexer.tokenizer.url(rest)) break;
      const plain = lexer.tokenizer.inlineText(rest);
      if (!plain) break;
      // The text rule's text is what it read.
      if (textFrom < 0) textFrom = at;
      references = true;
      at += plain.raw.length;
    }
    if (consumed === 0) {
      spareNodes = built;
      return undefined;
    }
    return { type: INLINE_RUN, raw: src.slice(0, consumed), nodes: copiedOut(built, count) } as unknown as Tokens.Generic;
  },
};

// Whether `opening` stands at `at`, told by the characters' codes rather than
// by the string's method, which is a call out of the loop at every tag.
function opensAt(src: string, at: number, opening: string): boolean {
  for (let i = 0; i < opening.length; i++) if (src.charCodeAt(at + i) !== opening.charCodeAt(i)) return false;
  return true;
}

/** What the first of `list` to read anything at `at` reads there, the rest of the text cut only for one whose opening stands there. */
function otherToken(list: Other[], context: TokenizerThis, src: string, at: number, tokens: unknown[]): { type: string; raw: string } | undefined {
  for (let i = 0; i < list.length; i++) {
    const other = list[i]!;
    if (other.opening !== undefined && !opensAt(src, at, other.opening)) continue;
    const token = other.read.call(context, at === 0 ? src : src.slice(at), tokens);
    if (token) return token;
  }
  return undefined;
}

// HTML blocks read for what they show since the page was loaded.
let htmlBlocksShown = 0;

/** What `read` returns, and how many HTML blocks it read for what they show, their HTML not kept. */
export function countingShownHtmlBlocks<T>(read: () => T): { result: T; shown: number } {
  const before = htmlBlocksShown;
  const result = read();
  return { result, shown: htmlBlocksShown - before };
}

/**
 * An HTML block that shows nothing (an anchor such as <a name="x"></a>, an
 * empty element) has nothing the schema could hold: it is kept as a paragraph
 * of inline HTML, written back as it was, so links to the anchor still land.
 * A lone <img> tag is the image it shows. Other HTML blocks are read for what
 * they show.
 */
export const InvisibleHtmlBlocks = Extension.create({
  name: "invisibleHtmlBlocks",
  markdownTokenName: "html",
  parseMarkdown: (token, helpers) => {
    const raw = String(token.raw ?? token.text ?? "").replace(/\s+$/, "");
    // An <img> tag on a line of its own is the image, kept with its tag.
    const image = token.block ? imageOf(raw) : undefined;
    if (image) return { type: "paragraph", content: helpers.parseInline([image]) };
    if (!token.block || raw === "") return [];
    const shown = raw.replace(/<!--[\s\S]*?-->/g, "").replace(/<[^>]*>/g, "");
    if (/<img\b/i.test(raw) || shown.trim() !== "") {
      htmlBlocksShown++;
      return [];
    }
    return { type: "paragraph", content: [{ type: "text", text: raw, marks: [{ type: "inlineHtml" }] }] };
  },
} as Parameters<typeof Extension.create>[0]);
