import type { AnyExtension, JSONContent } from "@tiptap/core";
import { CodeBlock } from "@tiptap/extension-code-block";
import { Heading } from "@tiptap/extension-heading";
import { Link } from "@tiptap/extension-link";
import { Paragraph } from "@tiptap/extension-paragraph";
import { MarkdownManager } from "@tiptap/markdown";
import { Node as PmNode } from "@tiptap/pm/model";
import { StarterKit } from "@tiptap/starter-kit";
import { DirectiveTokens, InlineCommentText, directiveMarkdown } from "./directives";
import { documentExtensions, documentSchema } from "./extensions";
import { checkDocumentLimits, checkTextSize } from "./limits";

/** Drops a leading byte-order mark and turns every CR LF or lone CR into LF. */
export function normaliseMarkdownInput(text: string): string {
  return text.replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n");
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

/** One paragraph line made safe from being read as the start of a block. */
function escapeParagraphLine(line: string, first: boolean): string {
  const indent = /^[ \t]*/.exec(line)![0];
  const rest = line.slice(indent.length);
  const kept = first ? "" : indent;
  const ordered = ORDERED_MARKER.exec(rest);
  if (ordered) return `${kept}${ordered[1]}\\${rest.slice(ordered[1]!.length)}`;
  if (BLOCK_START.some((pattern) => pattern.test(rest))) return `${kept}\\${rest}`;
  return kept + rest;
}

export function escapeParagraphMarkdown(markdown: string): string {
  return markdown
    .split("\n")
    .map((line, index) => escapeParagraphLine(line, index === 0))
    .join("\n");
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

const EscapingParagraph = Paragraph.extend({
  renderMarkdown(node, helpers, context) {
    const base = Paragraph.config.renderMarkdown!.call(this as never, node, helpers, context);
    return escapeParagraphMarkdown(base);
  },
});

// A heading is one line in Markdown: line breaks read from a setext heading fold to a space.
const EscapingHeading = Heading.extend({
  renderMarkdown(node, helpers, context) {
    const base = Heading.config.renderMarkdown!.call(this as never, node, helpers, context);
    return escapeHeadingMarkdown(base.replace(/[ \t]*(?:\\)?\n[ \t]*/g, " "));
  },
});

/** The fence for code text: longer than any run of backticks inside it. */
export function codeFence(code: string): string {
  const longest = Math.max(0, ...Array.from(code.matchAll(/`+/g), (run) => run[0].length));
  return "`".repeat(Math.max(3, longest + 1));
}

const FencedCodeBlock = CodeBlock.extend({
  renderMarkdown(node) {
    const code = (node.content ?? []).map((child: { text?: string }) => child.text ?? "").join("");
    const language = String(node.attrs?.language ?? "");
    // A backtick fence cannot carry an info string holding a backtick.
    const fence = language.includes("`") ? "~".repeat(Math.max(3, ...Array.from(code.matchAll(/~+/g), (run) => run[0].length + 1))) : codeFence(code);
    return `${fence}${language}\n${code}\n${fence}`;
  },
});

/** A link destination that reads back as written: in angle brackets when it holds space, brackets or parentheses. */
export function linkDestination(href: string): string {
  return /[\s<>()\\]/.test(href) ? `<${href.replace(/[<>\\]/g, "\\$&")}>` : href;
}

const SafeLink = Link.extend({
  renderMarkdown(node, helpers) {
    const href = String(node.attrs?.href ?? "");
    const title = node.attrs?.title ? ` "${String(node.attrs.title).replace(/["\\]/g, "\\$&")}"` : "";
    return `[${helpers.renderChildren(node)}](${linkDestination(href)}${title})`;
  },
});

// The template-aware processor differs in its escaping paragraph, heading, code
// block and link serialisers and in reading HTML comments as directives.
const templateAwareExtensions: AnyExtension[] = [
  StarterKit.configure({ underline: false, trailingNode: false, paragraph: false, heading: false, codeBlock: false, link: false }),
  EscapingParagraph,
  EscapingHeading,
  FencedCodeBlock,
  SafeLink,
  ...documentExtensions.slice(1),
  DirectiveTokens,
  InlineCommentText,
];

const INLINE_TYPES = new Set(["text", "image", "hardBreak", "docxPassthroughInline", "pptxChipInline", "changeBlank"]);
const TEXTBLOCK_TYPES = new Set(["paragraph", "heading", "codeBlock", "templateDirective"]);

// The parser lifts a paragraph holding only an image out to block level; the
// image is inline here, so such runs go back into a paragraph.
function wrapStrayInline(node: JSONContent): JSONContent {
  if (!node.content || TEXTBLOCK_TYPES.has(node.type ?? "")) return node;
  const content: JSONContent[] = [];
  let run: JSONContent[] | null = null;
  for (const child of node.content) {
    if (INLINE_TYPES.has(child.type ?? "")) {
      if (!run) content.push({ type: "paragraph", content: (run = []) });
      run.push(child);
    } else {
      run = null;
      content.push(wrapStrayInline(child));
    }
  }
  return { ...node, content };
}

function parseWith(manager: MarkdownManager, text: string): JSONContent {
  return wrapStrayInline(manager.parse(normaliseMarkdownInput(text)));
}

let plain: MarkdownManager | undefined;
let templateAware: MarkdownManager | undefined;

export function plainMarkdown(): MarkdownManager {
  return (plain ??= new MarkdownManager({ extensions: documentExtensions }));
}

export function templateAwareMarkdown(): MarkdownManager {
  return (templateAware ??= new MarkdownManager({ extensions: templateAwareExtensions }));
}

function isEmptyParagraph(node: JSONContent): boolean {
  return node.type === "paragraph" && (node.content ?? []).length === 0;
}

const emptyDocument = (): JSONContent => ({ type: "doc", content: [{ type: "paragraph" }] });

// A directive cannot open a list item: it becomes the paragraph it was written as.
// The list parser puts an empty paragraph before a directive that opens an item.
function demoteListItemDirectives(node: JSONContent): JSONContent {
  if (!node.content) return node;
  let content = node.content.map(demoteListItemDirectives);
  if (node.type === "listItem") {
    const lead = content[0] && isEmptyParagraph(content[0]) && content[1]?.type === "templateDirective" ? 1 : 0;
    if (content[lead]?.type === "templateDirective") {
      const text = directiveMarkdown(content[lead]);
      content = [{ type: "paragraph", content: [{ type: "text", text }] }, ...content.slice(lead + 1)];
    }
  }
  return { ...node, content };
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
  checkDocumentLimits({ doc });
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
  const node = PmNode.fromJSON(documentSchema(), doc);
  node.check();
  return node;
}

/**
 * The Markdown file text of an export-cleaned document: empty top-level
 * paragraphs dropped, checked against the plain schema, one final newline.
 */
export function markdownFileText(cleaned: JSONContent): string {
  const kept = (cleaned.content ?? []).filter((node) => !isEmptyParagraph(node));
  const doc: JSONContent = { ...cleaned, content: kept.length === 0 ? [{ type: "paragraph" }] : kept };
  checkAgainstDocumentSchema(doc);
  const text = normaliseMarkdownInput(templateAwareMarkdown().serialize(doc));
  return `${text.replace(/^\n+/, "").trimEnd()}\n`;
}
