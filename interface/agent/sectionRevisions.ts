import type { JSONContent } from "@tiptap/core";
import { Lexer, type Token } from "marked";
import { checkAgainstDocumentSchema, parseMarkdownDocument } from "../editor/markdown";

// Reading a new section body for a document drafted from a template: only
// body blocks, never a heading, a template directive or raw HTML.

export type SectionBodyFailure = "oversize" | "heading" | "directive" | "html" | "unsupported" | "invalid" | "resource";

export type SectionBody = { ok: true; content: JSONContent[]; json: JSONContent } | { ok: false; reason: SectionBodyFailure; error?: unknown };

const MAX_BODY_BYTES = 64 * 1024;

const BODY_NODES = new Set([
  "paragraph", "text", "hardBreak", "bulletList", "orderedList", "listItem", "blockquote", "codeBlock", "horizontalRule",
  "image", "table", "tableRow", "tableHeader", "tableCell",
]);
const BODY_MARKS = new Set(["bold", "italic", "strike", "code", "link"]);

function tokenFailure(tokens: readonly Token[]): SectionBodyFailure | null {
  for (const token of tokens) {
    if (token.type === "heading") return "heading";
    if (token.type === "html") return /^\s*<!--/.test(token.raw) ? "directive" : "html";
    const record = token as unknown as Record<string, unknown>;
    const nested: Token[] = [];
    for (const key of ["tokens", "items"]) if (Array.isArray(record[key])) nested.push(...(record[key] as Token[]));
    if (Array.isArray(record.header)) for (const cell of record.header as { tokens: Token[] }[]) nested.push(...cell.tokens);
    if (Array.isArray(record.rows)) for (const row of record.rows as { tokens: Token[] }[][]) for (const cell of row) nested.push(...cell.tokens);
    const found = tokenFailure(nested);
    if (found) return found;
  }
  return null;
}

function nodeFailure(node: JSONContent): SectionBodyFailure | null {
  if (node.type === "heading") return "heading";
  if (node.type === "templateDirective") return "directive";
  if (!BODY_NODES.has(node.type ?? "")) return "unsupported";
  if ((node.marks ?? []).some((mark) => !BODY_MARKS.has(mark.type))) return "unsupported";
  if (node.type === "image" && String(node.attrs?.src ?? "").startsWith("data:")) return "unsupported";
  for (const child of node.content ?? []) {
    const found = nodeFailure(child);
    if (found) return found;
  }
  return null;
}

const isEmptyParagraph = (node: JSONContent) => node.type === "paragraph" && (node.content ?? []).length === 0;

export function parseSectionBody(markdown: string, { guard, maxBytes = MAX_BODY_BYTES }: { guard?: (doc: JSONContent) => void; maxBytes?: number } = {}): SectionBody {
  if (new TextEncoder().encode(markdown).length > maxBytes) return { ok: false, reason: "oversize" };
  const text = markdown.replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n");
  const scanned = tokenFailure(new Lexer().lex(text));
  if (scanned) return { ok: false, reason: scanned };
  let parsed: JSONContent;
  try {
    parsed = parseMarkdownDocument(text);
  } catch (error) {
    return { ok: false, reason: "invalid", error };
  }
  // Inline nodes standing alone at the top level go into paragraphs.
  const content: JSONContent[] = [];
  for (const node of parsed.content ?? []) {
    const inline = node.type === "text" || node.type === "hardBreak" || node.type === "image";
    const last = content[content.length - 1];
    if (inline && last?.type === "paragraph" && last.attrs?.gathered) last.content!.push(node);
    else if (inline) content.push({ type: "paragraph", attrs: { gathered: true }, content: [node] });
    else if (!isEmptyParagraph(node)) content.push(node);
  }
  for (const node of content) if (node.attrs?.gathered) delete node.attrs;
  for (const node of content) {
    const found = nodeFailure(node);
    if (found) return { ok: false, reason: found };
  }
  const json: JSONContent = { type: "doc", content: content.length > 0 ? content : [{ type: "paragraph" }] };
  try {
    checkAgainstDocumentSchema(json);
  } catch (error) {
    return { ok: false, reason: "invalid", error };
  }
  try {
    guard?.(json);
  } catch (error) {
    return { ok: false, reason: "resource", error };
  }
  return { ok: true, content, json };
}
