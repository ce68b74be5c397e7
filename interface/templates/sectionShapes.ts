import type { JSONContent } from "@tiptap/core";

// What a section of a document is made of, told without its words: how much
// prose, which lists, tables, figures or diagrams, so that drafting from the
// template gives a section of the same shape.

export type BlockDescription =
  | { kind: "paragraph"; words: number; paragraphs: number }
  | { kind: "figure" }
  | { kind: "bullets"; items: number }
  | { kind: "numbers"; items: number }
  | { kind: "quote" }
  | { kind: "diagram" }
  | { kind: "code"; language: string | null }
  | { kind: "table"; rows: number; columns: number; labels: string[] | null };

export const NEUTRAL_LINE = "Write this section from the request and the supplied evidence.";

const CODE_LANGUAGE = /^[\p{L}\p{N}+#._-]{1,20}$/u;
const MAX_LABELS = 8;
const LABEL_LIMIT = 40;

// Asked of every text of the document: read without making a list or a closure for each.
function hasMark(node: JSONContent, type: string): boolean {
  const marks = node.marks;
  if (!marks) return false;
  for (let at = 0; at < marks.length; at++) if (marks[at]!.type === type) return true;
  return false;
}

// The white space of JavaScript's \s, one code unit at a time.
function isSpace(code: number): boolean {
  if (code <= 32) return code === 32 || (code >= 9 && code <= 13);
  if (code < 0xa0) return false;
  return code === 0xa0 || code === 0x1680 || (code >= 0x2000 && code <= 0x200a) || code === 0x2028 || code === 0x2029 ||
    code === 0x202f || code === 0x205f || code === 0x3000 || code === 0xfeff;
}

// 1 for each code unit that is part of a word, 0 for white space: every unit
// of every paragraph is looked up, and one load without a branch is the
// cheapest test. Built on the first count, not when the page loads.
let wordUnits: Uint8Array | null = null;
function wordUnitTable(): Uint8Array {
  if (wordUnits) return wordUnits;
  const table = new Uint8Array(0x10000).fill(1);
  for (let code = 0; code < 0x10000; code++) if (isSpace(code)) table[code] = 0;
  return (wordUnits = table);
}

/**
 * The words of one text, `inWord` when the text before it ended in a word; the
 * count times two, plus one when this text ends in a word. A word starts at
 * each word unit after white space (or after the start, unless `inWord`).
 */
function textWords(units: Uint8Array, text: string, inWord: boolean): number {
  let words = 0;
  let previous = inWord ? 1 : 0;
  for (let at = 0; at < text.length; at++) {
    const unit = units[text.charCodeAt(at)]!;
    words += unit & ~previous;
    previous = unit;
  }
  return words * 2 + previous;
}

/** The words of a paragraph, private text left out and a hard break counting as a space. */
function wordCount(node: JSONContent): number {
  const children = node.content;
  if (!children) return 0;
  const units = wordUnitTable();
  let words = 0;
  let inWord = false;
  for (let at = 0; at < children.length; at++) {
    const child = children[at]!;
    if (child.type !== "text" || hasMark(child, "private")) {
      inWord = false;
      continue;
    }
    const counted = textWords(units, child.text ?? "", inWord);
    words += counted >> 1;
    inWord = (counted & 1) === 1;
  }
  return words;
}

function holdsImage(node: JSONContent): boolean {
  return node.type === "image" || (node.content ?? []).some(holdsImage);
}

function someText(node: JSONContent, test: (text: JSONContent) => boolean): boolean {
  if (node.type === "text") return test(node);
  return (node.content ?? []).some((child) => someText(child, test));
}

function plainText(node: JSONContent): string {
  if (node.type === "text") return node.text ?? "";
  return (node.content ?? []).map(plainText).join(node.type === "paragraph" ? "" : " ");
}

const span = (cell: JSONContent) => Math.max(1, Math.floor(Number(cell.attrs?.colspan ?? 1)) || 1);

// Column names are shown to the model as they are: only short, plain header
// texts without private or linked words are.
function headerLabels(row: JSONContent): string[] | null {
  const cells = row.content ?? [];
  if (cells.length < 1 || cells.length > MAX_LABELS || !cells.every((cell) => cell.type === "tableHeader")) return null;
  const labels: string[] = [];
  for (const cell of cells) {
    if (someText(cell, (text) => hasMark(text, "private") || hasMark(text, "link"))) return null;
    const label = plainText(cell).replace(/[^\p{L}\p{N} %/&'+-]/gu, " ").replace(/\s+/gu, " ").trim();
    if (label.length < 1 || label.length > LABEL_LIMIT) return null;
    labels.push(label);
  }
  return labels;
}

function describeTable(table: JSONContent): BlockDescription {
  const rows = table.content ?? [];
  const first = rows[0];
  const headerRow = first !== undefined && (first.content ?? []).length > 0 && (first.content ?? []).every((cell) => cell.type === "tableHeader");
  const columns = Math.max(1, ...rows.map((row) => (row.content ?? []).reduce((sum, cell) => sum + span(cell), 0)));
  return { kind: "table", rows: rows.length - (headerRow ? 1 : 0), columns, labels: first ? headerLabels(first) : null };
}

/** One body block's description, or null for blocks that say nothing about shape. */
export function describeBlock(node: JSONContent): BlockDescription | null {
  switch (node.type) {
    case "paragraph": {
      const words = wordCount(node);
      if (words > 0) return { kind: "paragraph", words, paragraphs: 1 };
      return holdsImage(node) ? { kind: "figure" } : null;
    }
    case "image":
      return { kind: "figure" };
    case "bulletList":
      return { kind: "bullets", items: (node.content ?? []).length };
    case "orderedList":
      return { kind: "numbers", items: (node.content ?? []).length };
    case "blockquote":
      return { kind: "quote" };
    case "codeBlock": {
      const language = typeof node.attrs?.language === "string" ? node.attrs.language : "";
      if (language === "mermaid") return { kind: "diagram" };
      return { kind: "code", language: CODE_LANGUAGE.test(language) ? language : null };
    }
    case "table":
      return describeTable(node);
    default:
      return null;
  }
}

/**
 * The descriptions of a section's blocks, as `describeBlock` gives them with
 * the nulls left out, except that each run of paragraphs is one description
 * of them all, as the instructions tell it: a long section is then described
 * without an object per paragraph, while the document just read is still new
 * to the collector, which moves it again for every one made.
 */
export function describeSection(blocks: readonly JSONContent[]): BlockDescription[] {
  const out: BlockDescription[] = [];
  let prose: { kind: "paragraph"; words: number; paragraphs: number } | null = null;
  for (let at = 0; at < blocks.length; at++) {
    const block = blocks[at]!;
    let description: BlockDescription | null;
    if (block.type === "paragraph") {
      const words = wordCount(block);
      if (words > 0) {
        if (prose === null) out.push((prose = { kind: "paragraph", words, paragraphs: 1 }));
        else {
          prose.words += words;
          prose.paragraphs += 1;
        }
        continue;
      }
      description = holdsImage(block) ? { kind: "figure" } : null;
    } else description = describeBlock(block);
    // A block that says nothing about shape is left out, so the paragraphs either side of it still make one run.
    if (description === null) continue;
    prose = null;
    out.push(description);
  }
  return out;
}

const countPhrase = (count: number, noun: string) => `${count} ${noun}${count === 1 ? "" : "s"}`;

function roundedWords(words: number): number | null {
  if (words < 15) return null;
  if (words < 100) return Math.round(words / 10) * 10;
  return Math.round(words / 25) * 25;
}

function prosePhrase(count: number, words: number): string {
  const rounded = roundedWords(words);
  if (rounded === null) return count === 1 ? "one short paragraph" : `${count} short paragraphs`;
  return count === 1 ? `one paragraph (about ${rounded} words)` : `${count} paragraphs (about ${rounded} words in total)`;
}

const listPhrase = (name: string, items: number) => (items > 1 ? `${name} of about ${items} items` : name);

function tablePhrase(rows: number, columns: number, labels: string[] | null): string {
  if (labels) {
    const size = rows <= 1 ? "a table" : `a table of about ${countPhrase(rows, "row")}`;
    return `${size} with the columns ${labels.join(", ")}`;
  }
  const across = countPhrase(Math.max(1, columns), "column");
  return rows <= 1 ? `a table of ${across}` : `a table of ${across} and about ${countPhrase(rows, "row")}`;
}

function phraseOf(block: Exclude<BlockDescription, { kind: "paragraph" }>): string {
  switch (block.kind) {
    case "figure":
      return "a figure, with a caption if the request supplies one";
    case "bullets":
      return listPhrase("a bulleted list", block.items);
    case "numbers":
      return listPhrase("a numbered list", block.items);
    case "quote":
      return "a short quoted passage, only if the evidence supplies one to quote";
    case "diagram":
      return "a Mermaid diagram in a fenced mermaid code block";
    case "code":
      return block.language ? `a ${block.language} code block` : "a code block";
    case "table":
      return tablePhrase(block.rows, block.columns, block.labels);
  }
}

/** The drafting instructions a section's blocks give: one line per run of paragraphs or other block. */
export function guidanceLines(blocks: readonly BlockDescription[]): string[] {
  const items: { verb: string; phrase: string }[] = [];
  for (let at = 0; at < blocks.length; ) {
    const block = blocks[at]!;
    if (block.kind === "paragraph") {
      let count = 0;
      let words = 0;
      for (; at < blocks.length && blocks[at]!.kind === "paragraph"; at++) {
        const prose = blocks[at] as { words: number; paragraphs: number };
        count += prose.paragraphs;
        words += prose.words;
      }
      items.push({ verb: "write", phrase: prosePhrase(count, words) });
    } else {
      items.push({ verb: "add", phrase: phraseOf(block) });
      at++;
    }
  }
  return items.map(({ verb, phrase }, index) =>
    index === 0 ? `${verb[0]!.toUpperCase()}${verb.slice(1)} ${phrase}.` : `Then ${verb} ${phrase}.`,
  );
}
