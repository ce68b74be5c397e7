import type { JSONContent } from "@tiptap/core";
import { parseSectionBody } from "../agent/sectionRevisions";
import type { AnchorHint, Coverage, ReplyQuestion, SectionCorrection, ValidatedSectionReply } from "./draftLedger";

// The model answers every drafting request with one JSON object. These checks
// accept or refuse a reply with a category and the JSON path of the fault, so
// the repair turn can tell the model exactly what to fix. They never throw.

export type ReplyErrorCategory =
  | "size" | "empty" | "refusal" | "prose" | "json" | "shape" | "version" | "section" | "unknownField"
  | "missingField" | "type" | "enum" | "limit" | "evidence" | "duplicate" | "contradiction" | "leakage";

export type BodyErrorCategory = "validation" | "resource" | "leakage";

export interface ReplyError {
  category: ReplyErrorCategory;
  path: string;
}

/** A body refused by the final check; its wording differs from the protocol's. */
export interface BodyError {
  category: BodyErrorCategory;
  path: string;
  body: true;
}

export type ReplyNotice = "instructionEcho";

export interface SectionReply extends ValidatedSectionReply {
  protocolVersion: 1;
  sectionId: string;
}

export interface CorrectionsReply {
  protocolVersion: 1;
  corrections: SectionCorrection[];
}

export type ReplyResult<T> = { ok: true; result: T; notices: ReplyNotice[] } | { ok: false; error: ReplyError };

export type DraftPurpose = "section" | "coordination" | "revision";

const MAX_REPLY_BYTES = 65_536;
const MAX_BODY_CHARS = 65_536;
const MAX_QUESTIONS = 8;
const MAX_CHOICES = 6;
const KEY = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;
const CONTROL = /[\u0000-\u0008\u000B-\u001F\u007F]/;
const OPENER = String.raw`(?:I['\u2019]m sorry|I am sorry|Sorry|I apologi[sz]e|I cannot|I can['\u2019]t|I['\u2019]m unable|I am unable|I['\u2019]m not able|I am not able|As an AI)`;
const REFUSAL_OPENER = new RegExp(`^${OPENER}`, "i");
const FILTER_MENTION = /content (?:filter|policy)|safety (?:system|filter|policy)/i;
const BODY_REFUSAL = new RegExp(
  `^${OPENER}[^\\n]{0,160}?\\b(?:help|assist|comply|provide|fulfil|fulfill|write|create|generate|draft|continue|complete)`,
  "i",
);
const TEMPLATE_COMMENT = /<!--\s*korvel-/i;
const BOUNDARY_LINE = /^[ \t]*(?:BEGIN|END) [^\n]*?env[0-9a-f]{32}[ \t]*$/m;
const VERSION_FIELD = /"protocolVersion"\s*:/;
const ECHO_MIN = 60;

const WORDING: Record<ReplyErrorCategory, string> = {
  size: "it was longer than a section reply may be",
  empty: "it was empty",
  refusal: "it declined instead of answering with the JSON object",
  prose: "it was not a single JSON object (there was text around it, or no object at all)",
  json: "it was not valid JSON",
  shape: "it was not a JSON object",
  version: "protocolVersion must be 1",
  section: "it named a section other than the one asked for",
  unknownField: "it had a field the format does not allow",
  missingField: "a required field was missing",
  type: "a field had the wrong type or shape",
  enum: "a field had a value the format does not allow",
  limit: "a field was empty, too long, or had too many entries",
  evidence: "it cited an evidence id that was not supplied",
  duplicate: "an entry was repeated",
  contradiction: "its outcome did not match its body and questions",
  leakage: "the body repeated text from the request itself, such as a region boundary or a template comment",
};

const BODY_WORDING: Record<BodyErrorCategory, string> = {
  validation:
    "the body used Markdown a section body cannot hold: a heading, raw HTML, an HTML comment, or something else the editor does not support",
  resource: "the body had an image, link or diagram whose address could expose a private detail",
  leakage: "the body repeated text from the request itself",
};

/** Thrown inside the checks only; every public function turns it into an error record. */
class Refused {
  constructor(readonly error: ReplyError) {}
}

const refuse = (category: ReplyErrorCategory, path: string): never => {
  throw new Refused({ category, path });
};

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

function readObject(text: string): Json {
  if (new TextEncoder().encode(text).length > MAX_REPLY_BYTES) refuse("size", "$");
  let body = text.trim();
  if (body === "") refuse("empty", "$");
  if (body.startsWith("`")) {
    const fence = /^```(?:json)?[ \t]*\n([\s\S]*?)\n[ \t]*```$/i.exec(body);
    if (!fence || /^[ \t]*```/m.test(fence[1])) refuse("prose", "$");
    body = fence![1].trim();
  }
  if (!body.startsWith("{") || !body.endsWith("}")) {
    const head = body.slice(0, 400);
    refuse(REFUSAL_OPENER.test(head) || FILTER_MENTION.test(head) ? "refusal" : "prose", "$");
  }
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return refuse("json", "$");
  }
  if (!isObject(value)) refuse("shape", "$");
  return value as Json;
}

function checkFields(value: Json, path: string, required: readonly string[], optional: readonly string[] = []): void {
  const allowed = new Set([...required, ...optional]);
  if (Object.keys(value).some((key) => !allowed.has(key))) refuse("unknownField", path);
  for (const key of required) if (!(key in value)) refuse("missingField", `${path}.${key}`);
}

interface StringRule {
  max: number;
  nonBlank?: boolean;
  singleLine?: boolean;
}

function checkString(value: unknown, path: string, rule: StringRule): string {
  if (typeof value !== "string" || CONTROL.test(value)) return refuse("type", path);
  if (rule.singleLine && /\n/.test(value)) refuse("type", path);
  if (value.length > rule.max || (rule.nonBlank && value.trim() === "")) refuse("limit", path);
  return value;
}

function checkVersion(reply: Json): void {
  if (typeof reply.protocolVersion !== "number" || reply.protocolVersion !== 1) refuse("version", "$.protocolVersion");
}

function checkAnchorHint(value: unknown, path: string): AnchorHint {
  if (!isObject(value)) return refuse("type", path);
  if (!("kind" in value)) refuse("missingField", `${path}.kind`);
  if (value.kind === "section") {
    checkFields(value, path, ["kind"]);
    return { kind: "section" };
  }
  if (value.kind === "after") {
    checkFields(value, path, ["kind", "quote"]);
    return { kind: "after", quote: checkString(value.quote, `${path}.quote`, { max: 300, nonBlank: true }) };
  }
  return typeof value.kind === "string" ? refuse("enum", `${path}.kind`) : refuse("type", `${path}.kind`);
}

function checkQuestion(value: unknown, path: string): ReplyQuestion {
  if (!isObject(value)) return refuse("type", path);
  checkFields(value, path, ["key", "text", "blocking", "choices"], ["reason", "label", "anchorHint"]);
  if (typeof value.key !== "string" || !KEY.test(value.key)) refuse("type", `${path}.key`);
  const text = checkString(value.text, `${path}.text`, { max: 500, nonBlank: true });
  if (typeof value.blocking !== "boolean") refuse("type", `${path}.blocking`);
  if (!Array.isArray(value.choices)) refuse("type", `${path}.choices`);
  const rawChoices = value.choices as unknown[];
  if (rawChoices.length > MAX_CHOICES) refuse("limit", `${path}.choices`);
  const choices = rawChoices.map((choice, at) => checkString(choice, `${path}.choices[${at}]`, { max: 120, nonBlank: true, singleLine: true }));
  const question: ReplyQuestion = { key: value.key as string, text, blocking: value.blocking as boolean, choices };
  if ("reason" in value) {
    const reason = checkString(value.reason, `${path}.reason`, { max: 500 });
    if (reason.trim() !== "") question.reason = reason;
  }
  if ("label" in value) question.label = checkString(value.label, `${path}.label`, { max: 48, nonBlank: true, singleLine: true });
  if ("anchorHint" in value) question.anchorHint = checkAnchorHint(value.anchorHint, `${path}.anchorHint`);
  return question;
}

function checkQuestions(value: unknown, path: string): ReplyQuestion[] {
  if (!Array.isArray(value)) return refuse("type", path);
  if (value.length > MAX_QUESTIONS) refuse("limit", path);
  const keys = new Set<string>();
  return value.map((item, at) => {
    const question = checkQuestion(item, `${path}[${at}]`);
    if (keys.has(question.key)) refuse("duplicate", `${path}[${at}].key`);
    keys.add(question.key);
    return question;
  });
}

function checkEvidenceIds(value: unknown, path: string, supplied: ReadonlySet<string>): string[] {
  if (!Array.isArray(value)) return refuse("type", path);
  const seen = new Set<string>();
  return value.map((id, at) => {
    if (typeof id !== "string") return refuse("type", `${path}[${at}]`);
    if (!supplied.has(id)) refuse("evidence", `${path}[${at}]`);
    if (seen.has(id)) refuse("duplicate", `${path}[${at}]`);
    seen.add(id);
    return id;
  });
}

function screenBody(body: string, path: string, nonce: string): void {
  if (BODY_REFUSAL.test(body.trimStart().slice(0, 400))) refuse("refusal", path);
  const leaks =
    TEMPLATE_COMMENT.test(body) || BOUNDARY_LINE.test(body) || VERSION_FIELD.test(body) || (nonce !== "" && body.includes(nonce));
  if (leaks) refuse("leakage", path);
}

function attempt<T>(check: () => { result: T; notices: ReplyNotice[] }): ReplyResult<T> {
  try {
    return { ok: true, ...check() };
  } catch (caught) {
    if (caught instanceof Refused) return { ok: false, error: caught.error };
    throw caught;
  }
}

/** "needs_input" for a blank body, "partial" when a question blocks, else "complete". */
export function coverageOf(body: string, questions: readonly { blocking: boolean }[]): Coverage {
  if (body.trim() === "") return "needs_input";
  return questions.some((question) => question.blocking) ? "partial" : "complete";
}

const OUTCOMES: readonly Coverage[] = ["complete", "partial", "needs_input"];

function contradicts(outcome: Coverage, body: string, questions: readonly ReplyQuestion[]): boolean {
  const blank = body.trim() === "";
  if (outcome === "complete") return blank || questions.some((question) => question.blocking);
  if (outcome === "partial") return blank || questions.length === 0;
  return questions.length === 0;
}

function echoesInstructions(body: string, instructions: string): boolean {
  return instructions
    .split("\n")
    .map((line) => line.trim())
    .some((line) => line.length >= ECHO_MIN && body.includes(line));
}

export interface SectionExpectations {
  sectionId: string;
  evidenceIds: readonly string[];
  nonce: string;
  instructions: string;
}

export function parseSectionReply(text: string, expected: SectionExpectations): ReplyResult<SectionReply> {
  return attempt(() => {
    const reply = readObject(text);
    checkFields(reply, "$", ["protocolVersion", "sectionId", "outcome", "bodyMarkdown", "questions", "evidenceIds"]);
    checkVersion(reply);
    if (typeof reply.sectionId !== "string") refuse("type", "$.sectionId");
    if (reply.sectionId !== expected.sectionId) refuse("section", "$.sectionId");
    if (typeof reply.outcome !== "string") refuse("type", "$.outcome");
    const outcome = reply.outcome as Coverage;
    if (!OUTCOMES.includes(outcome)) refuse("enum", "$.outcome");
    const bodyMarkdown = checkString(reply.bodyMarkdown, "$.bodyMarkdown", { max: MAX_BODY_CHARS });
    const questions = checkQuestions(reply.questions, "$.questions");
    const evidenceIds = checkEvidenceIds(reply.evidenceIds, "$.evidenceIds", new Set(expected.evidenceIds));
    screenBody(bodyMarkdown, "$.bodyMarkdown", expected.nonce);
    if (contradicts(outcome, bodyMarkdown, questions)) refuse("contradiction", "$.outcome");
    const notices: ReplyNotice[] = echoesInstructions(bodyMarkdown, expected.instructions) ? ["instructionEcho"] : [];
    const result: SectionReply = { protocolVersion: 1, sectionId: expected.sectionId, outcome, bodyMarkdown, questions, evidenceIds };
    return { result, notices };
  });
}

export interface CorrectionsExpectations {
  sectionIds: readonly string[];
  evidenceIds: readonly string[];
  nonce: string;
}

function checkCorrection(value: unknown, path: string, expected: CorrectionsExpectations, seen: Set<string>): SectionCorrection {
  if (!isObject(value)) return refuse("type", path);
  checkFields(value, path, ["sectionId", "bodyMarkdown"], ["questions", "evidenceIds"]);
  if (typeof value.sectionId !== "string") refuse("type", `${path}.sectionId`);
  const sectionId = value.sectionId as string;
  if (!expected.sectionIds.includes(sectionId)) refuse("section", `${path}.sectionId`);
  if (seen.has(sectionId)) refuse("duplicate", `${path}.sectionId`);
  seen.add(sectionId);
  const bodyMarkdown = checkString(value.bodyMarkdown, `${path}.bodyMarkdown`, { max: MAX_BODY_CHARS });
  const correction: SectionCorrection = { sectionId, bodyMarkdown };
  if ("questions" in value) correction.questions = checkQuestions(value.questions, `${path}.questions`);
  if ("evidenceIds" in value) correction.evidenceIds = checkEvidenceIds(value.evidenceIds, `${path}.evidenceIds`, new Set(expected.evidenceIds));
  screenBody(bodyMarkdown, `${path}.bodyMarkdown`, expected.nonce);
  if (bodyMarkdown.trim() === "" && (correction.questions ?? []).length === 0) refuse("contradiction", `${path}.bodyMarkdown`);
  return correction;
}

export function parseCorrectionsReply(text: string, expected: CorrectionsExpectations): ReplyResult<CorrectionsReply> {
  return attempt(() => {
    const reply = readObject(text);
    checkFields(reply, "$", ["protocolVersion", "corrections"]);
    checkVersion(reply);
    if (!Array.isArray(reply.corrections)) refuse("type", "$.corrections");
    const entries = reply.corrections as unknown[];
    if (entries.length > expected.sectionIds.length) refuse("limit", "$.corrections");
    const seen = new Set<string>();
    const corrections = entries.map((entry, at) => checkCorrection(entry, `$.corrections[${at}]`, expected, seen));
    return { result: { protocolVersion: 1, corrections }, notices: [] };
  });
}

/** The user message of the one repair turn after a refused reply. */
export function repairMessage(error: ReplyError | BodyError, purpose: DraftPurpose, sectionId?: string): string {
  const wording = "body" in error ? BODY_WORDING[error.category] : WORDING[error.category];
  const target = purpose !== "coordination" && sectionId ? ` for section ${sectionId}` : "";
  return `Your previous reply could not be used: ${wording} (at ${error.path}). Reply again with only the JSON object the instructions describe${target}, and nothing else.`;
}

type Unmask = (text: string) => string;

function restoreHint(hint: AnchorHint, unmask: Unmask): AnchorHint {
  return hint.kind === "after" ? { kind: "after", quote: unmask(hint.quote) } : hint;
}

function restoreQuestions(questions: readonly ReplyQuestion[], unmask: Unmask): ReplyQuestion[] {
  return questions.map((question) => {
    const restored: ReplyQuestion = { ...question, text: unmask(question.text), choices: question.choices.map(unmask) };
    if (question.reason !== undefined) restored.reason = unmask(question.reason);
    if (question.label !== undefined) restored.label = unmask(question.label);
    if (question.anchorHint !== undefined) restored.anchorHint = restoreHint(question.anchorHint, unmask);
    return restored;
  });
}

/** The reply's texts with masked private values put back; keys, ids and flags stay. */
export function restoreSectionReply(reply: SectionReply, unmask: Unmask): SectionReply {
  return { ...reply, bodyMarkdown: unmask(reply.bodyMarkdown), questions: restoreQuestions(reply.questions, unmask) };
}

export function restoreCorrectionsReply(reply: CorrectionsReply, unmask: Unmask): CorrectionsReply {
  return {
    ...reply,
    corrections: reply.corrections.map((correction) => {
      const restored: SectionCorrection = { ...correction, bodyMarkdown: unmask(correction.bodyMarkdown) };
      if (correction.questions) restored.questions = restoreQuestions(correction.questions, unmask);
      return restored;
    }),
  };
}

/** What the final body check needs of privacy mode: where its placeholders are and the values they hide. */
export interface BodyMasker {
  placeholders: RegExp;
  privateValues: readonly string[];
}

export type BodyCheck = { ok: true; content: JSONContent[] } | { ok: false; category: "resource" | "validation" };

const MARKER = "KORVELPRIVATE";

const textOf = (node: JSONContent): string => (node.text ?? "") + (node.content ?? []).map(textOf).join("");

/** Refuses an address or diagram that could carry a private value out of the editor. */
function addressGuard(masker: BodyMasker): (doc: JSONContent) => void {
  const exposes = (value: string) => value.includes(MARKER) || masker.privateValues.some((secret) => secret !== "" && value.includes(secret));
  const visit = (node: JSONContent): void => {
    if (node.type === "image" && exposes(String(node.attrs?.src ?? ""))) throw new Error("private image address");
    if (node.type === "codeBlock" && node.attrs?.language === "mermaid" && exposes(textOf(node))) throw new Error("private diagram");
    for (const mark of node.marks ?? []) {
      if (mark.type !== "link") continue;
      const href = String(mark.attrs?.href ?? "");
      if (href === `mailto:${node.text ?? ""}`) continue;
      if (exposes(href)) throw new Error("private link address");
    }
    for (const child of node.content ?? []) visit(child);
  };
  return visit;
}

function parsedBody(markdown: string, guard: ((doc: JSONContent) => void) | undefined): BodyCheck {
  const parsed = parseSectionBody(markdown, { guard });
  if (parsed.ok) return { ok: true, content: parsed.content };
  return { ok: false, category: parsed.reason === "resource" ? "resource" : "validation" };
}

/** The last check of a body before it is kept or placed; without privacy mode only the restored body is read. */
export function checkSectionBody(masked: string, restored: string, masker?: BodyMasker): BodyCheck {
  if (!masker) return parsedBody(restored, undefined);
  const guard = addressGuard(masker);
  const flags = masker.placeholders.flags.includes("g") ? masker.placeholders.flags : `${masker.placeholders.flags}g`;
  const marked = masked.replace(new RegExp(masker.placeholders.source, flags), () => MARKER + crypto.randomUUID().replace(/-/g, ""));
  const first = parsedBody(marked, guard);
  if (!first.ok) return first;
  return parsedBody(restored, guard);
}
