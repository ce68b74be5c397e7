import { paragraphsOf, splitSections, wordCount } from "./documentSections";

// A long document goes to the model as its outline plus the text around the
// span; the document tools read the rest on request.

export const OUTLINE_THRESHOLD = 4000;
const AROUND_SPAN_LIMIT = 8000;
const LINE_LIMIT = 60;
const CHUNK = 2000;
const KEY_TERM_LIMIT = 12;

export interface DocumentDigest {
  text: string;
  headings: string[];
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

function firstLine(text: string): string {
  const line = collapse(text.split("\n")[0] ?? "");
  return line.length > LINE_LIMIT ? `${line.slice(0, LINE_LIMIT)}…` : line;
}

/** One outline line per 2,000 characters; later chunks start with "…" at their first whole word. */
function paragraphLines(paragraph: string): string[] {
  const lines: string[] = [];
  for (let start = 0; start < paragraph.length; start += CHUNK) {
    let chunk = paragraph.slice(start, start + CHUNK);
    if (start === 0) {
      lines.push(`- ${firstLine(chunk)} (${wordCount(chunk)})`);
      continue;
    }
    if (/\S/.test(paragraph[start - 1]!) && /^\S/.test(chunk)) chunk = chunk.replace(/^\S+/, "");
    chunk = chunk.trimStart();
    if (chunk === "") continue;
    lines.push(`- …${firstLine(chunk)} (${wordCount(chunk)})`);
  }
  return lines;
}

function keyTerms(markdown: string): string[] {
  const terms: string[] = [];
  const seen = new Set<string>();
  const pattern = /\*\*([^*\n]+)\*\*|__([^_\n]+)__|\*([^*\n]+)\*|(?<![\w])_([^_\n]+)_(?![\w])|\[([^\]\n]+)\]\([^)\n]*\)/g;
  for (const match of markdown.matchAll(pattern)) {
    const term = collapse(match.slice(1).find((group) => group !== undefined) ?? "");
    if (term.length < 3 || term.length > 40 || seen.has(term.toLowerCase())) continue;
    seen.add(term.toLowerCase());
    terms.push(term);
    if (terms.length === KEY_TERM_LIMIT) break;
  }
  return terms;
}

function aroundSpan(markdown: string, span: string): string {
  const paragraphs = paragraphsOf(markdown);
  const first = span.trim().split("\n")[0]!.trim();
  const at = first === "" ? -1 : paragraphs.findIndex((paragraph) => paragraph.includes(first));
  const picked = at < 0 ? paragraphs.slice(0, 2) : paragraphs.slice(Math.max(0, at - 1), at + 2);
  const text = picked.join("\n\n");
  return text.length > AROUND_SPAN_LIMIT ? `${text.slice(0, AROUND_SPAN_LIMIT)}\n\n[…truncated. Call read_document for the rest.]` : text;
}

/** The outline of a document over 4,000 characters, when it is shorter than the text. */
export function documentDigest(markdown: string, span?: string): DocumentDigest | null {
  if (markdown.length <= OUTLINE_THRESHOLD) return null;
  const sections = splitSections(markdown).filter((section) => section.heading !== "" || section.body.trim() !== "");
  const headed = sections.filter((section) => section.heading !== "");
  const headings = headed.map((section) => section.heading);
  const words = wordCount(markdown);
  const lines = [`TITLE: ${headings[0] ?? "(untitled)"}`];
  lines.push(headed.length > 0 ? `LENGTH: ${words} words across ${headed.length} sections.` : `LENGTH: ${words} words, no headings.`);
  lines.push("", "OUTLINE:");
  if (headed.length > 0) {
    for (const section of headed) lines.push(`- ${section.heading} (${wordCount(section.body)} words)`);
  } else {
    const paragraphs = paragraphsOf(markdown);
    if (paragraphs.length === 0) lines.push("- (empty document)");
    for (const paragraph of paragraphs) lines.push(...paragraphLines(paragraph));
    const terms = keyTerms(markdown);
    if (terms.length > 0) lines.push("", `KEY TERMS: ${terms.join(", ")}`);
  }
  if (span !== undefined) lines.push("", "THE TEXT AROUND THE SELECTED SPAN:", "", aroundSpan(markdown, span));
  lines.push(
    "",
    headed.length > 0
      ? "The rest of the document is not shown here. Call read_document with a heading from the outline to read a section, or with no heading to read the whole thing. Call find_in_document to see every place a term appears."
      : "The rest of the document is not shown here. This document has no headings, so read_document can only return it from the start — call find_in_document with a term from the outline or key terms above to jump straight to the places that mention it.",
  );
  const text = lines.join("\n");
  return text.length < markdown.length ? { text, headings } : null;
}
