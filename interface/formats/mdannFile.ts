import type { JSONContent } from "@tiptap/core";
import type { ReviewBatch, ReviewComment, ReviewEvent } from "../changes/records";
import type { AssetTable } from "../editor/assets";
import { FILE_TOO_LARGE, checkDocumentLimits, checkTextSize } from "../editor/limits";
import { isPrivacyKind, readDuplicateConsent, readManualConsent, type PrivateTerm } from "../editor/privacyMarks";
import {
  arrayOf, boolean, type Check, InvalidAt, invalid, isObject, mapOf, nullable, number, oneOf, record, string,
} from "./recordChecks";
import { readTemplateState, validateTemplateState, type TemplateRecord } from "./templateRecord";

// The `.mdann` file: one JSON object holding the document tree, its Markdown, the
// review session, the imported Office package, the images, the privacy record and
// the template record. The reader checks every record at an exact path and stops
// at the first fault; what it can repair (blanks, privacy spans) it drops quietly.

/** The `.mdann` object the session builds at each commit, keys in file order. */
export interface DocumentFileObject {
  version: 3 | 4;
  doc: JSONContent;
  markdown: string;
  comments: ReviewComment[];
  history: ReviewEvent[];
  source?: unknown;
  assets?: AssetTable;
  reviewBatches?: ReviewBatch[];
  privacy?: { manual: PrivateTerm[]; notPrivate?: unknown[] };
  template?: TemplateRecord;
  blanks?: unknown[];
}

export type DocumentFile = DocumentFileObject;

export const MDANN_VERSION = 3;
const SUPPORTED_VERSIONS = new Set<unknown>([1, 2, 3, 4]);

export const NOT_JSON = "Not a valid .mdann file: contents are not JSON";
export const NOT_OBJECT = "Not a valid .mdann file: expected a JSON object";
export const MISSING_DOC = "Not a valid .mdann file: missing doc";
export const VERSION_4_NEEDS_TEMPLATE =
  "Not a valid .mdann file: a version 4 file needs its template record. The current document has not been replaced.";
export const TEMPLATE_NEEDS_VERSION_4 =
  "Not a valid .mdann file: a template record needs version 4. The current document has not been replaced.";
export const invalidAtMessage = (path: string) => `Not a valid .mdann file: invalid ${path}. The current document has not been replaced.`;

function versionText(version: unknown): string {
  if (version === undefined) return "undefined";
  if (typeof version === "string") return version;
  if (typeof version === "number") return String(version);
  return JSON.stringify(version);
}

export const unsupportedVersionMessage = (version: unknown) =>
  `Unsupported .mdann version: ${versionText(version)} (expected ${MDANN_VERSION})`;

// Records of the file. Inside the review records members the format does not
// list are kept; the checks only test.

const markObject = record({ type: string }, { attrs: (value, path) => (isObject(value) ? value : invalid(path)) });

const wholeWords = (value: unknown) => Number.isInteger(value) && (value as number) >= 1 && (value as number) <= 100_000;

function choicesValid(value: unknown): boolean {
  if (!isObject(value) || value.v !== 1) return false;
  if (Object.hasOwn(value, "length")) {
    const length = value.length;
    if (!isObject(length) || !wholeWords(length.targetWords) || !wholeWords(length.sourceWords)) return false;
    const target = length.targetWords as number;
    const source = length.sourceWords as number;
    if (length.direction === "shorter" ? target >= source : length.direction === "longer" ? target <= source : true) return false;
  }
  if (Object.hasOwn(value, "tone")) {
    const tone = value.tone;
    if (!isObject(tone) || (tone.warmth !== "warm" && tone.warmth !== "cool")) return false;
    if (tone.formality !== "formal" && tone.formality !== "casual") return false;
  }
  if (Object.hasOwn(value, "scope")) {
    const scope = value.scope;
    if (!isObject(scope) || !["selection", "sentence", "paragraph"].includes(scope.kind as string)) return false;
    if (typeof scope.label !== "string" || !/^[a-z0-9 ]{1,40}$/.test(scope.label)) return false;
  }
  return true;
}

const choices: Check = (value, path) => (choicesValid(value) ? value : invalid(path));

const messageBlank = record({
  id: string, n: number, standIn: string, kind: oneOf("date", "person", "number", "place", "other"), question: string, mentions: arrayOf(string),
});
const toolResultItem = record(
  { cite: number, title: string, url: string },
  {
    id: string, text: string, site: string, author: string, publishedDate: string, published_at: string, summary: string,
    highlights: arrayOf(string), score: number,
  },
);
const toolTurn = record(
  { id: string, name: oneOf("web_search", "web_fetch", "read_document", "find_in_document", "read_template_section"), arguments: string, result: string },
  { query: string, url: string, title: string, error: string, matches: number, suspicious: boolean, results: arrayOf(toolResultItem) },
);
const commentMessage = record(
  { role: oneOf("user", "agent"), text: string, ts: number },
  {
    blanks: arrayOf(messageBlank), kind: oneOf("proposal", "tools"), rendered: string, toolTurns: arrayOf(toolTurn), proposalId: string,
    generation: record({ id: string }, { receipt: string, receiptExpiresAt: string }),
  },
);
const reviewComment = record(
  {
    id: string, mode: oneOf("edit", "thread"),
    status: oneOf("pending", "working", "proposed", "accepted", "rejected", "error", "stale", "cancelled"), messages: arrayOf(commentMessage),
  },
  {
    spanTextAsSent: string, errorMessage: string, notice: string, instruction: string, batchId: string, proposedText: string,
    liveProposalId: string, archivedAt: number, choices,
  },
);
const reviewEvent = record(
  { type: oneOf("posted", "agent_replied", "proposed", "accepted", "rejected"), commentId: string, ts: number },
  { before: string, after: string },
);
const reviewBatch = record(
  {
    id: string, status: oneOf("planning", "running", "done", "error", "cancelled", "interrupted"), siteIds: arrayOf(string),
    skipped: arrayOf(record({ reason: oneOf("not-found", "ambiguous", "overlap", "oversized", "reviewed"), quote: string })), startedAt: number,
  },
  { feedback: string, errorMessage: string, note: string, dismissedAt: number, completedAt: number, parentId: string },
);

const paragraphProps = record({}, {
  alignment: oneOf("left", "center", "right", "justify"), shading: string,
  indentLeft: number, indentRight: number, indentFirstLine: number, indentHanging: number, spacingBefore: number, spacingAfter: number,
  lineSpacing: number, outlineLvl: number, numId: number, ilvl: number, keepNext: boolean, keepLines: boolean, pageBreakBefore: boolean,
});
const runProps = record({}, {
  underline: string, underlineColor: string, font: string, color: string, highlight: string, shading: string, styleId: string,
  size: number, vertAlign: oneOf("superscript", "subscript", "baseline"),
  bold: boolean, italic: boolean, strike: boolean, smallCaps: boolean, caps: boolean,
});
const wordStyle = record(
  { id: string, name: string, type: oneOf("paragraph", "character", "table", "numbering") },
  { basedOn: string, headingLevel: number, para: paragraphProps, run: runProps },
);
const officeSource = record(
  { kind: oneOf("docx", "pptx"), package: string },
  {
    originalName: string, importedAt: number, importerVersion: number, sectPr: string, styles: mapOf(wordStyle),
    defaults: record({ para: paragraphProps, run: runProps }), slides: arrayOf(record({ path: string }, { notesPath: string })),
  },
);
const imageAsset = record({ data: string }, { mime: string, originalPart: string, width: number, height: number, alt: string });
const consent = record({ version: number, basis: string });
const privacyRecord = record(
  { manual: arrayOf(record({ value: string }, { kind: string })) },
  {
    notPrivate: arrayOf(record(
      { id: string, from: number, to: number, text: string },
      { manualConsent: consent, duplicateConsent: record({ version: number, basis: string, values: arrayOf(string) }) },
    )),
  },
);
const usablePrivacy = (value: unknown): value is Rec => isObject(value) && Array.isArray(value.manual);
const blankSlot: Check = (value, path) => {
  const slot = record({ path: string }, { index: arrayOf(number), following: number })(value, path);
  const raw = value as Record<string, unknown>;
  for (const member of ["prev", "next"]) {
    if (!Object.hasOwn(raw, member)) invalid(`${path}.${member}`);
    slot[member] = nullable(string)(raw[member], `${path}.${member}`);
  }
  return slot;
};
const blankAnchor = record(
  { commentId: string, id: string, label: string, pos: number },
  { proposalId: string, value: string, before: string, after: string, refused: boolean, marks: arrayOf(markObject), slot: blankSlot },
);

const optionalKeys: [string, Check][] = [
  ["markdown", string],
  ["comments", arrayOf(reviewComment)],
  ["history", arrayOf(reviewEvent)],
  ["source", officeSource],
  ["assets", mapOf(imageAsset)],
  ["reviewBatches", arrayOf(reviewBatch)],
  // A privacy record without its list of terms (a later version's, say) is ignored whole: it holds no terms to lose.
  ["privacy", (value, path) => (usablePrivacy(value) ? privacyRecord(value, path) : undefined)],
  ["template", (value, path) => validateTemplateState(value, path)],
  ["blanks", arrayOf(blankAnchor)],
];

/** Checks one node and everything under it, dropping underline marks on the way. */
function checkNode(node: unknown, path: string): void {
  if (!isObject(node)) return invalid(path);
  if (typeof node.type !== "string") return invalid(`${path}.type`);
  if (Object.hasOwn(node, "text") && typeof node.text !== "string") return invalid(`${path}.text`);
  if (Object.hasOwn(node, "attrs") && !isObject(node.attrs)) return invalid(`${path}.attrs`);
  if (Object.hasOwn(node, "content")) {
    const content = node.content;
    if (!Array.isArray(content)) return invalid(`${path}.content`);
    for (let i = 0; i < content.length; i++) checkNode(content[i], `${path}.content[${i}]`);
  }
  if (Object.hasOwn(node, "marks")) {
    const marks = node.marks;
    if (!Array.isArray(marks)) return invalid(`${path}.marks`);
    for (let i = 0; i < marks.length; i++) markObject(marks[i], `${path}.marks[${i}]`);
    // The schema has no underline; files from older versions may still carry it.
    if (marks.some((mark: { type: string }) => mark.type === "underline")) {
      const rest = marks.filter((mark: { type: string }) => mark.type !== "underline");
      if (rest.length > 0) node.marks = rest;
      else delete node.marks;
    }
  }
}

function idsUniqueAndFilled(entries: unknown): boolean {
  if (!Array.isArray(entries)) return true;
  const seen = new Set<string>();
  for (const entry of entries as { id: string }[]) {
    if (entry.id === "" || seen.has(entry.id)) return false;
    seen.add(entry.id);
  }
  return true;
}

/** The structural check of a parsed file; throws `InvalidAt` at the first fault. */
function checkStructure(file: Record<string, unknown>): void {
  checkDocumentLimits(file as { doc?: unknown });
  checkNode(file.doc, "file.doc");
  for (const [key, check] of optionalKeys) {
    if (Object.hasOwn(file, key)) check(file[key], `file.${key}`);
  }
  if ((file.doc as { type: string }).type !== "doc") invalid("file.doc.type (expected doc)");
  if (!idsUniqueAndFilled(file.reviewBatches)) invalid("reviewBatches (empty or duplicate id)");
  if (!idsUniqueAndFilled(file.comments)) invalid("comments (empty or duplicate id)");
}

export function validateDocumentFile(file: Record<string, unknown>): void {
  try {
    checkStructure(file);
  } catch (error) {
    if (error instanceof InvalidAt) throw new Error(invalidAtMessage(error.path));
    throw error;
  }
}

// Normalisation of what passed the checks.

type Rec = Record<string, unknown>;

function normalisedSource(source: Rec): Rec {
  const checked = officeSource(source, "file.source");
  const common = { importedAt: checked.importedAt ?? 0, importerVersion: checked.importerVersion ?? 0 };
  if (checked.kind === "docx") {
    const word: Rec = {
      kind: "docx",
      originalName: checked.originalName ?? "document.docx",
      package: checked.package,
      styles: checked.styles ?? {},
      defaults: checked.defaults ?? { para: {}, run: {} },
    };
    if (typeof checked.sectPr === "string") word.sectPr = checked.sectPr;
    return { ...word, ...common };
  }
  const slides: Rec = { kind: "pptx", originalName: checked.originalName ?? "presentation.pptx", package: checked.package };
  if (checked.slides !== undefined) slides.slides = checked.slides;
  return { ...slides, ...common };
}

function normalisedAssets(assets: Rec): Rec | undefined {
  const result: Rec = {};
  for (const [id, entry] of Object.entries(assets)) {
    if (!isObject(entry) || typeof entry.data !== "string") continue;
    const asset: Rec = { mime: typeof entry.mime === "string" ? entry.mime : "application/octet-stream", data: entry.data };
    if (typeof entry.originalPart === "string") asset.originalPart = entry.originalPart;
    if (typeof entry.width === "number") asset.width = entry.width;
    if (typeof entry.height === "number") asset.height = entry.height;
    if (typeof entry.alt === "string") asset.alt = entry.alt;
    result[id] = asset;
  }
  return Object.keys(result).length > 0 ? result : undefined;
}

const isBlank = (text: string) => text.trim() === "";
const MAX_NOT_PRIVATE = 100;
const MAX_BLANKS = 400;

function normalisedPrivacy(privacy: Rec): DocumentFile["privacy"] {
  const manual: PrivateTerm[] = [];
  const values = new Set<string>();
  for (const term of privacy.manual as PrivateTerm[]) {
    if (isBlank(term.value) || values.has(term.value)) continue;
    values.add(term.value);
    manual.push(isPrivacyKind(term.kind) && term.kind !== "MANUAL" ? { value: term.value, kind: term.kind } : { value: term.value });
  }
  const spans: Rec[] = [];
  const ids = new Set<string>();
  for (const span of (privacy.notPrivate ?? []) as Rec[]) {
    if (spans.length === MAX_NOT_PRIVATE) break;
    const { id, from, to, text } = span as { id: string; from: number; to: number; text: string };
    if (id === "" || id.length > 64 || ids.has(id)) continue;
    if (!Number.isSafeInteger(from) || !Number.isSafeInteger(to) || from < 0) continue;
    if (isBlank(text) || text.length > 1_000 || to - from !== text.length) continue;
    ids.add(id);
    const kept: Rec = { id, from, to, text };
    const manualConsent = readManualConsent(span.manualConsent);
    if (manualConsent) kept.manualConsent = manualConsent;
    const duplicateConsent = readDuplicateConsent(span.duplicateConsent);
    if (duplicateConsent) kept.duplicateConsent = duplicateConsent;
    spans.push(kept);
  }
  if (spans.length > 0) return { manual, notPrivate: spans };
  return manual.length > 0 ? { manual } : undefined;
}

const safeCount = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 0;
const shortOrNone = (value: unknown, max: number) => value === undefined || (value as string).length <= max;

function slotUsable(slot: Rec): boolean {
  if ((slot.path as string).length > 256) return false;
  for (const end of [slot.prev, slot.next]) if (end !== null && (end as string).length > 64) return false;
  if (slot.index !== undefined && ((slot.index as unknown[]).length > 64 || !(slot.index as unknown[]).every(safeCount))) return false;
  return slot.following === undefined || safeCount(slot.following);
}

function normalisedBlanks(blanks: Rec[]): Rec[] | undefined {
  const kept: Rec[] = [];
  const ids = new Set<string>();
  for (const entry of blanks) {
    if (kept.length === MAX_BLANKS) break;
    const blank = blankAnchor(entry, "file.blanks");
    const id = blank.id as string;
    const label = blank.label as string;
    if (blank.commentId === "" || id === "" || id.length > 64 || ids.has(id)) continue;
    if (isBlank(label) || label.length > 40) continue;
    if (blank.value !== undefined && (isBlank(blank.value as string) || (blank.value as string).length > 200)) continue;
    if (!safeCount(blank.pos) || !shortOrNone(blank.before, 64) || !shortOrNone(blank.after, 64)) continue;
    if (blank.marks !== undefined && (blank.marks as unknown[]).length > 16) continue;
    if (blank.slot !== undefined && !slotUsable(blank.slot as Rec)) continue;
    ids.add(id);
    const result: Rec = { commentId: blank.commentId, id, label, pos: blank.pos };
    if (typeof blank.proposalId === "string" && blank.proposalId !== "") result.proposalId = blank.proposalId;
    for (const member of ["value", "before", "after"]) if (blank[member] !== undefined) result[member] = blank[member];
    if (blank.refused === true) result.refused = true;
    if (blank.marks !== undefined) result.marks = blank.marks;
    if (blank.slot !== undefined) result.slot = blank.slot;
    kept.push(result);
  }
  return kept.length > 0 ? kept : undefined;
}

function fileFault(error: unknown): never {
  if (error instanceof InvalidAt) throw new Error(invalidAtMessage(error.path));
  throw error;
}

/** Reads a `.mdann` text into a checked and normalised document file. Throws with the user's message. */
export function readDocumentFile(text: string): DocumentFile {
  checkTextSize(text);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(NOT_JSON);
  }
  if (typeof parsed !== "object" || parsed === null) throw new Error(NOT_OBJECT);
  const file = parsed as Rec;
  if (!SUPPORTED_VERSIONS.has(file.version)) throw new Error(unsupportedVersionMessage(file.version));
  if (typeof file.doc !== "object" || file.doc === null) throw new Error(MISSING_DOC);
  const hasTemplate = file.template !== undefined && file.template !== null;
  if (file.version === 4 && !hasTemplate) throw new Error(VERSION_4_NEEDS_TEMPLATE);
  if (file.version !== 4 && hasTemplate) throw new Error(TEMPLATE_NEEDS_VERSION_4);

  try {
    checkStructure(file);
    const result: DocumentFile = {
      version: 3,
      doc: file.doc as JSONContent,
      markdown: (file.markdown as string | undefined) ?? "",
      comments: (file.comments as DocumentFile["comments"] | undefined) ?? [],
      history: (file.history as DocumentFile["history"] | undefined) ?? [],
    };
    if (file.source !== undefined) result.source = normalisedSource(file.source as Rec);
    const assets = file.assets === undefined ? undefined : normalisedAssets(file.assets as Rec);
    if (assets) result.assets = assets as DocumentFile["assets"];
    if (file.reviewBatches !== undefined) result.reviewBatches = file.reviewBatches as DocumentFile["reviewBatches"];
    const privacy = usablePrivacy(file.privacy) ? normalisedPrivacy(file.privacy) : undefined;
    if (privacy) result.privacy = privacy;
    if (hasTemplate) result.template = readTemplateState(file.template, "file.template") as unknown as TemplateRecord;
    const blanks = file.blanks === undefined ? undefined : normalisedBlanks(file.blanks as Rec[]);
    if (blanks) result.blanks = blanks;
    result.version = result.template ? 4 : 3;
    return result;
  } catch (error) {
    return fileFault(error);
  }
}

const TOP_LEVEL_ORDER = ["doc", "markdown", "comments", "history", "source", "assets", "reviewBatches", "privacy", "template", "blanks"] as const;

/** The file text of a document file: two-space indentation and one final line feed. Throws on a limit. */
export function writeDocumentFile(file: DocumentFile): string {
  checkDocumentLimits(file);
  // The version follows the template record, so a file is never written that its reader refuses.
  const ordered: Rec = { version: file.template ? 4 : 3 };
  for (const key of TOP_LEVEL_ORDER) {
    const value = file[key];
    if (value !== undefined && value !== null) ordered[key] = value;
  }
  let text: string;
  try {
    text = `${JSON.stringify(ordered, null, 2)}\n`;
  } catch (error) {
    // Past the engine's longest string the text is far over the file limit anyway.
    if (error instanceof RangeError) throw new Error(FILE_TOO_LARGE);
    throw error;
  }
  checkTextSize(text);
  return text;
}

