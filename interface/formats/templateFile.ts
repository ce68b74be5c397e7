import { Lexer, type Token, type Tokens } from "marked";
import { checkTextSize } from "../editor/limits";
import { normaliseMarkdownInput } from "../editor/markdown";
import { decodeCharacterReferences } from "../editor/inlineHtml";
import {
  classifyDirective, commentBody, isMarkerLike, MAX_SECTIONS, TEMPLATE_SYNTAX_VERSION, type SectionMetadata,
} from "./templateDirectives";

// A template text (`.mdannt`) read into its contract: every heading opens a
// section, the text under it is the section's instructions, and reserved comments
// carry the marker and section metadata. The parse never stops at the first
// fault: every diagnostic is reported at once.

export const TEMPLATE_SOURCE_BYTES = 262_144;
const MAX_TITLE_CHARS = 500;
const MAX_CONTAINER_DEPTH = 100;
const MAX_INDENT_COLUMNS = 256;

export type TemplateDiagnosticCode =
  | "too-large" | "too-many-sections" | "missing-marker" | "duplicate-marker" | "marker-position"
  | "unsupported-version" | "malformed-directive" | "unknown-directive" | "bad-section-id"
  | "comment-terminator" | "unterminated-comment" | "unterminated-fence" | "directive-position"
  | "directive-as-text" | "heading-before-h1" | "multiple-h1" | "skipped-level" | "no-h1"
  | "unsupported-title" | "duplicate-section-id" | "unknown-dependency" | "self-dependency"
  | "container-dependency" | "dependency-cycle" | "no-tasks";

export interface TemplateDiagnostic {
  severity: "error" | "warning";
  code: TemplateDiagnosticCode;
  message: string;
  line?: number;
  column?: number;
  sectionId?: string;
}

export interface TemplateSection {
  id: string;
  authorId?: string;
  parentId: string | null;
  level: number;
  title: string;
  titleText: string;
  instructions: string;
  after: string[];
  task: boolean;
}

export interface TemplateContract {
  syntaxVersion: 1;
  preamble: string;
  sections: TemplateSection[];
}

export type TemplateParseResult =
  | { ok: true; contract: TemplateContract; diagnostics: TemplateDiagnostic[] }
  | { ok: false; diagnostics: TemplateDiagnostic[] };

export const TEMPLATE_MESSAGES = {
  tooLarge: "A template can be at most 256 KiB.",
  tooDeep: "This template nests lists or quotes too deeply to read.",
  unreadable: "This template could not be read: its structure is too deeply nested.",
  missingMarker: "A template must start with the marker <!-- korvel-template: 1 -->.",
  duplicateMarker: "The template marker appears more than once.",
  markerPosition: "The template marker must come first, before any other text.",
  notAlone: "A directive must be a comment on its own, with nothing else on its lines.",
  commentNeverClosed: "This comment is never closed with “-->”, so it hides everything after it.",
  commentInBlockNeverClosed: "A comment in this block is never closed with “-->”.",
  fenceNeverClosed: "This code fence is never closed, so it swallows the rest of the template.",
  fenceInBlockNeverClosed: "A code fence in this block is never closed.",
  metadataNotAfterHeading: "Section metadata must come directly after its heading, before any other text.",
  directiveElsewhere: "This looks like an Korvel directive but sits where none is allowed. Put an example in a code block instead.",
  metadataInHeading: "Section metadata goes on its own line after the heading, not inside it.",
  directiveAsText:
    "This text looks like an Korvel directive, but typed text is never one: it is instruction text and does nothing. To give a section an id or dependencies, use Insert section metadata.",
  headingBeforeH1: "The first heading must be the document title, a level-1 heading (#).",
  multipleH1: "A template has one level-1 heading (#), its title. Use ## for sections.",
  noH1: "A template needs a level-1 heading (#) as its document title.",
  noTitle: "This heading has no title.",
  titleLineBreak: "Heading titles can't contain line breaks.",
  titleTooLong: "A heading title can be at most 500 characters.",
  titleHtml: "Heading titles can't contain HTML.",
  titleLink: "Heading titles can't contain links, web addresses or images in this version.",
  titleOther: "Heading titles can contain only text, emphasis and code.",
  titleUnreadable: "This heading title could not be read.",
  titleEmpty: "This heading has no readable title.",
  selfDependency: "A section cannot come after itself.",
  containerOrdersNothing: "This heading has no instructions, so it has nothing to order with “after”.",
  cycle: "These sections wait for each other in a circle, so none can start.",
  noTasks: "No section has instructions under its heading, so there is nothing to draft.",
  tooManySections: (count: number) => `A template can have at most 64 headings; this one has ${count}.`,
  unsupportedVersion: (version: number) => `This is template version ${version}; this version of Korvel reads version 1.`,
  skippedLevel: (previous: number, level: number) => `This heading jumps from level ${previous} to level ${level}; use level ${previous + 1}.`,
  duplicateId: (id: string) => `The section id “${id}” is used more than once.`,
  unknownDependency: (id: string) => `No section has the id “${id}”.`,
  containerWaitedFor: (id: string) => `“${id}” has no instructions, so there is nothing to wait for.`,
} as const;

const M = TEMPLATE_MESSAGES;

interface Block {
  token: Token;
  start: number;
  end: number;
}

interface HeadingEntry {
  token: Tokens.Heading;
  start: number;
  body: Block[];
  metadata?: { value: SectionMetadata; start: number };
}

interface Definition {
  raw: string;
  region: number; // -1 for the preamble, else the heading's index
}

/** Line and column (both from 1) of offsets, through a table of line starts. */
class Positions {
  private readonly starts: number[] = [0];
  constructor(text: string) {
    for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) this.starts.push(i + 1);
  }

  at(offset: number): { line: number; column: number } {
    let low = 0;
    let high = this.starts.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (this.starts[mid]! <= offset) low = mid;
      else high = mid - 1;
    }
    return { line: low + 1, column: offset - this.starts[low]! + 1 };
  }
}

class Diagnostics {
  readonly list: TemplateDiagnostic[] = [];
  constructor(private readonly positions: Positions | null) {}

  error(code: TemplateDiagnosticCode, message: string, offset?: number, sectionId?: string): void {
    this.add("error", code, message, offset, sectionId);
  }

  add(severity: TemplateDiagnostic["severity"], code: TemplateDiagnosticCode, message: string, offset?: number, sectionId?: string): void {
    const diagnostic: TemplateDiagnostic = { severity, code, message };
    if (offset !== undefined && this.positions) Object.assign(diagnostic, this.positions.at(offset));
    if (sectionId !== undefined) diagnostic.sectionId = sectionId;
    this.list.push(diagnostic);
  }

  /** By line, then column; those without a line last; ties in the order found. */
  sorted(): TemplateDiagnostic[] {
    const key = (d: TemplateDiagnostic) => (d.line === undefined ? Infinity : d.line);
    return this.list
      .map((diagnostic, index) => ({ diagnostic, index }))
      .sort((a, b) => key(a.diagnostic) - key(b.diagnostic) || (a.diagnostic.column ?? 0) - (b.diagnostic.column ?? 0) || a.index - b.index)
      .map(({ diagnostic }) => diagnostic);
  }

  get failed(): boolean {
    return this.list.some((diagnostic) => diagnostic.severity === "error");
  }
}

const notOk = (diagnostics: Diagnostics): TemplateParseResult => ({ ok: false, diagnostics: diagnostics.sorted() });

function exceedsSourceBytes(text: string): boolean {
  try {
    checkTextSize(text, TEMPLATE_SOURCE_BYTES);
    return false;
  } catch {
    return true;
  }
}

// Counts container markers and indentation before each line's content, so that a
// text nesting deeper than any template needs never reaches the block splitter.
function overNestedLine(text: string): number | undefined {
  let lineStart = 0;
  while (lineStart <= text.length) {
    const newline = text.indexOf("\n", lineStart);
    const lineEnd = newline < 0 ? text.length : newline;
    let i = lineStart;
    let depth = 0;
    let columns = 0;
    const markerEnds = (at: number) => at === text.length || text[at] === " " || text[at] === "\t";
    while (i < lineEnd) {
      const c = text[i]!;
      if (c === " ") {
        columns += 1;
        i += 1;
      } else if (c === "\t") {
        columns += 4 - (columns % 4);
        i += 1;
      } else if (c === ">") {
        depth += 1;
        columns += 1;
        i += 1;
      } else if ((c === "*" || c === "+" || c === "-") && markerEnds(i + 1)) {
        depth += 1;
        columns += 1;
        i += 1;
      } else {
        const ordered = /^[0-9]{1,9}[.)]/.exec(text.slice(i, Math.min(lineEnd, i + 10)));
        if (!ordered || !markerEnds(i + ordered[0].length)) break;
        depth += 1;
        columns += ordered[0].length;
        i += ordered[0].length;
      }
    }
    if (i < lineEnd && (depth > MAX_CONTAINER_DEPTH || columns > MAX_INDENT_COLUMNS)) return lineStart;
    if (newline < 0) break;
    lineStart = newline + 1;
  }
  return undefined;
}

/** Code spans replaced by spaces of the same length, so offsets stay valid. */
export function blankCodeSpans(text: string): string {
  if (!text.includes("`")) return text;
  const runs: { start: number; length: number }[] = [];
  for (const match of text.matchAll(/`+/g)) runs.push({ start: match.index, length: match[0].length });
  const unpaired = new Set<number>();
  let result = text;
  for (let i = 0; i < runs.length; i++) {
    const run = runs[i]!;
    if (unpaired.has(run.length)) continue;
    const partner = runs.findIndex((other, j) => j > i && other.length === run.length);
    if (partner < 0) {
      unpaired.add(run.length);
      continue;
    }
    const end = runs[partner]!.start + run.length;
    result = result.slice(0, run.start) + " ".repeat(end - run.start) + result.slice(end);
    i = partner;
  }
  return result;
}

function isCommentBlock(token: Token): boolean {
  return token.type === "html" && token.raw.trimStart().startsWith("<!--");
}

function isUnterminatedFence(token: Token): boolean {
  if (token.type !== "code" || (token as Tokens.Code).codeBlockStyle === "indented") return false;
  const lines = token.raw.replace(/\n+$/, "").split("\n");
  const open = /^ {0,3}(`{3,}|~{3,})/.exec(lines[0]!);
  if (!open) return false;
  if (lines.length === 1) return true;
  const fence = open[1]!;
  const close = /^ {0,3}(`+|~+)[ \t]*$/.exec(lines[lines.length - 1]!);
  return !close || close[1]![0] !== fence[0] || close[1]!.length < fence.length;
}

function innerBlocks(token: Token): Token[] {
  if (token.type === "blockquote") return (token as Tokens.Blockquote).tokens;
  if (token.type === "list") return (token as Tokens.List).items.flatMap((item) => item.tokens);
  return [];
}

const isContainer = (token: Token) => token.type === "blockquote" || token.type === "list";

const DIRECTIVE_OPENING = /(?<!\\)<!--\s*korvel-/i;
const TYPED_DIRECTIVE = /(?:&lt;|&#0*60;|&#x0*3c;|\\<)!--\s*korvel-/i;

interface Problem {
  code: TemplateDiagnosticCode;
  message: string;
}

function blockProblems(token: Token, found: Problem[]): void {
  if (isContainer(token)) {
    for (const inner of innerBlocks(token)) blockProblems(inner, found);
  } else if (token.type === "code") {
    if (isUnterminatedFence(token)) found.push({ code: "unterminated-fence", message: M.fenceInBlockNeverClosed });
  } else if (token.type === "html") {
    if (isCommentBlock(token) && !token.raw.includes("-->")) {
      found.push({ code: "unterminated-comment", message: M.commentInBlockNeverClosed });
    } else if (DIRECTIVE_OPENING.test(token.raw)) {
      found.push({ code: "directive-position", message: M.directiveElsewhere });
    }
  } else if (DIRECTIVE_OPENING.test(blankCodeSpans(token.raw))) {
    found.push({ code: "directive-position", message: M.directiveElsewhere });
  }
}

/** Where a typed (escaped) directive begins in the block, if one does. */
function typedDirectiveOffset(token: Token): number | undefined {
  if (token.type === "code") return undefined;
  if (isContainer(token)) return innerBlocks(token).some((inner) => typedDirectiveOffset(inner) !== undefined) ? 0 : undefined;
  if (!token.raw.includes("!--")) return undefined;
  return TYPED_DIRECTIVE.exec(blankCodeSpans(token.raw))?.index;
}

const foldLines = (text: string) => text.replace(/[ \t]*\n[ \t]*/g, " ").trim();

interface TitleReading {
  title: string;
  titleText: string;
  problem?: Problem;
}

const titleProblem = (message: string): Problem => ({ code: "unsupported-title", message });

function collectTitleText(tokens: readonly Token[], out: string[]): Problem | undefined {
  for (const token of tokens) {
    switch (token.type) {
      case "text":
        out.push(decodeCharacterReferences((token as Tokens.Text).text));
        break;
      case "escape":
      case "codespan":
        out.push((token as Tokens.Escape | Tokens.Codespan).text);
        break;
      case "em":
      case "strong":
      case "del": {
        const problem = collectTitleText((token as Tokens.Em).tokens, out);
        if (problem) return problem;
        break;
      }
      case "html":
        return /^<!--\s*korvel-/i.test((token as Tokens.HTML).text)
          ? { code: "directive-position", message: M.metadataInHeading }
          : titleProblem(M.titleHtml);
      case "link":
      case "image":
        return titleProblem(M.titleLink);
      default:
        return titleProblem(M.titleOther);
    }
  }
  return undefined;
}

function readTitle(heading: Tokens.Heading): TitleReading {
  const title = foldLines(heading.text);
  if (title === "") return { title, titleText: "", problem: titleProblem(M.noTitle) };
  let problem: Problem | undefined = / {2,}\n|\\\n/.test(heading.text) ? titleProblem(M.titleLineBreak) : undefined;
  if (title.length > MAX_TITLE_CHARS) return { title, titleText: title, problem: problem ?? titleProblem(M.titleTooLong) };
  const collected: string[] = [];
  try {
    const inline = collectTitleText(heading.tokens, collected);
    problem ??= inline;
  } catch {
    problem ??= titleProblem(M.titleUnreadable);
  }
  const titleText = collected.join("").replace(/\s+/g, " ").trim();
  if (titleText === "") problem ??= titleProblem(M.titleEmpty);
  return { title, titleText, problem };
}

const normaliseLabel = (label: string) => label.trim().replace(/\s+/g, " ").toLowerCase();

function collectDefinitions(blocks: readonly Token[], region: number, into: Map<string, Definition>): void {
  for (const token of blocks) {
    if (token.type === "def") {
      const label = normaliseLabel((token as Tokens.Def).tag);
      if (!into.has(label)) into.set(label, { raw: token.raw.trim(), region });
    } else if (isContainer(token)) {
      collectDefinitions(innerBlocks(token), region, into);
    }
  }
}

const BRACKETED_LABEL = /\[((?:\\[\s\S]|[^\\[\]])+)\]/g;

function instructionsOf(body: readonly Block[], region: number, text: string, definitions: Map<string, Definition>): string {
  if (body.every((block) => block.token.type === "def")) return "";
  const own = text.slice(body[0]!.start, body[body.length - 1]!.end).trimEnd();
  const added: string[] = [];
  const addedLabels = new Set<string>();
  for (const block of body) {
    if (block.token.type === "code") continue;
    for (const match of block.token.raw.matchAll(BRACKETED_LABEL)) {
      if (match[1]!.length > 999) continue;
      const label = normaliseLabel(match[1]!);
      const definition = definitions.get(label);
      if (!definition || definition.region === region || addedLabels.has(label)) continue;
      addedLabels.add(label);
      added.push(definition.raw);
    }
  }
  return added.length > 0 ? `${own}\n\n${added.join("\n")}` : own;
}

/**
 * The text's blocks as the lexer reads them, with the inline tokens of its
 * headings: a title is the only inline text the template reads. Another
 * block's inline text is read only where it may change what the lexer
 * carries from one text to the next and into a title: a tag (whether later
 * text is in a link or a raw block), or a link while that says in a link (it
 * ends it). `text` has LF line ends.
 */
export function lexTokens(text: string): Token[] {
  const lexer = new Lexer({ gfm: true });
  const tokens = lexer.blockTokens(text, lexer.tokens);
  const titles = new Set<Token[]>();
  for (const token of tokens) if (token.type === "heading") titles.add((token as Tokens.Heading).tokens);
  for (const { src, tokens: into } of lexer.inlineQueue) {
    if (titles.has(into) || lexer.state.inLink || src.includes("<")) lexer.inlineTokens(src, into);
  }
  lexer.inlineQueue = [];
  return tokens;
}

function lexBlocks(text: string): Block[] | undefined {
  let tokens: Token[];
  try {
    tokens = lexTokens(text);
  } catch {
    return undefined;
  }
  const blocks: Block[] = [];
  let cursor = 0;
  for (const token of tokens) {
    const found = text.indexOf(token.raw, cursor);
    const start = found < 0 ? cursor : found;
    cursor = start + token.raw.length;
    if (token.type !== "space") blocks.push({ token, start, end: cursor });
  }
  return blocks;
}

/** Reads a template text into its contract, with every diagnostic. Never throws. */
export function parseTemplate(source: string): TemplateParseResult {
  if (exceedsSourceBytes(source)) {
    const diagnostics = new Diagnostics(null);
    diagnostics.error("too-large", M.tooLarge);
    return notOk(diagnostics);
  }
  const text = normaliseMarkdownInput(source);
  const diagnostics = new Diagnostics(new Positions(text));
  const deepLine = overNestedLine(text);
  if (deepLine !== undefined) {
    diagnostics.error("too-large", M.tooDeep, deepLine);
    return notOk(diagnostics);
  }
  const blocks = lexBlocks(text);
  if (!blocks) {
    diagnostics.error("too-large", M.unreadable);
    return notOk(diagnostics);
  }

  const preamble: Block[] = [];
  const headings: HeadingEntry[] = [];
  let body = preamble;
  let directlyAfterHeading = true;
  let blockSeen = false;
  let markerSeen = false;
  let markerLike = false;
  const currentSectionId = () => (headings.length > 0 ? `s${headings.length}` : undefined);

  for (const block of blocks) {
    const { token, start } = block;
    if (token.type === "heading") {
      const heading: HeadingEntry = { token: token as Tokens.Heading, start, body: [] };
      headings.push(heading);
      body = heading.body;
      directlyAfterHeading = true;
      blockSeen = true;
      continue;
    }
    if (isCommentBlock(token)) {
      const raw = token.raw;
      const standAlone = commentBody(raw);
      if (!raw.includes("-->")) {
        diagnostics.error("unterminated-comment", M.commentNeverClosed, start);
      } else if (standAlone === undefined) {
        const opening = raw.indexOf("<!--") + 4;
        const firstBody = raw.slice(opening, raw.indexOf("-->", opening));
        if (/^\s*korvel-/i.test(firstBody)) {
          diagnostics.error("malformed-directive", M.notAlone, start);
          if (isMarkerLike(raw.slice(opening))) markerLike = true;
        } else {
          body.push(block);
        }
      } else {
        const directive = classifyDirective(standAlone);
        if (directive.kind === "error") {
          diagnostics.error(directive.code, directive.message, start);
          if (isMarkerLike(standAlone)) markerLike = true;
        } else if (directive.kind === "plain") {
          body.push(block);
        } else if (directive.kind === "marker") {
          markerLike = true;
          if (markerSeen) diagnostics.error("duplicate-marker", M.duplicateMarker, start);
          else {
            markerSeen = true;
            if (blockSeen) diagnostics.error("marker-position", M.markerPosition, start);
            if (directive.version !== TEMPLATE_SYNTAX_VERSION) diagnostics.error("unsupported-version", M.unsupportedVersion(directive.version), start);
          }
        } else if (directlyAfterHeading && headings.length > 0) {
          headings[headings.length - 1]!.metadata = { value: directive.metadata, start };
        } else {
          diagnostics.error("directive-position", M.metadataNotAfterHeading, start);
        }
      }
    } else if (token.type === "code") {
      if (isUnterminatedFence(token)) diagnostics.error("unterminated-fence", M.fenceNeverClosed, start);
      body.push(block);
    } else {
      const problems: Problem[] = [];
      blockProblems(token, problems);
      for (const problem of problems) diagnostics.error(problem.code, problem.message, start);
      const typed = typedDirectiveOffset(token);
      if (typed !== undefined) diagnostics.add("warning", "directive-as-text", M.directiveAsText, start + typed, currentSectionId());
      body.push(block);
    }
    directlyAfterHeading = false;
    blockSeen = true;
  }

  if (!markerSeen && !markerLike) diagnostics.error("missing-marker", M.missingMarker, 0);
  if (headings.length > MAX_SECTIONS) {
    diagnostics.error("too-many-sections", M.tooManySections(headings.length));
    return notOk(diagnostics);
  }

  const definitions = new Map<string, Definition>();
  collectDefinitions(preamble.map((block) => block.token), -1, definitions);
  headings.forEach((heading, index) => collectDefinitions(heading.body.map((block) => block.token), index, definitions));

  const sections = buildSections(headings, text, definitions, diagnostics);
  if (!headings.some((heading) => heading.token.depth === 1)) {
    diagnostics.error("no-h1", M.noH1, headings[0]?.start ?? 0);
  }
  resolveDependencies(headings, sections, diagnostics);
  if (sections.length > 0 && !sections.some((section) => section.task)) diagnostics.error("no-tasks", M.noTasks);

  if (diagnostics.failed) return notOk(diagnostics);
  const contract: TemplateContract = {
    syntaxVersion: TEMPLATE_SYNTAX_VERSION,
    preamble: preamble.length > 0 ? instructionsOf(preamble, -1, text, definitions) : "",
    sections,
  };
  return { ok: true, contract, diagnostics: diagnostics.sorted() };
}

function buildSections(headings: readonly HeadingEntry[], text: string, definitions: Map<string, Definition>, diagnostics: Diagnostics): TemplateSection[] {
  const sections: TemplateSection[] = [];
  const parents: { id: string; level: number }[] = [];
  let titleSeen = false;
  let previousLevel = 0;
  headings.forEach((heading, index) => {
    const id = `s${index + 1}`;
    const level = heading.token.depth;
    if (!titleSeen) {
      if (level === 1) titleSeen = true;
      else diagnostics.error("heading-before-h1", M.headingBeforeH1, heading.start, id);
    } else if (level === 1) {
      diagnostics.error("multiple-h1", M.multipleH1, heading.start, id);
    } else if (level > previousLevel + 1) {
      diagnostics.error("skipped-level", M.skippedLevel(previousLevel, level), heading.start, id);
    }
    previousLevel = level;

    while (parents.length > 0 && parents[parents.length - 1]!.level >= level) parents.pop();
    const parentId = parents[parents.length - 1]?.id ?? null;
    parents.push({ id, level });

    const { title, titleText, problem } = readTitle(heading.token);
    if (problem) diagnostics.error(problem.code, problem.message, heading.start, id);
    const instructions = heading.body.length > 0 ? instructionsOf(heading.body, index, text, definitions) : "";
    sections.push({ id, parentId, level, title, titleText, instructions, after: [], task: instructions !== "" });
  });
  return sections;
}

function resolveDependencies(headings: readonly HeadingEntry[], sections: TemplateSection[], diagnostics: Diagnostics): void {
  const holders = new Map<string, number>();
  headings.forEach((heading, index) => {
    const authorId = heading.metadata?.value.id;
    if (authorId === undefined) return;
    if (holders.has(authorId)) {
      diagnostics.error("duplicate-section-id", M.duplicateId(authorId), heading.metadata!.start, sections[index]!.id);
      return;
    }
    holders.set(authorId, index);
  });
  for (const [authorId, index] of holders) {
    const section = sections[index]!;
    sections[index] = { id: section.id, authorId, ...withoutId(section) };
  }

  const waits: number[][] = headings.map(() => []);
  headings.forEach((heading, index) => {
    const after = heading.metadata?.value.after ?? [];
    if (after.length === 0) return;
    const at = heading.metadata!.start;
    const id = sections[index]!.id;
    if (!sections[index]!.task) diagnostics.error("container-dependency", M.containerOrdersNothing, at, id);
    const waited = new Set<number>();
    for (const listed of after) {
      const target = holders.get(listed);
      if (target === undefined) diagnostics.error("unknown-dependency", M.unknownDependency(listed), at, id);
      else if (target === index) diagnostics.error("self-dependency", M.selfDependency, at, id);
      else if (!sections[target]!.task) diagnostics.error("container-dependency", M.containerWaitedFor(listed), at, id);
      else waited.add(target);
    }
    waits[index] = [...waited].sort((a, b) => a - b);
    sections[index]!.after = waits[index]!.map((target) => sections[target]!.id);
  });

  // Depth-first in document order; an edge back to a section still being visited closes a cycle.
  const state: ("new" | "visiting" | "done")[] = headings.map(() => "new");
  const visit = (index: number) => {
    state[index] = "visiting";
    for (const target of waits[index]!) {
      if (state[target] === "visiting") diagnostics.error("dependency-cycle", M.cycle, headings[index]!.metadata!.start, sections[index]!.id);
      else if (state[target] === "new") visit(target);
    }
    state[index] = "done";
  };
  headings.forEach((_, index) => {
    if (state[index] === "new") visit(index);
  });
}

function withoutId(section: TemplateSection): Omit<TemplateSection, "id" | "authorId"> {
  const { id: _id, authorId: _authorId, ...rest } = section;
  return rest;
}
