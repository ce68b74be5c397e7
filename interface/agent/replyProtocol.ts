import type { Editor } from "@tiptap/core";
import { blankErrorMessage, hasBlankSyntax, parseBlanksBlock, pickPlaceholders, substituteMarkers, type ParsedBlank } from "../editor/blanks";
import type { BlankPlacement } from "../changes/proposalBlanks";
import { targetsProse } from "../changes/applyProposal";
import { intraTurnOptions } from "./turnChoices";
import type { ReviewComment } from "../changes/records";
import { commentedText } from "../changes/reviewMarkQueries";
import type { AgentTarget } from "./prompts";
import { parseSectionBody } from "./sectionRevisions";

// What the agent's final text is, and whether it may enter the document.

export const EMPTY_REPLY = "The agent returned an empty reply";
export const WHOLE_DOCUMENT =
  "The agent returned what looks like the whole document instead of a replacement for the selected text";
export const HEADING_IN_DRAFT =
  "This document's headings come from its template and can't be changed here, so the edit wasn't applied. Ask for a change to the text under a heading.";
export const TEXT_DELETED_DURING_RUN = "The commented text was deleted while the agent was working";
export const TEXT_CHANGED_DURING_RUN = "The text changed while the agent was working — retry to re-run against the new text";
export const PAGE_READ_IN_EDIT =
  "The agent read a web page while editing, which isn't allowed — the change wasn't applied. Discuss it in a thread first, then use “Make this change”.";
export const PAGE_READ_NOTICE = "The agent read a web page, so it reported back instead of editing directly. Reply to apply the change.";
export const BLANKS_EDITED =
  "The change was edited while the agent was working — a blank filled or an edit undone — so its reply wasn't applied and your edits are kept. Retry to refine the change as it is now.";
export const UNTRACKABLE =
  "This change can't be shown as a reviewable diff (it adds a divider or an empty table cell). Ask for a narrower change and try again.";
export const REVISION_KEPT_PREVIOUS = "The revision couldn't be applied — still showing the previous proposal";
export const RAW_HTML_BLOCKED =
  "Privacy mode blocked this edit because raw HTML can load remote resources. Ask for Markdown, or edit the HTML inside a code block.";
export const RESOURCE_BLOCKED =
  "Privacy mode blocked this edit because an image, link or diagram could expose private text. Ask for an edit without remote resources, then retry.";
export const applyFailed = (text: string) => `Couldn't apply the proposal: ${text}`;
export const revisionFailed = (text: string) => `Couldn't apply the revision: ${text}`;

/** One code fence around the whole text is taken off; nothing deeper. */
export function unwrapFence(text: string): string {
  const trimmed = text.trim();
  const match = /^```[^\n]*\n([\s\S]*?)\n?```$/.exec(trimmed);
  if (!match || match[1]!.includes("```")) return trimmed;
  return match[1]!.trim();
}

export interface RefineReply {
  kind: "reply" | "replacement";
  text: string;
}

export function parseRefineReply(text: string): RefineReply {
  const body = unwrapFence(text);
  const marker = /^(REPLY|REPLACEMENT)[ \t]*:[ \t]*/i.exec(body);
  if (!marker) return { kind: "reply", text: body };
  return { kind: marker[1]!.toUpperCase() === "REPLACEMENT" ? "replacement" : "reply", text: body.slice(marker[0].length).replace(/^(?:[ \t]*\n)+/, "") };
}

export interface BlanksAllowedContext {
  target?: AgentTarget;
  practice?: boolean;
  comment?: ReviewComment;
  userTexts: readonly string[];
  /** Whether the "blanks" option is on; read at each use by default. */
  optionOn?: boolean;
}

const hasProposalBlanks = (comment: ReviewComment | undefined) =>
  (comment?.messages ?? []).some((message) => message.kind === "proposal" && (message.blanks?.length ?? 0) > 0);

export function blanksAllowed(editor: Editor, commentId: string, context: BlanksAllowedContext): boolean {
  if (context.practice || (context.target && context.target !== "document")) return false;
  if (context.comment?.batchId !== undefined) return false;
  if (!targetsProse(editor, commentId)) return false;
  if (context.userTexts.some(hasBlankSyntax)) return false;
  return (context.optionOn ?? intraTurnOptions.enabled("blanks")) || hasProposalBlanks(context.comment);
}

export type ReplyBlanks = { ok: true; text: string; resource: string; blanks: ParsedBlank[] } | { ok: false; message: string };

/** The privacy seam of reading a reply: restoring the texts placeholders stand for. */
export interface ReplyPrivacy {
  restore(text: string): string;
}

export function readReplyBlanks(
  reply: { text: string; masked?: string },
  gate: ReplyPrivacy | null,
  allowed: boolean,
  hadBlanks: boolean,
  spanText: string,
): ReplyBlanks {
  if (!allowed) {
    if (hadBlanks && hasBlankSyntax(reply.text) && !hasBlankSyntax(spanText)) return { ok: false, message: blankErrorMessage("markers") };
    return { ok: true, text: reply.text, resource: reply.masked ?? reply.text, blanks: [] };
  }
  const parsed = parseBlanksBlock(gate && reply.masked !== undefined ? reply.masked : reply.text);
  if (!parsed.ok) return { ok: false, message: blankErrorMessage(parsed.error) };
  if (!gate) return { ok: true, text: parsed.replacement, resource: parsed.replacement, blanks: parsed.blanks };
  const restore = (text: string) => gate.restore(text);
  return {
    ok: true,
    text: restore(parsed.replacement),
    resource: parsed.replacement,
    blanks: parsed.blanks.map((blank) => ({ ...blank, standIn: restore(blank.standIn), question: restore(blank.question), mentions: blank.mentions.map(restore) })),
  };
}

export type SpanCheck =
  | { ok: true; text: string; current: string }
  | { ok: false; kind: "parse" | "deleted" | "stale"; message: string; refusal?: unknown };

/** The privacy checks of a reply, when privacy mode is on; throws to refuse it. */
export interface ReplySpanPrivacy {
  checkReply(reply: string, masked: string | undefined): void;
}

/** A reply refused for raw HTML, which has its own message; every other refusal reads as a resource. */
export class RawHtmlRefusal extends Error {
  constructor() {
    super(RAW_HTML_BLOCKED);
    this.name = "RawHtmlRefusal";
  }
}

const LIST_OR_MARKS = /^(?:[-*+]\s+|\d+[.)]\s+|#{1,6}\s+|>\s?)/;

/** Long document lines outside the span that the reply repeats: two mean the whole document came back. */
function repeatsDocument(reply: string, docMarkdown: string, spanText: string): boolean {
  const lines = new Set<string>();
  for (const raw of docMarkdown.split("\n")) {
    const line = raw.trim();
    if (line.length < 20) continue;
    if (spanText.includes(line) || spanText.includes(line.replace(LIST_OR_MARKS, ""))) continue;
    if (reply.includes(line)) lines.add(line);
    if (lines.size >= 2) return true;
  }
  return false;
}

export function checkReplySpan(
  editor: Editor,
  commentId: string,
  replyText: string,
  sent: { spanText: string; docMarkdown: string },
  gate: ReplySpanPrivacy | null,
  masked: string | undefined,
  target: AgentTarget | undefined,
): SpanCheck {
  const text = unwrapFence(replyText);
  if (text === "") return { ok: false, kind: "parse", message: EMPTY_REPLY };
  if (repeatsDocument(text, sent.docMarkdown, sent.spanText)) return { ok: false, kind: "parse", message: WHOLE_DOCUMENT };
  if (target === "document-edit" && targetsProse(editor, commentId)) {
    const body = parseSectionBody(text);
    if (!body.ok && (body.reason === "heading" || body.reason === "directive")) return { ok: false, kind: "parse", message: HEADING_IN_DRAFT };
  }
  if (gate) {
    try {
      gate.checkReply(text, masked);
    } catch (error) {
      return { ok: false, kind: "parse", message: error instanceof RawHtmlRefusal ? RAW_HTML_BLOCKED : RESOURCE_BLOCKED, refusal: error };
    }
  }
  const current = commentedText(editor, commentId);
  if (current === null) return { ok: false, kind: "deleted", message: TEXT_DELETED_DURING_RUN };
  if (current !== sent.spanText) return { ok: false, kind: "stale", message: TEXT_CHANGED_DURING_RUN };
  return { ok: true, text, current };
}

export interface IdentifiedBlank extends ParsedBlank {
  id: string;
}

/** Markers become private-use characters the apply turns into blank nodes. */
export function placeBlankCharacters(
  replacement: string,
  blanks: readonly IdentifiedBlank[],
  avoid: readonly string[],
  known: ReadonlyMap<string, string | null> = new Map(),
): { text: string; blanks: BlankPlacement[] } {
  if (blanks.length === 0) return { text: replacement, blanks: [] };
  const chars = pickPlaceholders(blanks.length, [replacement, ...avoid]);
  return {
    text: substituteMarkers(replacement, chars),
    blanks: blanks.map((blank, index) => ({ char: chars[index]!, id: blank.id, label: blank.standIn, value: known.get(blank.id) ?? null })),
  };
}
