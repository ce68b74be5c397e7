import { Extension, type Editor, type JSONContent, type MarkdownToken } from "@tiptap/core";
import { Fragment, Slice, type Node as PmNode, type Schema } from "@tiptap/pm/model";
import { Plugin, PluginKey, TextSelection, type Transaction } from "@tiptap/pm/state";
import type { TokenizerExtension } from "marked";
import { readingOnlyAfter } from "./inlineHtml";
import { NodeCache } from "../changes/nodeCaches";

// What the editor itself does with template directives: their Markdown tokens,
// the paste rule, the sections headings open, and the guard on bound documents.

/** The Markdown of a directive node: an open one has no closing delimiter. */
export function directiveMarkdown(node: PmNode | JSONContent): string {
  const isPm = "type" in node && typeof node.type === "object";
  const body = isPm
    ? (node as PmNode).textContent
    : ((node as JSONContent).content ?? []).map((child) => child.text ?? "").join("");
  const open = (node as PmNode | JSONContent).attrs?.open === true;
  return open ? `<!--${body}` : `<!--${body}-->`;
}

/** A comment body that is neither a reserved directive nor one that could end its comment early. */
export function isPlainComment(body: string): boolean {
  if (body.includes("-->") || body.includes("--!>") || body.startsWith(">") || body.startsWith("->")) return false;
  return !body.trim().toLowerCase().startsWith("korvel-");
}

/** Puts a directive holding the body at the position, as one undo step, and focuses the editor. */
export function insertTemplateDirective(editor: Editor, body: string, position: number): boolean {
  const type = editor.schema.nodes.templateDirective;
  if (!type || position < 0 || position > editor.state.doc.content.size) return false;
  const node = type.create(null, body === "" ? null : editor.schema.text(body));
  const tr = editor.state.tr.insert(position, node);
  // The caret goes into the new body, after its text.
  const inside = tr.mapping.map(position, -1) + 1 + body.length;
  tr.setSelection(TextSelection.create(tr.doc, inside)).scrollIntoView();
  editor.view.dispatch(tr);
  editor.commands.focus();
  return true;
}

// Directive Markdown tokens.

interface DirectiveToken extends MarkdownToken {
  type: "korvelDirective";
  raw: string;
  directive: { body: string; open: boolean } | null;
  /** Paragraphs that follow: literal text, or inline tokens of Markdown. */
  lines: (string | MarkdownToken[])[];
}

const BLOCK_START = /^ {0,3}<!--/;

function closingIndex(src: string, opening: number): number {
  const after = opening + 4;
  if (src.startsWith(">", after)) return after + 1;
  if (src.startsWith("->", after)) return after + 2;
  const close = src.indexOf("-->", after);
  return close < 0 ? -1 : close + 3;
}

function tokenizeDirective(src: string, inline: (text: string) => MarkdownToken[]): DirectiveToken | undefined {
  const start = BLOCK_START.exec(src);
  if (!start) return undefined;
  const opening = start[0].length - 4;
  const close = closingIndex(src, opening);
  if (close < 0) {
    return { type: "korvelDirective", raw: src, directive: { body: src.slice(opening + 4).trimEnd(), open: true }, lines: [] };
  }
  const lineEnd = src.indexOf("\n", close);
  let end = lineEnd < 0 ? src.length : lineEnd;
  while (src[end] === "\n") end++;
  const raw = src.slice(0, end);
  const commentText = src.slice(opening, close);
  const following = src.slice(close, lineEnd < 0 ? src.length : lineEnd);
  const body = commentText.slice(4, -3);
  const lines = (text: string) =>
    text
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line !== "");
  const literal = (text: string) => lines(text);
  const paragraphs = (text: string) => lines(text).map(inline);
  if (following.trim() === "") {
    const trimmed = raw.trim();
    if (trimmed.length >= 7 && trimmed.startsWith("<!--") && trimmed.endsWith("-->")) {
      return { type: "korvelDirective", raw, directive: { body: trimmed.slice(4, -3), open: false }, lines: [] };
    }
    return { type: "korvelDirective", raw, directive: null, lines: literal(raw) };
  }
  if (commentText.length >= 7 && isPlainComment(body)) {
    return { type: "korvelDirective", raw, directive: { body, open: false }, lines: paragraphs(following) };
  }
  return { type: "korvelDirective", raw, directive: null, lines: literal(raw) };
}

/** The directive tokenizer of the template-aware Markdown processor. */
export const DirectiveTokens = Extension.create({
  name: "templateDirectiveTokens",
  markdownTokenName: "korvelDirective",
  markdownTokenizer: {
    name: "korvelDirective",
    level: "block",
    // Asked where the next block may begin inside a paragraph, whose first
    // character is already cut off: only a comment after a line break counts.
    // The question comes for every paragraph with the whole rest of the text,
    // so the search stops at the paragraph's end (a blank line).
    start: (src: string) => {
      const blank = /\n[ \t]*(?:\n|$)/.exec(src);
      const match = /\n {0,3}<!--/.exec(blank ? src.slice(0, blank.index + 1) : src);
      return match ? match.index + 1 : -1;
    },
    tokenize: (src, _tokens, lexer) => tokenizeDirective(src, (text) => lexer.inlineTokens(text)),
  },
  parseMarkdown: (token, helpers) => {
    const { directive, lines } = token as DirectiveToken;
    const nodes: JSONContent[] = [];
    if (directive) {
      const content = directive.body === "" ? [] : [helpers.createTextNode(directive.body)];
      nodes.push(helpers.createNode("templateDirective", directive.open ? { open: true } : {}, content));
    }
    for (const line of lines) {
      const content = typeof line === "string" ? [helpers.createTextNode(line)] : helpers.parseInline(line);
      nodes.push(helpers.createNode("paragraph", {}, content));
    }
    return nodes;
  },
} as Parameters<typeof Extension.create>[0]);

/**
 * A comment within a line of text is inline HTML, kept as it was written (an
 * unclosed one to the paragraph's end). Registered on the parser itself, so
 * that a text with many tags builds nothing for each one.
 */
export const inlineCommentText: TokenizerExtension = readingOnlyAfter({
  name: "korvelInlineComment",
  level: "inline",
  start: (src: string) => src.indexOf("<!--"),
  tokenizer(src) {
    if (!src.startsWith("<!--")) return undefined;
    const match = /^<!--(?:>|->|[\s\S]*?-->|[\s\S]*$)/.exec(src);
    return match ? { type: "korvelInlineHtml", raw: match[0], text: match[0] } : undefined;
  },
}, "<!--");

// Pasting: outside a template being written, a directive becomes a code block.

function directiveAsCode(node: PmNode, schema: Schema): PmNode {
  const codeBlock = schema.nodes.codeBlock!;
  const open = node.attrs.open === true;
  const children: PmNode[] = [schema.text("<!--")];
  node.forEach((child) => {
    if (child.isText) children.push(schema.text(child.text!, child.marks.filter((mark) => codeBlock.allowsMarkType(mark.type))));
  });
  if (!open) children.push(schema.text("-->"));
  return codeBlock.create({ language: null }, children);
}

function convertDirectives(fragment: Fragment, schema: Schema): Fragment {
  let changed = false;
  const children: PmNode[] = [];
  fragment.forEach((child) => {
    let next = child;
    if (child.type.name === "templateDirective") next = directiveAsCode(child, schema);
    else if (!child.isLeaf && !child.inlineContent) {
      const content = convertDirectives(child.content, schema);
      if (content !== child.content) next = child.copy(content);
    }
    if (next !== child) changed = true;
    children.push(next);
  });
  return changed ? Fragment.fromArray(children) : fragment;
}

export function pastedDirectivesAsCode(slice: Slice, schema: Schema): Slice {
  const content = convertDirectives(slice.content, schema);
  if (content === slice.content) return slice;
  const converted = (original: PmNode | null) => original?.type.name === "templateDirective";
  const openStart = slice.openStart > 0 && converted(slice.content.firstChild) ? 0 : slice.openStart;
  const openEnd = slice.openEnd > 0 && converted(slice.content.lastChild) ? 0 : slice.openEnd;
  return new Slice(content, openStart, openEnd);
}

export interface DirectivePasteOptions {
  /** Whether the open document is a template being written. */
  isTemplateSource: () => boolean;
}

export const TemplateDirectivePaste = Extension.create<DirectivePasteOptions>({
  name: "templateDirectivePaste",
  addOptions() {
    return { isTemplateSource: () => false };
  },
  addProseMirrorPlugins() {
    const { schema } = this.editor;
    const options = this.options;
    return [
      new Plugin({
        key: new PluginKey("templateDirectivePaste"),
        props: { transformPasted: (slice) => (options.isTemplateSource() ? slice : pastedDirectivesAsCode(slice, schema)) },
      }),
    ];
  },
});

// Sections.

export interface TemplateSection {
  id: string;
  level: number;
  headingPos: number;
  headingEnd: number;
  bodyFrom: number;
  bodyTo: number;
}

const sectionCache = new NodeCache<TemplateSection[]>();

export function templateSections(doc: PmNode): TemplateSection[] {
  const cached = sectionCache.get(doc);
  if (cached) return cached;
  const headings: { node: PmNode; pos: number }[] = [];
  doc.forEach((node, pos) => {
    if (node.type.name === "heading") headings.push({ node, pos });
  });
  const sections: TemplateSection[] = [];
  headings.forEach(({ node, pos }, i) => {
    const id = node.attrs.templateSectionId;
    if (typeof id !== "string" || id === "") return;
    const headingEnd = pos + node.nodeSize;
    sections.push({
      id,
      level: node.attrs.level as number,
      headingPos: pos,
      headingEnd,
      bodyFrom: headingEnd,
      bodyTo: i + 1 < headings.length ? headings[i + 1]!.pos : doc.content.size,
    });
  });
  sectionCache.set(doc, sections);
  return sections;
}

export function templateSection(doc: PmNode, id: string): TemplateSection | null {
  const found = templateSections(doc).filter((section) => section.id === id);
  return found.length === 1 ? found[0]! : null;
}

// The structure guard of a document bound to a template.

const IGNORED_MARKS = new Set(["comment", "private", "notPrivate"]);
const signatureCache = new NodeCache<string>();

function headingSignatures(doc: PmNode): string {
  const cached = signatureCache.get(doc);
  if (cached !== undefined) return cached;
  const signatures: unknown[] = [];
  doc.descendants((node, _pos, parent) => {
    if (node.type.name !== "heading") return !node.isTextblock;
    const children: unknown[] = [];
    node.forEach((child) => {
      const marks = child.marks.filter((mark) => !IGNORED_MARKS.has(mark.type.name)).map((mark) => [mark.type.name, mark.attrs]);
      children.push(child.isText ? [child.type.name, child.text, marks] : [child.type.name, "", marks, child.attrs]);
    });
    signatures.push([parent === doc, node.attrs.level, node.attrs.templateSectionId ?? null, children]);
    return false;
  });
  const signature = JSON.stringify(signatures);
  signatureCache.set(doc, signature);
  return signature;
}

export const TEMPLATE_BASELINE_META = "templateBaseline";
export const TEMPLATE_STRUCTURE_ALLOW_META = "templateStructureAllow";

export function keepsTemplateStructure(tr: Transaction): boolean {
  if (!tr.docChanged || tr.getMeta(TEMPLATE_BASELINE_META) || tr.getMeta(TEMPLATE_STRUCTURE_ALLOW_META)) return true;
  return headingSignatures(tr.before) === headingSignatures(tr.doc);
}

export interface StructureGuardOptions {
  /** Whether the open document is bound to a template. */
  isBound: () => boolean;
}

export const TemplateStructureGuard = Extension.create<StructureGuardOptions>({
  name: "templateStructureGuard",
  addOptions() {
    return { isBound: () => false };
  },
  addProseMirrorPlugins() {
    const options = this.options;
    return [
      new Plugin({
        key: new PluginKey("templateStructureGuard"),
        filterTransaction: (tr) => !options.isBound() || keepsTemplateStructure(tr),
      }),
    ];
  },
});
