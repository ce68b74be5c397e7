import type { JSONContent } from "@tiptap/core";
import type { TemplateDiagnostic } from "../formats/templateFile";
import { templateMarkerText } from "../formats/templateDirectives";
import { compileTemplate } from "./draftPlan";
import { cleanHeadingTitle, isGenericTitle } from "./headingTitles";
import { NEUTRAL_LINE, describeSection, guidanceLines, type BlockDescription } from "./sectionShapes";

// A template made from a document: its headings become the outline, with a
// single title and no gaps, and the text under each heading becomes drafting
// instructions that describe the section's shape without copying its words.

export type TemplateMode = "guidance" | "outline";

export interface TemplateOutlineEntry {
  id: string;
  level: number;
  titleText: string;
  task: boolean;
}

export interface DerivedVariant {
  mode: TemplateMode;
  /** The template's Markdown text. */
  source: string;
  /** Null when the template does not compile. */
  outline: TemplateOutlineEntry[] | null;
  sections: { headings: number; tasks: number };
  diagnostics: TemplateDiagnostic[];
}

export type DerivedTemplate =
  | { ok: false; reason: "no-headings" }
  | {
      ok: true;
      headings: number;
      redactedHeadings: number;
      shortenedHeadings: number;
      addressedHeadings: number;
      placeholderHeadings: number;
      adjustedLevels: number;
      variants: Record<TemplateMode, DerivedVariant>;
    };

const PREAMBLE = [
  "Write each section from the request and the supplied evidence, following the instructions under its heading.",
  "The instructions describe the shape of each section — how much prose, and which lists, tables, figures or diagrams follow it. Treat them as the intended structure, not as content to reproduce.",
  "Do not invent names, dates, figures or commitments the request and the evidence do not establish.",
];
const OUTLINE_PREAMBLE = [PREAMBLE[0]!, PREAMBLE[2]!];
const MAX_LEVEL = 6;

// Asked of every node of the document: read without making a list or a closure for each.
function hasInsertion(node: JSONContent): boolean {
  const marks = node.marks;
  if (!marks) return false;
  for (let at = 0; at < marks.length; at++) if (marks[at]!.type === "insertion") return true;
  return false;
}

/** The document as it stands without its pending insertions; null when nothing of the node is left. */
function withoutInsertions(node: JSONContent): JSONContent | null {
  if (hasInsertion(node)) return null;
  const children = node.content;
  if (!children || children.length === 0) return node;
  // Most documents have no pending insertion: nothing is copied until one is met.
  let kept: JSONContent[] | null = null;
  for (let at = 0; at < children.length; at++) {
    const child = children[at]!;
    // Half the nodes are texts: a node without children is kept or dropped here, without a call of its own.
    const left = child.content === undefined ? (hasInsertion(child) ? null : child) : withoutInsertions(child);
    if (left !== child && kept === null) kept = children.slice(0, at);
    if (kept !== null && left !== null) kept.push(left);
  }
  if (kept === null) return node;
  return kept.length === 0 ? null : { ...node, content: kept };
}

interface SourceSection {
  heading: JSONContent;
  blocks: JSONContent[];
}

/** Each heading with the blocks up to the next one; the blocks before the first heading go with it. */
function splitSections(blocks: readonly JSONContent[]): SourceSection[] {
  const headings: number[] = [];
  for (let at = 0; at < blocks.length; at++) if (blocks[at]!.type === "heading") headings.push(at);
  // Each section's blocks are cut out in one slice, not gathered block by block.
  return headings.map((at, index) => {
    const own = blocks.slice(at + 1, headings[index + 1] ?? blocks.length);
    return { heading: blocks[at]!, blocks: index === 0 && at > 0 ? blocks.slice(0, at).concat(own) : own };
  });
}

const sourceLevel = (heading: JSONContent) => Math.min(MAX_LEVEL, Math.max(1, Math.floor(Number(heading.attrs?.level ?? 1)) || 1));

/** The first heading is the title; each other heading sits one below the nearest earlier one it ranked under. */
function outlineLevels(levels: readonly number[]): number[] {
  const placed: number[] = [];
  levels.forEach((level, at) => {
    if (at === 0) return placed.push(1);
    let parent = -1;
    for (let before = at - 1; before >= 0; before--) {
      if (levels[before]! < level) {
        parent = before;
        break;
      }
    }
    placed.push(parent < 0 ? 2 : Math.min(MAX_LEVEL, placed[parent]! + 1));
  });
  return placed;
}

/** "Section 2.1 title": the heading's number among its level under the current parents. */
function placeholderNumbers(levels: readonly number[]): string[] {
  const counters = new Array<number>(MAX_LEVEL + 1).fill(0);
  return levels.map((level, at) => {
    if (at === 0) return "";
    counters[level] += 1;
    for (let deeper = level + 1; deeper <= MAX_LEVEL; deeper++) counters[deeper] = 0;
    const parts: number[] = [];
    for (let step = 2; step <= level; step++) parts.push(counters[step] || 1);
    return parts.join(".");
  });
}

const paragraph = (text: string): JSONContent => ({ type: "paragraph", content: [{ type: "text", text }] });

interface PlannedSection {
  level: number;
  title: JSONContent[];
  lines: string[];
}

function buildVariant(mode: TemplateMode, sections: PlannedSection[]): DerivedVariant {
  const content: JSONContent[] = [{ type: "templateDirective", content: [{ type: "text", text: templateMarkerText }] }];
  for (const line of mode === "guidance" ? PREAMBLE : OUTLINE_PREAMBLE) content.push(paragraph(line));
  for (const section of sections) {
    content.push({ type: "heading", attrs: { level: section.level }, content: section.title });
    for (const line of section.lines) content.push(paragraph(line));
  }
  const compiled = compileTemplate({ type: "doc", content });
  if (!compiled.ok) {
    const tasks = sections.filter((section) => section.lines.length > 0).length;
    return { mode, source: compiled.source, outline: null, sections: { headings: sections.length, tasks }, diagnostics: compiled.diagnostics };
  }
  const outline = compiled.contract.sections.map(({ id, level, titleText, task }) => ({ id, level, titleText, task }));
  return {
    mode,
    source: compiled.source,
    outline,
    sections: { headings: outline.length, tasks: outline.filter((entry) => entry.task).length },
    diagnostics: compiled.diagnostics,
  };
}

/** Each section's lines for one mode; when none got any, the sections without a child heading get the neutral line. */
function linesFor(mode: TemplateMode, shapes: BlockDescription[][], levels: readonly number[]): string[][] {
  const lines = shapes.map((blocks) => (blocks.length === 0 ? [] : mode === "guidance" ? guidanceLines(blocks) : [NEUTRAL_LINE]));
  if (lines.every((section) => section.length === 0)) {
    return levels.map((level, at) => (at + 1 < levels.length && levels[at + 1]! > level ? [] : [NEUTRAL_LINE]));
  }
  return lines;
}

export function deriveTemplate(doc: JSONContent): DerivedTemplate {
  const kept = withoutInsertions(doc);
  const sources = splitSections(kept?.content ?? []);
  if (sources.length === 0) return { ok: false, reason: "no-headings" };

  const levels = outlineLevels(sources.map((section) => sourceLevel(section.heading)));
  const numbers = placeholderNumbers(levels);
  let redacted = 0;
  let shortened = 0;
  let addressed = 0;
  let placeholders = 0;
  const titles = sources.map((section, at) => {
    const title = cleanHeadingTitle(section.heading);
    if (at > 0 && isGenericTitle(title.text)) {
      // Only a title the template keeps can still show what was taken out of it.
      if (title.redacted) redacted += 1;
      if (title.shortened) shortened += 1;
      if (title.stripped) addressed += 1;
      return title.content;
    }
    placeholders += 1;
    return [{ type: "text", text: at === 0 ? "Document title" : `Section ${numbers[at]} title` }];
  });
  const shapes = sources.map((section) => describeSection(section.blocks));
  const plan = (mode: TemplateMode) => {
    const lines = linesFor(mode, shapes, levels);
    return levels.map((level, at) => ({ level, title: titles[at]!, lines: lines[at]! }));
  };
  return {
    ok: true,
    headings: sources.length,
    redactedHeadings: redacted,
    shortenedHeadings: shortened,
    addressedHeadings: addressed,
    placeholderHeadings: placeholders,
    adjustedLevels: sources.filter((section, at) => sourceLevel(section.heading) !== levels[at]).length,
    variants: { guidance: buildVariant("guidance", plan("guidance")), outline: buildVariant("outline", plan("outline")) },
  };
}
