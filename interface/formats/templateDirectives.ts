// The directives of a template text: HTML comments of a reserved form that carry
// the template marker and per-section metadata. The editor's template Markdown
// reading and writing rely on these to tell a directive from a plain comment.

export const TEMPLATE_SYNTAX_VERSION = 1;
export const MAX_SECTIONS = 64;
export const MAX_SECTION_ID_CHARS = 64;
const MAX_METADATA_CHARS = 4_096;

export const SECTION_ID = /^[A-Za-z0-9_-]{1,64}$/;

export type DirectiveErrorCode = "comment-terminator" | "malformed-directive" | "unknown-directive" | "bad-section-id";

export interface SectionMetadata {
  id?: string;
  after?: string[];
}

export type Directive =
  | { kind: "plain" }
  | { kind: "marker"; version: number }
  | { kind: "section"; metadata: SectionMetadata }
  | { kind: "error"; code: DirectiveErrorCode; message: string };

export const COMMENT_TERMINATOR_INSIDE = "A comment cannot contain “-->”: it would end the comment early.";
export const COMMENT_TERMINATOR_START = "A comment cannot start with “>” or “->”: some readers end it there.";
export const MARKER_MALFORMED = "The template marker must be “korvel-template: 1”.";
export const DIRECTIVE_INEXACT = "Write the directive exactly as “korvel-template: 1” or “korvel-section: {…}”.";
export const DIRECTIVE_UNKNOWN = "Comments starting with “korvel-” are reserved, and this one is not a directive this version knows.";
export const METADATA_TOO_LONG = "Section metadata is too long.";
export const METADATA_NOT_OBJECT = 'Section metadata must be a JSON object, like {"id":"summary"}.';
export const AFTER_NOT_LIST = "“after” must be a list of section ids.";
export const AFTER_TOO_LONG = "“after” lists too many sections.";
export const BAD_SECTION_ID = "Section ids are 1–64 letters, digits, “-” or “_”.";

export const metadataMemberUnsupported = (member: string) =>
  `Section metadata only takes “id” and “after”; “${member}” is not supported.`;

/** The body of the template marker comment, one space on each side. */
export const templateMarkerText = ` korvel-template: ${TEMPLATE_SYNTAX_VERSION} `;

/** The body of a section metadata comment: compact JSON, "id" before "after". */
export function sectionDirectiveText(metadata: SectionMetadata): string {
  const json: SectionMetadata = {};
  if (metadata.id !== undefined) json.id = metadata.id;
  if (metadata.after !== undefined) json.after = metadata.after;
  return ` korvel-section: ${JSON.stringify(json)} `;
}

/** Why a body cannot stand inside a comment, or undefined when it can. */
export function commentProblem(body: string): string | undefined {
  if (body.includes("-->") || body.includes("--!>")) return COMMENT_TERMINATOR_INSIDE;
  if (body.startsWith(">") || body.startsWith("->")) return COMMENT_TERMINATOR_START;
  return undefined;
}

export function writeDirectiveComment(body: string): string {
  const problem = commentProblem(body);
  if (problem) throw new Error(`Cannot write template directive: ${problem}`);
  return `<!--${body}-->`;
}

/** The body of a block that is one comment and nothing else, or undefined. */
export function commentBody(blockText: string): string | undefined {
  const text = blockText.trim();
  if (text.length < 7 || !text.startsWith("<!--")) return undefined;
  const close = text.indexOf("-->", 4);
  return close === text.length - 3 ? text.slice(4, close) : undefined;
}

/** Whether a comment body, past leading white space, starts a marker in any letter case. */
export function isMarkerLike(body: string): boolean {
  return /^\s*korvel-template/i.test(body);
}

const error = (code: DirectiveErrorCode, message: string): Directive => ({ kind: "error", code, message });

export function classifyDirective(body: string): Directive {
  const problem = commentProblem(body);
  if (problem) return error("comment-terminator", problem);
  const text = body.trim();
  if (!/^korvel-/i.test(text)) return { kind: "plain" };
  if (text.startsWith("korvel-template:")) {
    const version = text.slice("korvel-template:".length).trim();
    return /^[0-9]{1,6}$/.test(version) ? { kind: "marker", version: Number(version) } : error("malformed-directive", MARKER_MALFORMED);
  }
  if (text.startsWith("korvel-section:")) return readSectionMetadata(text.slice("korvel-section:".length).trim());
  if (/^korvel-(?:template|section)\b/i.test(text)) return error("malformed-directive", DIRECTIVE_INEXACT);
  return error("unknown-directive", DIRECTIVE_UNKNOWN);
}

function readSectionMetadata(json: string): Directive {
  if (json.length > MAX_METADATA_CHARS) return error("malformed-directive", METADATA_TOO_LONG);
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return error("malformed-directive", METADATA_NOT_OBJECT);
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return error("malformed-directive", METADATA_NOT_OBJECT);
  const members = value as Record<string, unknown>;
  const unsupported = Object.keys(members).find((key) => key !== "id" && key !== "after");
  if (unsupported !== undefined) return error("malformed-directive", metadataMemberUnsupported(unsupported));
  const metadata: SectionMetadata = {};
  if (Object.hasOwn(members, "id")) {
    if (typeof members.id !== "string" || !SECTION_ID.test(members.id)) return error("bad-section-id", BAD_SECTION_ID);
    metadata.id = members.id;
  }
  if (Object.hasOwn(members, "after")) {
    const after = members.after;
    if (!Array.isArray(after)) return error("malformed-directive", AFTER_NOT_LIST);
    if (after.length > MAX_SECTIONS) return error("malformed-directive", AFTER_TOO_LONG);
    for (const id of after) {
      if (typeof id !== "string" || !SECTION_ID.test(id)) return error("bad-section-id", BAD_SECTION_ID);
    }
    metadata.after = after as string[];
  }
  return { kind: "section", metadata };
}
