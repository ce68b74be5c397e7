import { type AnyExtension, type JSONContent, type MarkdownToken, getSchema } from "@tiptap/core";
import { Document } from "@tiptap/extension-document";
import { Heading } from "@tiptap/extension-heading";
import { BulletList, ListItem, OrderedList, getListMarker } from "@tiptap/extension-list";
import { Paragraph } from "@tiptap/extension-paragraph";
import { MarkdownManager } from "@tiptap/markdown";
import { type NodeType, DOMParser as PmDOMParser, Node as PmNode } from "@tiptap/pm/model";
import { StarterKit } from "@tiptap/starter-kit";
import { DirectiveTokens, directiveMarkdown, inlineCommentText } from "./directives";
import { matchingByName } from "./domRules";
import { htmlBody } from "./htmlBody";
import { DocumentCode, DocumentCodeBlock, DocumentLink, MarkdownTable, documentExtensions, documentSchema, ownMarkdownParser } from "./extensions";
import { InvisibleHtmlBlocks, inlineHtmlRuns, isOwnInline, readInlineTokens, sharingTagNodes } from "./inlineHtml";
import { linkDestination, linkTitle, nestedBracketLinks } from "./markdownLinks";
import { JsonReader, SchemaFit } from "./schemaReading";
import type { CleanedNodes } from "../changes/exportCleaning";
import { checkDocumentLimits, checkTextSize } from "./limits";

/** Drops a leading byte-order mark and turns every CR LF or lone CR into LF. */
export function normaliseMarkdownInput(text: string): string {
  const unmarked = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  // Most texts hold no CR, which a search for the character tells faster than the pattern's pass.
  return unmarked.includes("\r") ? unmarked.replace(/\r\n?/g, "\n") : unmarked;
}

const BLOCK_START: RegExp[] = [
  /^#{1,6}(?:[ \t]|$)/,
  /^>/,
  /^[-+*](?:[ \t]|$)/,
  /^`{3,}/,
  /^~{3,}/,
  /^(?:=+|-+)[ \t]*$/,
  /^(?:\*[ \t]*){3,}$/,
  /^(?:_[ \t]*){3,}$/,
  /^\|/,
];
const ORDERED_MARKER = /^(\d{1,9})([.)](?:[ \t]|$))/;

// The characters that may open a block above or an ordered list's number: a
// line opening with any other (and no indent) is written as it stands.
const BLOCK_OPENING = new Set(Array.from("#>-+*`~=_|0123456789", (char) => char.charCodeAt(0)));
const opensPlainly = (code: number) => code !== 32 && code !== 9 && !BLOCK_OPENING.has(code);

/** One paragraph line made safe from being read as the start of a block. */
function escapeParagraphLine(line: string, first: boolean): string {
  // Most lines open so: one look, not ten patterns.
  if (opensPlainly(line.charCodeAt(0))) return line;
  const indent = /^[ \t]*/.exec(line)![0];
  const rest = line.slice(indent.length);
  const kept = first ? "" : indent;
  const ordered = ORDERED_MARKER.exec(rest);
  if (ordered) return `${kept}${ordered[1]}\\${rest.slice(ordered[1]!.length)}`;
  if (BLOCK_START.some((pattern) => pattern.test(rest))) return `${kept}\\${rest}`;
  return kept + rest;
}

/** Whether every line of the text opens plainly (so none is blank either). */
function linesOpenPlainly(markdown: string): boolean {
  for (let at = -1; ; ) {
    const code = markdown.charCodeAt(at + 1);
    if (code === 10 || !opensPlainly(code)) return false;
    at = markdown.indexOf("\n", at + 1);
    if (at < 0) return true;
  }
}

export function escapeParagraphMarkdown(markdown: string): string {
  // Most paragraphs are one line: nothing to split, and no blank line to keep.
  if (!markdown.includes("\n")) return escapeParagraphLine(markdown, true);
  // Most of the others have no line to escape: nothing to split either.
  if (linesOpenPlainly(markdown)) return markdown;
  return (
    markdown
      .split("\n")
      .map((line, index) => escapeParagraphLine(line, index === 0))
      .join("\n")
      // A blank line would end the paragraph: line breaks of the text before one are written as references.
      .replace(/\n([ \t]*)(?=\n)/g, (_match, space: string) => `&#10;${space.replace(/ /g, "&#32;").replace(/\t/g, "&#9;")}`)
  );
}

/** Keeps a heading's final run of "#" from being read as its closing sequence. */
export function escapeHeadingMarkdown(markdown: string): string {
  const newline = markdown.indexOf("\n");
  const firstLine = newline < 0 ? markdown : markdown.slice(0, newline);
  const head = /^#{1,6}[ \t]/.exec(firstLine);
  if (!head) return markdown;
  const text = firstLine.slice(head[0].length).replace(/(^|[ \t])(#+[ \t]*)$/, "$1\\$2");
  return head[0] + text + (newline < 0 ? "" : markdown.slice(newline));
}

// Paragraphs that `forWriting` wrote itself, by the node the writer is given,
// for the writing under way only: a map of its own that goes with it, not a
// weak map of every writing, whose entries the collector must trace one by one.
let prewritten: Map<JSONContent, string> | undefined;

const EscapingParagraph = Paragraph.extend({
  renderMarkdown(node, helpers, context) {
    const written = prewritten?.get(node);
    if (written !== undefined) {
      writerShortcuts.paragraphsWritten++;
      return written;
    }
    const base = Paragraph.config.renderMarkdown!.call(this as never, node, helpers, context);
    return escapeParagraphMarkdown(base);
  },
});

// A heading is one line in Markdown: line breaks read from a setext heading fold to a space.
const EscapingHeading = Heading.extend({
  renderMarkdown(node, helpers, context) {
    // An empty heading is its marker alone.
    if ((node.content ?? []).length === 0) return "#".repeat(Number(node.attrs?.level ?? 1));
    const base = Heading.config.renderMarkdown!.call(this as never, node, helpers, context);
    return escapeHeadingMarkdown(base.replace(/[ \t]*(?:\\)?\n[ \t]*/g, " "));
  },
});

/** The fence for code text: longer than any run of backticks inside it. */
export function codeFence(code: string): string {
  const longest = Math.max(0, ...Array.from(code.matchAll(/`+/g), (run) => run[0].length));
  return "`".repeat(Math.max(3, longest + 1));
}

const FencedCodeBlock = DocumentCodeBlock.extend({
  renderMarkdown(node) {
    const code = (node.content ?? []).map((child: { text?: string }) => child.text ?? "").join("");
    const language = String(node.attrs?.language ?? "");
    // A backtick fence cannot carry an info string holding a backtick.
    const fence = language.includes("`") ? "~".repeat(Math.max(3, ...Array.from(code.matchAll(/~+/g), (run) => run[0].length + 1))) : codeFence(code);
    return `${fence}${language}\n${code}\n${fence}`;
  },
});

// An address that is its own text is written as an autolink, which every
// CommonMark reader links; only one the writer leaves unescaped reads back so.
const AUTOLINK = /^[A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>\\`*_[\]~&"']+$/;
const EMAIL = /^[A-Za-z0-9.+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+$/;
function isAutolink(text: unknown, href: string): boolean {
  if (typeof text !== "string") return false;
  return (href === text && AUTOLINK.test(text)) || (href === `mailto:${text}` && EMAIL.test(text));
}

// A bare address that was read as one is written bare again, which GFM
// readers link the same and CommonMark readers show as the text it was.
const BARE_URL = /^(?:https?:\/\/|www\.)[^\s<>\\`*_[\]~&"']+$/;
function isBareAddress(text: unknown, href: string): boolean {
  if (typeof text !== "string") return false;
  if (BARE_URL.test(text)) return href === text || (text.startsWith("www.") && href === `http://${text}`);
  return EMAIL.test(text) && href === `mailto:${text}`;
}

const SafeLink = DocumentLink.extend({
  renderMarkdown(node, helpers, context) {
    if (node.attrs?.bare === true && !node.attrs?.title && isBareAddress(context?.meta?.markText, String(node.attrs?.href ?? ""))) return helpers.renderChildren(node);
    if (!node.attrs?.title && isAutolink(context?.meta?.markText, String(node.attrs?.href ?? ""))) return `<${helpers.renderChildren(node)}>`;
    return `[${helpers.renderChildren(node)}](${linkDestination(String(node.attrs?.href ?? ""))}${linkTitle(node.attrs?.title)})`;
  },
});

// The framework's writer moves white space at the edge of a marked run out of the
// run. Code spans keep theirs as written; emphasis and links keep theirs as
// character references where the delimiter still closes or opens after one.
// Until the text is written they wait behind characters the text does not hold.
interface Protected {
  doc: JSONContent;
  restore: (markdown: string) => string;
}

const PRIVATE_USE = /[\ue000-\uf8ff]/;
const FIRST_STAND_IN = 0xe000;
const LAST_STAND_IN = 0xf8ff;

function collectTakenIn(text: unknown, into: Set<number>): void {
  // Most texts are a tag or a few words, which a loop reads faster than the pattern is called; a long one is searched.
  if (typeof text === "string" && (text.length < 64 || PRIVATE_USE.test(text))) {
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      if (code >= FIRST_STAND_IN && code <= LAST_STAND_IN) into.add(code);
    }
  }
}

/** The private-use characters the text already holds, which cannot stand in for anything. */
function collectTaken(node: JSONContent, into: Set<number>): void {
  collectTakenIn(node.text, into);
  // A child without children (a text, most of them) is read here, without a step into the recursion.
  if (node.content) for (const child of node.content) child.content ? collectTaken(child, into) : collectTakenIn(child.text, into);
}

const hasMark = (node: JSONContent, type: string) => node.marks?.some((mark) => mark.type === type) === true;
const isCodeText = (node: JSONContent) => node.type === "text" && hasMark(node, "code");
const isBulletList = (node: JSONContent | undefined) => node?.type === "bulletList";
const isOrderedList = (node: JSONContent | undefined) => node?.type === "orderedList";

const isInlineHtml = (node: JSONContent) => node.type === "text" && hasMark(node, "inlineHtml");
const marked = (node: JSONContent) => node.marks !== undefined && node.marks.length > 0;
/**
 * Whether two lists of marks write as one: the same list, or lists whose JSON
 * is the same. Lists of other lengths, or with a mark of another type at some
 * place, are told apart without writing either as JSON.
 */
function sameMarkLists(a: NonNullable<JSONContent["marks"]>, b: NonNullable<JSONContent["marks"]>): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]?.type;
    const y = b[i]?.type;
    if (typeof x === "string" && typeof y === "string" && x !== y) return false;
  }
  return JSON.stringify(a) === JSON.stringify(b);
}

const sameMarks = (a: JSONContent, b: JSONContent) =>
  !marked(a) && !marked(b) ? true : marked(a) === marked(b) && sameMarkLists(a.marks!, b.marks!);

/**
 * Adjacent text nodes with the same marks as one, so the writer walks fewer
 * runs, each node as `visit` writes it. A tag with no mark but its own is its
 * stand-in, which `bareTag` gives; one that joins the text before it is added
 * to that text without a node of its own, as most tags of a line are.
 */
function joinText(nodes: JSONContent[], visit: (node: JSONContent) => JSONContent, bareTag: (node: JSONContent) => string | undefined): JSONContent[] {
  const out: JSONContent[] = [];
  let run: string[] = [];
  const close = () => {
    if (run.length > 1) out[out.length - 1] = { ...out[out.length - 1], text: run.join("") };
    run = [];
  };
  for (const child of nodes) {
    const last = out[out.length - 1];
    const stand = bareTag(child);
    if (stand !== undefined && last?.type === "text" && !marked(last)) {
      if (run.length === 0) run.push(last.text!);
      run.push(stand);
      continue;
    }
    const node = stand !== undefined ? { type: "text", text: stand } : visit(child);
    if (node.type === "text" && last?.type === "text" && sameMarks(last, node)) {
      if (run.length === 0) run.push(last.text!);
      run.push(node.text!);
      continue;
    }
    close();
    out.push(node);
  }
  close();
  return out;
}

/** The text with each stand-in character replaced by what it stands for. */
function restoreStandIns(markdown: string, back: (string | undefined)[]): string {
  const pieces: string[] = [];
  let copied = 0;
  for (let i = 0; i < markdown.length; i++) {
    const code = markdown.charCodeAt(i);
    if (code < FIRST_STAND_IN || code > LAST_STAND_IN) continue;
    const written = back[code - FIRST_STAND_IN];
    if (written === undefined) continue;
    pieces.push(markdown.slice(copied, i), written);
    copied = i + 1;
  }
  if (copied === 0) return markdown;
  pieces.push(markdown.slice(copied));
  return pieces.join("");
}

/**
 * The writer's form of a document: code-span edge spaces protected, inline HTML
 * waiting as plain characters (written back as it was read), and adjacent lists
 * told apart.
 */
function forWriting(doc: JSONContent, kept: RegExp | null, again: Written | null, fitting?: (paragraph: JSONContent) => void): Protected {
  // The private-use characters are read as the walk meets each text, not in a
  // walk of their own first. A stand-in given before the text holding its
  // character was met is known at the end; the walk is then made again with
  // every text read first, as it would have given the stand-ins.
  const paragraphsWritten = writerShortcuts.paragraphsWritten;
  const read = new Set<number>();
  const meeting = standingIn(doc, read, true, kept, again, fitting);
  if (!meeting.clashes()) return meeting;
  writerShortcuts.paragraphsWritten = paragraphsWritten;
  const taken = new Set<number>();
  collectTaken(doc, taken);
  return standingIn(doc, taken, false, kept, again);
}

/** `forWriting` with the private-use characters `taken` holds, and with those of each text the walk meets when `reading`. */
function standingIn(
  doc: JSONContent,
  taken: Set<number>,
  reading: boolean,
  kept: RegExp | null,
  again: Written | null,
  fitting?: (paragraph: JSONContent) => void,
): Protected & { clashes: () => boolean } {
  const readText = reading ? (text: unknown) => collectTakenIn(text, taken) : () => {};
  let free = FIRST_STAND_IN;
  const stands = new Map<string, string>();
  const back: (string | undefined)[] = [];
  const standIn = (written: string): string | undefined => {
    let stand = stands.get(written);
    if (stand === undefined) {
      // A text given whole (a tag) is read as it is met; white space and references hold no private-use character.
      readText(written);
      while (free <= LAST_STAND_IN && taken.has(free)) free++;
      if (free > LAST_STAND_IN) return undefined;
      back[free - FIRST_STAND_IN] = written;
      stand = String.fromCharCode(free++);
      stands.set(written, stand);
    }
    return stand;
  };
  // Whether the writer was given a stand-in, so that its text has any to restore.
  let given = false;
  // The tags `plainParagraph` wrote in this walk, each with its stand-in taken already.
  const tagsWritten = new Set<string>();
  const give = (written: string): string | undefined => {
    const stand = standIn(written);
    if (stand !== undefined) given = true;
    return stand;
  };
  const asIs = (run: string) => Array.from(run, (char) => give(char) ?? char).join("");
  const asReferences = (run: string) => Array.from(run, (space) => give(`&#${space.codePointAt(0)};`) ?? space).join("");
  const bareTag = (node: JSONContent) =>
    node.type === "text" && node.marks?.length === 1 && node.marks[0]!.type === "inlineHtml" ? give(node.text ?? "") : undefined;
  const visit = (node: JSONContent): JSONContent => {
    readText(node.text);
    if (isCodeText(node) && /^\s|\s$/.test(node.text ?? "")) {
      return { ...node, text: node.text!.replace(/^\s+|\s+$/g, asIs) };
    }
    if (isInlineHtml(node)) {
      const stand = give(node.text ?? "");
      if (stand === undefined) return node;
      const marks = node.marks!.filter((mark) => mark.type !== "inlineHtml");
      return marks.length > 0 ? { type: "text", text: stand, marks } : { type: "text", text: stand };
    }
    if (!node.content) return node;
    if (node.content.some((child) => child.type === "text")) {
      const inline = joinText(node.content, visit, bareTag);
      return { ...node, content: inline.map((child, index) => keepEdgeSpace(child, inline[index - 1], inline[index + 1], asReferences)) };
    }
    // A second list straight after one of its kind would be read as more items of the first.
    const content: JSONContent[] = [];
    const indentsOnly = INDENTING_BLOCKS.has(node.type ?? "");
    const inCell = TABLE_CELLS.has(node.type ?? "") && node.content.length === 1;
    for (const child of node.content) {
      const previous = content[content.length - 1];
      const paragraph = child.type === "paragraph";
      let shortcut: JSONContent | undefined;
      if (paragraph && indentsOnly) {
        fitting?.(child);
        shortcut = plainParagraph(child, standIn, tagsWritten, reading ? taken : undefined, kept, again);
      } else if (paragraph && inCell) shortcut = plainParagraph(child, standIn, tagsWritten, reading ? taken : undefined, null, null, false);
      const next = shortcut ?? visit(child);
      const follows = (isBulletList(child) && isBulletList(previous)) || (isOrderedList(child) && isOrderedList(previous));
      content.push(follows && previous?.attrs?.markdownAlternate !== true ? { ...next, attrs: { ...next.attrs, markdownAlternate: true } } : next);
    }
    return { ...node, content };
  };
  const written = visit(doc);
  const restore = (markdown: string) => (given ? restoreStandIns(markdown, back) : markdown);
  // Whether a character met in a text had been given as a stand-in before it was met.
  const clashes = () => {
    for (const code of taken) if (back[code - FIRST_STAND_IN] !== undefined) return true;
    return false;
  };
  return { doc: written, restore, clashes };
}

/** The writer's shortcuts, each giving what the general path gives; tests turn them off to compare, bench/corpus/writerTurns.mjs to time them, and count the paragraphs the writer took from them. */
export const writerShortcuts = { plainParagraphs: true, markedSpans: true, cellBlocks: true, paragraphsWritten: 0 };

// Blocks whose writers only indent or prefix the lines of a paragraph in them.
const INDENTING_BLOCKS = new Set(["doc", "listItem", "blockquote"]);
// The table's writer also folds the white space of a cell's Markdown and
// escapes its pipes, which would reach into a tag written as it stands, not
// into its stand-in: a cell's paragraph is written so only without tags, and
// only alone in its cell, as the table writes the blocks of a cell of more
// through their children, not their writers. Nothing in it is kept as it
// stands: the table pads its columns to its cells as written, escaped kept
// texts too, which the caller's reading back of those does not undo. Nor is it
// taken as written by an earlier write, which may have kept them.
const TABLE_CELLS = new Set(["tableCell", "tableHeader"]);

// What the framework escapes in text: "&", "<" and ">" as references, "\\", "`", "*", "_", "[", "]" and "~" with a backslash.
const ESCAPED = /[&<>\\`*_[\]~]/;
const ESCAPED_CODES = new Uint8Array(128);
for (const char of "&<>\\`*_[]~") ESCAPED_CODES[char.charCodeAt(0)] = 1;

const EVERY_ESCAPED = /[&<>\\`*_[\]~]/g;
const escapedAs = (char: string) => (char === "&" ? "&amp;" : char === "<" ? "&lt;" : char === ">" ? "&gt;" : `\\${char}`);

/**
 * Whether the framework writes this text as it stands, its private-use
 * characters added to `taken` when given. Most pieces between two tags are
 * written so, and one scan is cheaper than the four replacements; most are a
 * few characters, which one loop reads for both faster than the patterns are
 * called; a long one is searched.
 */
function writtenAsItStands(text: string, taken: Set<number> | undefined): boolean {
  if (text.length >= 64) {
    if (taken !== undefined) collectTakenIn(text, taken);
    return !ESCAPED.test(text);
  }
  let asItStands = true;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 128) {
      if (ESCAPED_CODES[code] === 1) asItStands = false;
    } else if (taken !== undefined && code >= FIRST_STAND_IN && code <= LAST_STAND_IN) taken.add(code);
  }
  return asItStands;
}

/**
 * An unmarked text outside code as the framework writes it, in one pass, not
 * its four: no pass of its escapes what an earlier one wrote (the "&" goes
 * first), so each character's escape is its own. Its private-use characters
 * are added to `taken` when given.
 */
function escapedText(text: string, kept: RegExp | null, taken: Set<number> | undefined): string {
  if (writtenAsItStands(text, taken)) return text;
  if (kept === null) return text.replace(EVERY_ESCAPED, escapedAs);
  // A kept text opens with "<", itself escaped: no kept text starts between
  // two escaped characters, so it is tried only at each "<" the scan meets,
  // and the pieces between are copied as they stand.
  const escaped = ESCAPED_AT;
  escaped.lastIndex = 0;
  let out = "";
  let copied = 0;
  while (escaped.test(text)) {
    const at = escaped.lastIndex - 1;
    if (text.charCodeAt(at) === 60) {
      kept.lastIndex = at;
      if (kept.test(text)) {
        escaped.lastIndex = kept.lastIndex;
        continue;
      }
    }
    out += text.slice(copied, at) + escapedAs(text[at]!);
    copied = at + 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}

// `escapedText`'s own scan, apart from the replacement's pattern so neither moves the other's place.
const ESCAPED_AT = /[&<>\\`*_[\]~]/g;

/**
 * The pattern `escapedText` tries at each "<" for a text left as it stands,
 * anchored there: `keep` must open with "<" (as a placeholder's written form
 * does).
 */
function keeping(keep: RegExp): RegExp {
  if (keep.source.charCodeAt(0) !== 60) throw new Error("A text kept as it stands must open with \"<\".");
  return new RegExp(keep.source, "y");
}

type Mark = NonNullable<JSONContent["marks"]>[number];
interface InlineWriter {
  encodeTextForMarkdown(text: string, node: JSONContent, parent: JSONContent): string;
  getMarkOpening(type: string, mark: Mark, mode: string, markText: string): string;
  getMarkClosing(type: string, mark: Mark, mode: string, markText: string): string;
  getMarksToOpenForSerialization(active: Map<string, Mark>, current: Map<string, Mark>, next: JSONContent | undefined): { type: string; mark: Mark }[];
}

/** A tag alone, which the writer is given as its stand-in. */
const isBareTag = (node: JSONContent) => node.marks?.length === 1 && node.marks[0]!.type === "inlineHtml";

/**
 * A text under marks other than inline HTML, with text or tags alone on each
 * side and no white space at its edges: the framework opens its marks on it,
 * closes them there, and moves nothing out of it, so it is the marks' own
 * openings, the text and the closings, each as the framework makes them.
 * Only the text before is looked at: a marked text after this one looks at it.
 */
function loneSpan(node: JSONContent, previous: JSONContent | undefined): boolean {
  const piece = node.text ?? "";
  if (piece === "" || /^\s|\s$/.test(piece) || node.marks!.some((mark) => mark.type === "inlineHtml")) return false;
  return !previous || !marked(previous) || isBareTag(previous);
}

/** A lone marked text (see `loneSpan`) as the framework writes it, or undefined for one whose marks repeat a type. */
function markedSpan(manager: InlineWriter, child: JSONContent, piece: string, parent: JSONContent): string | undefined {
  const list = child.marks!;
  // The framework's order: the first mark it opens is the innermost, and it closes them innermost first.
  let order: { type: string; mark: Mark }[];
  if (list.length === 1) order = [{ type: list[0]!.type, mark: list[0]! }];
  else {
    const marks = new Map(list.map((mark) => [mark.type, mark]));
    if (marks.size !== list.length) return undefined;
    order = manager.getMarksToOpenForSerialization(new Map(), marks, undefined);
  }
  let opening = "";
  let closing = "";
  for (const { type, mark } of order) {
    opening = manager.getMarkOpening(type, mark, "markdown", piece) + opening;
    closing += manager.getMarkClosing(type, mark, "markdown", piece);
  }
  return opening + manager.encodeTextForMarkdown(piece, child, parent) + closing;
}

// The framework writes an indented paragraph's first character as a reference
// when the paragraph's first text that is not white space has marks.
const INDENTED = /^(?: {4}| {0,3}\t)/;

/**
 * A paragraph of text, tags and lone marked texts (see `loneSpan`), written as
 * the framework writes its one joined text with each tag's stand-in and the
 * stand-ins restored: the text escaped, each tag as it stands (escaping is
 * character by character, so it may go piece by piece). A tag on one line that
 * opens with "<" is read by no rule of the paragraph's escaping, as its
 * stand-in is not. Answers the paragraph the writer is given, or undefined for
 * any other. Each tag still takes its stand-in, so that the others get the
 * ones they got, and each text is read for its private-use characters.
 * Without `tags`, a paragraph holding a tag is left to the general path.
 */
function plainParagraph(
  node: JSONContent,
  standIn: (written: string) => string | undefined,
  tagsWritten: Set<string>,
  taken: Set<number> | undefined,
  kept: RegExp | null,
  again: Written | null,
  tags = true,
): JSONContent | undefined {
  const children = node.content;
  const into = prewritten;
  if (into === undefined || !writerShortcuts.plainParagraphs || !children || children.length === 0 || marked(node)) return undefined;
  const known = again?.get(node);
  if (known !== undefined) {
    into.set(known.node, known.markdown);
    return known.node;
  }
  const manager = templateAwareMarkdown() as unknown as InlineWriter;
  // One loop writes and tells: a child the shortcut cannot write ends it, the tags
  // before it having taken the stand-ins the writer's own walk gives them first.
  let spans = false;
  // A tag takes a stand-in, which a paragraph written once for two writes would give only once.
  let tagged = false;
  let text = "";
  // The last piece written that is not empty, so the text joined so far is not read for its end.
  let last = "";
  for (let i = 0; i < children.length; i++) {
    const child = children[i]!;
    if (child.type !== "text") return undefined;
    const piece = child.text ?? "";
    const list = child.marks;
    let written: string | undefined;
    if (list === undefined || list.length === 0) written = escapedText(piece, kept, taken);
    else if (list.length === 1 && list[0]!.type === "inlineHtml") {
      if (!tags) return undefined;
      // A tag met again in the walk is as it was: most tags of a text are met again and again.
      if (!tagsWritten.has(piece)) {
        if (piece.charCodeAt(0) !== 60 || piece.includes("\n") || standIn(piece) === undefined) return undefined;
        tagsWritten.add(piece);
      }
      written = piece;
      tagged = true;
    } else {
      if (!writerShortcuts.markedSpans || !loneSpan(child, children[i - 1])) return undefined;
      spans = true;
      written = markedSpan(manager, child, piece, node);
      // The framework escapes a "!" that would make an image of a piece opening with "[".
      if (written === undefined || (written.startsWith("[") && last.endsWith("!"))) return undefined;
      if (taken !== undefined) collectTakenIn(piece, taken);
    }
    if (written !== "") last = written;
    text += written;
  }
  if (spans && INDENTED.test(text)) return undefined;
  const given: JSONContent = { ...node };
  const markdown = escapeParagraphMarkdown(text);
  into.set(given, markdown);
  // Its private-use characters are read as its texts are met, which a paragraph written before would not be.
  if (again !== null && !tagged && !PRIVATE_USE.test(text)) again.set(node, { node: given, markdown });
  return given;
}

const DELIMITER_NEIGHBOUR = /[\s\p{P}\p{S}]/u;
const sameMark = (a: { type: string; attrs?: Record<string, unknown> }, b: { type: string; attrs?: Record<string, unknown> }) =>
  a === b || (a.type === b.type && (a.attrs === b.attrs || JSON.stringify(a.attrs ?? {}) === JSON.stringify(b.attrs ?? {})));

/** Whether `other` lacks one of the marks of `node`, so the run's delimiters stand between them. */
function endsRun(node: JSONContent, other: JSONContent | undefined): boolean {
  if (!other) return true;
  return (node.marks ?? []).some((mark) => !(other.marks ?? []).some((candidate) => sameMark(candidate, mark)));
}

/** Whether what is written on that side of a delimiter lets it still close or open after a reference. */
function neighbourAllows(other: JSONContent | undefined, side: "before" | "after"): boolean {
  if (!other || isCodeText(other) || other.type === "hardBreak" || other.type === "image") return true;
  if (other.type !== "text" || !other.text) return false;
  return DELIMITER_NEIGHBOUR.test(side === "after" ? other.text[0]! : other.text[other.text.length - 1]!);
}

function keepEdgeSpace(node: JSONContent, previous: JSONContent | undefined, next: JSONContent | undefined, protect: (run: string) => string): JSONContent {
  if (node.type !== "text" || !node.text || isCodeText(node) || !(node.marks ?? []).length) return node;
  let text = node.text;
  const trailing = /\s+$/.exec(text);
  if (trailing && endsRun(node, next) && neighbourAllows(next, "after")) text = text.slice(0, trailing.index) + protect(trailing[0]);
  const leading = /^\s+/.exec(text);
  if (leading && endsRun(node, previous) && neighbourAllows(previous, "before")) text = protect(leading[0]) + text.slice(leading[0].length);
  return text === node.text ? node : { ...node, text };
}

// What the framework's `serialize` writes as nothing: white space, "&nbsp;" and
// U+00A0 alone. It tells by copying the whole text without them; a text that
// opens with anything else is told at once here.
const EMPTY_OUTPUT = /^(?:\s|&nbsp;)*$/;
export const writesNothing = (markdown: string) => EMPTY_OUTPUT.test(markdown);

/** Markdown of a document tree through the template-aware processor. */
export function serializeMarkdown(doc: JSONContent, options: WritingOptions = {}): string {
  return writeMarkdown(doc, options);
}

/**
 * `serializeMarkdown`, fitting each paragraph of a block that only indents it
 * as the walk meets it, before anything reads its children, and then the
 * rest of the fit, before the framework writes anything.
 */
function writeMarkdown(doc: JSONContent, options: WritingOptions, fitting?: ParagraphFitting): string {
  const outer = prewritten;
  prewritten = new Map();
  try {
    const writing = forWriting(doc, options.keep ? keeping(options.keep) : null, options.reuse ? options.reuse.written(options.keep) : null, fitting?.paragraph);
    fitting?.done();
    const written = templateAwareMarkdown().renderNodes(writing.doc, writing.doc);
    return writing.restore(writesNothing(written) ? "" : written);
  } finally {
    prewritten = outer;
  }
}

export interface WritingOptions {
  /**
   * Text left as it stands, not escaped, in the paragraphs' plain texts the
   * writer writes itself; anywhere else it is still escaped as usual, so a
   * caller must still read back any escaped copy. Every match opens with a
   * "<" written as such at the start of the pattern (so none is empty); the
   * pattern's flags are not used.
   */
  keep?: RegExp;
  /** What earlier writes of trees sharing nodes with this one left (`WriterReuse`). */
  reuse?: WriterReuse;
}

/** Paragraphs written already, by the node given: the node the writer is given and its Markdown. */
type Written = WeakMap<JSONContent, { node: JSONContent; markdown: string }>;

/**
 * What a write leaves for the next write of a tree sharing nodes with it (a
 * document and the same document with a few blocks changed): each shared node
 * is cleaned for export once, and each shared paragraph of text and lone
 * marked texts written once. The nodes given must not change in between.
 */
export class WriterReuse {
  readonly cleaned: CleanedNodes = new WeakMap();
  private readonly byKeep = new Map<string | null, Written>();

  /** The paragraphs written with the same text kept as it stands, which is all their writing depends on beside the node. */
  written(keep: RegExp | undefined): Written {
    const key = keep ? keep.source : null;
    let written = this.byKeep.get(key);
    if (written === undefined) this.byKeep.set(key, (written = new WeakMap()));
    return written;
  }
}

// A code span of spaces only keeps them; one with text keeps its edge spaces
// when the span is padded, since readers strip one space at each end.
const SpacedCode = DocumentCode.extend({
  renderMarkdown(node, helpers, context) {
    const base = DocumentCode.config.renderMarkdown!.call(this as never, node, helpers, context);
    const markText = typeof context?.meta?.markText === "string" ? context.meta.markText : "";
    const spaced = /^[\s\ue000-\uf8ff]/.test(markText) && /[\s\ue000-\uf8ff]$/.test(markText) && /[^\s\ue000-\uf8ff]/.test(markText);
    if (!spaced || markText.startsWith("`") || markText.endsWith("`")) return base;
    const fence = /^`+/.exec(base)![0];
    return `${fence} ${base.slice(fence.length, base.length - fence.length)} ${fence}`;
  },
});

// The framework writes an array of nodes following marks across them, which
// costs a set of maps and lists for every array, and a list writes an array
// for every item and every block in it. Blocks without marks have none to
// follow: each is written on its own, as the framework writes it there.
interface BlockHelpers {
  renderChildren: (nodes: JSONContent[], separator?: string) => string;
  renderChild?: (node: JSONContent, index: number) => string;
}

const isUnmarkedBlock = (node: JSONContent) => node.type !== undefined && node.type !== "" && node.type !== "text" && !marked(node);

/** What `helpers.renderChildren(nodes, separator)` writes, for blocks. */
function renderBlocks(nodes: JSONContent[], helpers: BlockHelpers, separator = ""): string {
  const renderChild = helpers.renderChild;
  if (!renderChild || !nodes.every(isUnmarkedBlock)) return helpers.renderChildren(nodes, separator);
  let out = "";
  for (let i = 0; i < nodes.length; i++) out += (i > 0 ? separator : "") + renderChild(nodes[i]!, i);
  return out;
}

// The table's writer writes each cell of one block through its helpers'
// `renderChildren`: the block alone, as the framework writes it there.
const CellBlocksTable = MarkdownTable.extend({
  renderMarkdown(node, helpers, context) {
    const own: BlockHelpers = helpers as unknown as BlockHelpers;
    const cellBlocks = writerShortcuts.cellBlocks
      ? { ...helpers, renderChildren: (nodes: JSONContent[], separator?: string) => (Array.isArray(nodes) && nodes.length === 1 ? renderBlocks(nodes, own, separator) : own.renderChildren(nodes, separator)) }
      : helpers;
    return MarkdownTable.config.renderMarkdown!.call(this as never, node, cellBlocks as typeof helpers, context);
  },
});

// The document's blocks, as the framework writes them, parted by a blank line.
const BlockDocument = Document.extend({
  renderMarkdown: (node, helpers) => (node.content ? renderBlocks(node.content, helpers, "\n\n") : ""),
});

const LIST_ALTERNATE_BULLET = "+ ";

function listMarker(context: { parentType?: string; index?: number; meta?: { parentAttrs?: Record<string, unknown> } } | undefined): string {
  const attrs = context?.meta?.parentAttrs ?? {};
  const alternate = attrs.markdownAlternate === true;
  if (context?.parentType !== "orderedList") return alternate ? LIST_ALTERNATE_BULLET : "- ";
  const start = typeof attrs.start === "number" ? attrs.start : 1;
  return getListMarker(typeof attrs.type === "string" ? attrs.type : null, start - 1 + (context.index ?? 0), alternate ? ") " : ". ");
}

// Each block of an item sits at the item's content column; blocks are parted by
// a blank line, except a list that follows the item's first paragraph. An item
// that opens with an empty paragraph is its marker alone, so that readers see an
// empty item and the blocks that follow it.
// Reading: the item's lines of text are paragraphs (a tight item's text token
// would otherwise be read as its raw text, losing its links), and a task box,
// which the document has no form for, stays the text it was written as.
function readableItem(token: MarkdownToken): MarkdownToken {
  let tokens = (token.tokens ?? []).map((child) => (child.type === "text" && child.tokens ? { ...child, type: "paragraph" } : child));
  const [box, first, ...rest] = tokens;
  if (token.task && box?.type === "checkbox") {
    const written = { type: "escape", raw: box.raw, text: box.raw };
    tokens = first?.tokens ? [{ ...first, tokens: [written, ...first.tokens] }, ...rest] : [{ type: "paragraph", raw: box.raw, tokens: [written] }, ...tokens.slice(1)];
  }
  return { ...token, task: false, tokens };
}

const isLoose = (context: unknown) => (context as { meta?: { parentAttrs?: Record<string, unknown> } } | undefined)?.meta?.parentAttrs?.tight === false;
const isTight = (context: unknown) => (context as { meta?: { parentAttrs?: Record<string, unknown> } } | undefined)?.meta?.parentAttrs?.tight === true;

const ItemWriter = ListItem.extend({
  parseMarkdown: (token, helpers) => ListItem.config.parseMarkdown!.call(undefined as never, readableItem(token), helpers),
  renderMarkdown(node, helpers, context) {
    const marker = listMarker(context as never);
    const pad = " ".repeat(marker.length);
    const indent = (text: string) => text.split("\n").map((line) => (line === "" ? "" : pad + line)).join("\n");
    const children = node.content ?? [];
    const first = children[0];
    const emptyLead = !first || (first.type === "paragraph" && (first.content ?? []).length === 0);
    const nested = ((context as { level?: number } | undefined)?.level ?? 1) > 1;
    // A bare marker inside another item would be read as a heading underline.
    let output = emptyLead ? (nested ? `${marker}&nbsp;` : marker.trimEnd()) : marker + indent(renderBlocks([first!], helpers)).slice(pad.length);
    children.slice(1).forEach((child, index) => {
      const text = indent(renderBlocks([child], helpers));
      // In a list read as tight a fence may follow the item's text straight
      // away, as it was written; in one read as loose, an item of text and a
      // list is parted, the one blank line that may make the list loose.
      const afterText = index === 0 && !emptyLead && first?.type === "paragraph";
      const list = child.type === "bulletList" || child.type === "orderedList";
      const tight =
        (afterText && ((list && !(isLoose(context) && children.length === 2)) || (child.type === "codeBlock" && isTight(context)))) ||
        (index === 0 && emptyLead && !nested);
      output += tight ? `\n${text}` : `\n\n${text}`;
    });
    return output;
  },
});

// Whether a list was written tight or loose, read from the parser's token.
const tightness = (token: MarkdownToken): Record<string, unknown> => (typeof token.loose === "boolean" ? { tight: !token.loose } : {});
const listItems = (node: { content?: JSONContent[]; attrs?: Record<string, unknown> }, helpers: BlockHelpers) =>
  node.content ? renderBlocks(node.content, helpers, node.attrs?.tight === false ? "\n\n" : "\n") : "";

const FormedBulletList = BulletList.extend({
  parseMarkdown: (token, helpers) => {
    if (token.type !== "list" || token.ordered) return [];
    return { type: "bulletList", attrs: tightness(token), content: token.items ? helpers.parseChildren(token.items) : [] };
  },
  renderMarkdown: (node, helpers) => listItems(node, helpers),
});

// The framework's own ordered-list reader takes continuation lines one column
// short of the item's content and trims the first block after the item's text,
// so code in an item gains spaces. Numbered lists go to the Markdown parser's
// list reader; the framework's keeps the lettered and Roman ones it alone reads.
const frameworkOrderedList = OrderedList.config.markdownTokenizer!;
// A lettered or Roman list opens at its first value: "H. Smith and U. Jones" or
// "MB. If" opening a line is text, not a list.
function lettered(src: string): boolean {
  return /^ {0,3}[aAiI][.)](?:[ \t]|$)/.test(src);
}

// Its items are read as the list item reads them, which keeps the inline
// tokens of a tight item (reference links among them) instead of its raw text.
const BlockOrderedList = OrderedList.extend({
  markdownTokenizer: {
    ...frameworkOrderedList,
    tokenize: (src, tokens, lexer) => (lettered(src) ? frameworkOrderedList.tokenize(src, tokens, lexer) : undefined),
  },
  parseMarkdown: (token, helpers) => {
    if (token.type !== "list" || !token.ordered) return [];
    const start = Number(token.start || 1);
    const attrs: Record<string, unknown> = tightness(token);
    if (start !== 1) attrs.start = start;
    if (token.typeMarker) attrs.type = token.typeMarker;
    return { type: "orderedList", attrs, content: helpers.parseChildren(token.items ?? []) };
  },
  renderMarkdown: (node, helpers) => listItems(node, helpers),
});

// The template-aware processor differs in its document, escaping paragraph,
// heading, code span, code block, list item, table and link serialisers, in its ordered-list reader
// and in reading HTML comments as directives.
const REWRITTEN = new Set(["starterKit", "codeBlock", "code", "link"]);
const withCellBlocks = (extension: AnyExtension) => (extension.name === "table" ? CellBlocksTable : extension);
const templateAwareExtensions: AnyExtension[] = [
  StarterKit.configure({
    underline: false, trailingNode: false, document: false, paragraph: false, heading: false, code: false, codeBlock: false, link: false,
    listItem: false, orderedList: false, bulletList: false,
  }),
  BlockDocument,
  FormedBulletList,
  BlockOrderedList,
  EscapingParagraph,
  EscapingHeading,
  SpacedCode,
  FencedCodeBlock,
  ItemWriter,
  SafeLink,
  ...documentExtensions.filter((extension) => !REWRITTEN.has(extension.name)).map(withCellBlocks),
  DirectiveTokens,
  InvisibleHtmlBlocks,
];

const INLINE_TYPES = new Set(["text", "image", "hardBreak", "docxPassthroughInline", "pptxChipInline", "changeBlank"]);
const TEXTBLOCK_TYPES = new Set(["paragraph", "heading", "codeBlock", "templateDirective"]);

// The parser lifts a paragraph holding only an image out to block level; the
// image is inline here, so such runs go back into a paragraph.
function wrapStrayInline(node: JSONContent): JSONContent {
  if (!node.content || TEXTBLOCK_TYPES.has(node.type ?? "")) return node;
  const content: JSONContent[] = [];
  let run: JSONContent[] | null = null;
  // A node none of whose blocks changed is kept, not copied.
  let changed = false;
  for (const child of node.content) {
    if (INLINE_TYPES.has(child.type ?? "")) {
      if (!run) content.push({ type: "paragraph", content: (run = []) });
      run.push(child);
      changed = true;
    } else {
      run = null;
      const wrapped = wrapStrayInline(child);
      if (wrapped !== child) changed = true;
      content.push(wrapped);
    }
  }
  return changed ? { ...node, content } : node;
}

function parseWith(manager: MarkdownManager, text: string): JSONContent {
  const parsed = wrapStrayInline(sharingTagNodes(() => manager.parse(normaliseMarkdownInput(text))));
  // The Markdown library's shared tokenizer keeps its last lexer, which holds every
  // token of the text it read and so the whole text: an empty reading lets them go.
  manager.parse("");
  return parsed;
}

let plain: MarkdownManager | undefined;
let templateAware: MarkdownManager | undefined;

// Every line is read through `readInlineTokens`, which also reads the runs of
// tags and text that `inlineHtmlRuns` makes (registered first, so tried last).
function readingLines(manager: MarkdownManager): MarkdownManager {
  const own = manager as unknown as { parseInlineTokens: (tokens: MarkdownToken[]) => JSONContent[] };
  const framework = own.parseInlineTokens.bind(manager);
  own.parseInlineTokens = (tokens) => readInlineTokens(tokens, framework);
  return readingHtmlWithOneSchema(manager);
}

interface HtmlReading {
  baseExtensions: AnyExtension[];
  parseHTMLToken: (token: MarkdownToken) => JSONContent | JSONContent[] | null;
  isUnrecognizedHtml: (html: string) => boolean;
  toInlineContent: (content: JSONContent[]) => JSONContent[];
}

// Where a DOM is at hand the framework reads each HTML token by building a
// schema from the extensions anew: milliseconds a token, so a file of many
// HTML tables read slowly in the window. The schema is built once a manager,
// as the framework already does for its tag lists; the reading is its own.
function readingHtmlWithOneSchema(manager: MarkdownManager): MarkdownManager {
  const own = manager as unknown as HtmlReading;
  const framework = own.parseHTMLToken.bind(manager);
  let parser: PmDOMParser | undefined;
  own.parseHTMLToken = (token) => {
    const html = token.text || token.raw || "";
    if (!html.trim() || own.isUnrecognizedHtml(html) || typeof window === "undefined" || typeof window.DOMParser === "undefined") return framework(token);
    let parsed: JSONContent;
    try {
      parser ??= matchingByName(PmDOMParser.fromSchema(getSchema(own.baseExtensions)));
      parsed = parser.parse(htmlBody(html)).toJSON() as JSONContent;
    } catch (error) {
      throw new Error(`Failed to parse HTML in markdown: ${error}`);
    }
    if (parsed.type !== "doc" || !parsed.content) return parsed;
    if (token.block) return parsed.content;
    const inline = own.toInlineContent(parsed.content);
    return inline.length > 0 ? inline : null;
  };
  return manager;
}

export function plainMarkdown(): MarkdownManager {
  return (plain ??= readingLines(new MarkdownManager({ extensions: documentExtensions, marked: ownMarkdownParser([inlineHtmlRuns]) })));
}

export function templateAwareMarkdown(): MarkdownManager {
  return (templateAware ??= readingLines(new MarkdownManager({ extensions: templateAwareExtensions, marked: ownMarkdownParser([inlineHtmlRuns, inlineCommentText, nestedBracketLinks]) })));
}

function isEmptyParagraph(node: JSONContent): boolean {
  return node.type === "paragraph" && (node.content ?? []).length === 0;
}

const emptyDocument = (): JSONContent => ({ type: "doc", content: [{ type: "paragraph" }] });

// A directive cannot open a list item: it becomes the paragraph it was written as.
// The list parser puts an empty paragraph before a directive that opens an item.
function demoteListItemDirectives(node: JSONContent): JSONContent {
  // A line the parser's inline reading made alone holds texts only.
  if (!node.content || isOwnInline(node.content)) return node;
  // A node none of whose blocks changed is kept, not copied; text has no blocks.
  let changed = false;
  let content = node.content;
  for (let i = 0; i < content.length; i++) {
    const child = content[i]!;
    const demoted = child.type === "text" || !child.content ? child : demoteListItemDirectives(child);
    if (demoted === child) continue;
    if (!changed) content = content.slice();
    changed = true;
    content[i] = demoted;
  }
  if (node.type === "listItem") {
    const lead = content[0] && isEmptyParagraph(content[0]) && content[1]?.type === "templateDirective" ? 1 : 0;
    if (content[lead]?.type === "templateDirective") {
      const text = directiveMarkdown(content[lead]);
      content = [{ type: "paragraph", content: [{ type: "text", text }] }, ...content.slice(lead + 1)];
      changed = true;
    }
  }
  return changed ? { ...node, content } : node;
}

function dropEmptyClosedDirectives(node: JSONContent): JSONContent {
  if (!node.content) return node;
  const content = node.content
    .filter((child) => !(child.type === "templateDirective" && child.attrs?.open !== true && directiveMarkdown(child) === "<!---->"))
    .map(dropEmptyClosedDirectives);
  return { ...node, content };
}

// A document entering from outside must respect the limits before anything holds it.
function checkedInput(text: string): string {
  checkTextSize(text);
  return text;
}

function checkedTree(doc: JSONContent): JSONContent {
  checkDocumentLimits({ doc }, isOwnInline);
  return doc;
}

/** A Markdown file as a document. */
export function parseMarkdownDocument(source: string): JSONContent {
  const text = checkedInput(source);
  const parsed = demoteListItemDirectives(parseWith(templateAwareMarkdown(), text));
  const content = (parsed.content ?? []).filter((node) => !isEmptyParagraph(node));
  return checkedTree(content.length === 0 ? emptyDocument() : { type: "doc", content });
}

/** A template's Markdown as a document; empty paragraphs stay, empty directives go. */
export function parseTemplateSource(source: string): JSONContent {
  const text = checkedInput(source);
  const parsed = dropEmptyClosedDirectives(demoteListItemDirectives(parseWith(templateAwareMarkdown(), text)));
  return checkedTree((parsed.content ?? []).length === 0 ? emptyDocument() : parsed);
}

/** Markdown through the plain processor, for internal text. */
export function parseMarkdownFragment(text: string): JSONContent {
  const parsed = parseWith(plainMarkdown(), text);
  return (parsed.content ?? []).length === 0 ? emptyDocument() : parsed;
}

/** Throws when the JSON is not a document of the plain schema. */
export function checkAgainstDocumentSchema(doc: JSONContent): PmNode {
  const node = new JsonReader(documentSchema()).node(doc);
  node.check();
  return node;
}

interface ParagraphFitting {
  paragraph: (json: JSONContent) => void;
  done: () => void;
}

// The paragraphs whose texts the writer's walk fits as it meets them (see `writeMarkdown`).
const fittedAsWritten = (parent: NodeType, child: JSONContent) => INDENTING_BLOCKS.has(parent.name) && child.type === "paragraph";

/**
 * The rest of a fit that passed over paragraphs: the model's error as soon as
 * one does not fit, and the whole document fitted again should the walk have
 * missed any.
 */
function paragraphFitting(fit: SchemaFit, doc: JSONContent): ParagraphFitting {
  let checked = false;
  return {
    paragraph: (json) => {
      if (checked || fit.fitsContent(json)) return;
      checked = true;
      checkAgainstDocumentSchema(doc);
    },
    done: () => {
      if (!checked && fit.unfitted !== 0 && !new SchemaFit(documentSchema()).fits(doc)) checkAgainstDocumentSchema(doc);
    },
  };
}

/**
 * The Markdown file text of an export-cleaned document: empty top-level
 * paragraphs dropped, checked against the plain schema, one final newline.
 */
export function markdownFileText(cleaned: JSONContent): string {
  const kept = (cleaned.content ?? []).filter((node) => !isEmptyParagraph(node));
  const doc: JSONContent = { ...cleaned, content: kept.length === 0 ? [{ type: "paragraph" }] : kept };
  const fit = new SchemaFit(documentSchema(), fittedAsWritten);
  const fitted = fit.fits(doc);
  if (!fitted) checkAgainstDocumentSchema(doc);
  const text = normaliseMarkdownInput(writeMarkdown(doc, {}, fitted ? paragraphFitting(fit, doc) : undefined));
  return `${text.replace(/^\n+/, "").trimEnd()}\n`;
}
