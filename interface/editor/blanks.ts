import { Extension, type Editor } from "@tiptap/core";
import { closeHistory } from "@tiptap/pm/history";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView, type NodeView } from "@tiptap/pm/view";
import type { CommentMessage, ReviewComment } from "../changes/records";
import { liveProposalIdOf, renderedProposal } from "../changes/reviewMarkQueries";
import type { BlankActivation } from "./changeBlank";
import { blankCommentId, listBlanks } from "../changes/proposalBlanks";
import { NodeCache } from "../changes/nodeCaches";

// Fill-in blanks: the agent's blanks block, the placeholder helpers, queries over
// the blank nodes of a document, and the view state of the blank popover.

export const BLANK_LIMITS = {
  perReply: 4,
  standIn: 40,
  question: 140,
  mentions: 6,
  mention: 80,
  value: 200,
} as const;

export type BlankKind = "date" | "person" | "number" | "place" | "other";

const KIND_ALIASES: Record<string, BlankKind> = {};
for (const [kind, aliases] of Object.entries({
  date: ["date", "time", "month", "year", "day", "when"],
  person: ["person", "name", "people", "who", "owner"],
  number: ["number", "count", "amount", "quantity", "percent", "percentage", "money"],
  place: ["place", "location", "city", "country", "where"],
  other: ["other", "text"],
}) as [BlankKind, string[]][]) {
  for (const alias of aliases) KIND_ALIASES[alias] = kind;
}

export function blankKind(value: unknown): BlankKind {
  if (typeof value !== "string") return "other";
  return KIND_ALIASES[value.trim().toLowerCase()] ?? "other";
}

/** One described blank as a proposal message keeps it. */
export interface BlankSpec {
  id: string;
  n: number;
  standIn: string;
  kind: BlankKind;
  question: string;
  mentions: string[];
}

export type ParsedBlank = Omit<BlankSpec, "id">;
export type BlankErrorCode = "fence" | "json" | "shape" | "limit" | "markers";
export type BlanksParse = { ok: true; replacement: string; blanks: ParsedBlank[] } | { ok: false; error: BlankErrorCode };

const MARKER = /\[\[blank:(\d{1,2})\]\]/g;
const MARKER_START = /\[\[ *blank *:/i;
const OPENING_FENCE = /```[ \t]*korvel-blanks\b/gi;
const ENDING_BLOCK = /(?:^|\n)[ \t]*```[ \t]*korvel-blanks[ \t]*\n(?:([\s\S]*?)\n)?[ \t]*```[ \t]*$/i;

export function hasBlankSyntax(text: string): boolean {
  OPENING_FENCE.lastIndex = 0;
  return MARKER_START.test(text) || OPENING_FENCE.test(text);
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

class BlankParseError extends Error {
  constructor(readonly code: BlankErrorCode) {
    super(code);
  }
}

function fail(code: BlankErrorCode): never {
  throw new BlankParseError(code);
}

// A described text: non-empty after collapsing, within its limit, free of blank syntax.
function describedText(value: unknown, limit: number): string {
  if (typeof value !== "string") fail("shape");
  const text = collapse(value);
  if (text === "" || text.length > limit || MARKER_START.test(text) || text.includes("```")) fail("limit");
  return text;
}

function markerNumber(id: unknown): number {
  if (typeof id === "number" && Number.isInteger(id) && id >= 1 && id <= 99) return id;
  if (typeof id === "string" && /^\d{1,2}$/.test(id.trim())) {
    const n = Number(id.trim());
    if (n >= 1) return n;
  }
  return fail("markers");
}

function parseEntries(json: string): { number: number; blank: Omit<ParsedBlank, "n"> }[] {
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    fail("json");
  }
  const list = Array.isArray(value)
    ? value
    : value !== null && typeof value === "object" && Array.isArray((value as { blanks?: unknown }).blanks)
      ? ((value as { blanks: unknown[] }).blanks)
      : fail("shape");
  if (list.length > BLANK_LIMITS.perReply) fail("limit");
  const seen = new Set<number>();
  return list.map((entry: unknown) => {
    if (entry === null || typeof entry !== "object" || Array.isArray(entry)) fail("shape");
    const record = entry as Record<string, unknown>;
    const number = markerNumber(record.id);
    if (seen.has(number)) fail("markers");
    seen.add(number);
    if (typeof record.standIn !== "string" || typeof record.question !== "string") fail("shape");
    const standIn = describedText(record.standIn, BLANK_LIMITS.standIn);
    const question = describedText(record.question, BLANK_LIMITS.question);
    const mentions: string[] = [];
    if (record.mentions !== undefined) {
      if (!Array.isArray(record.mentions)) fail("shape");
      if (record.mentions.length > BLANK_LIMITS.mentions) fail("limit");
      for (const mention of record.mentions) {
        if (typeof mention !== "string") fail("shape");
        const text = describedText(mention, BLANK_LIMITS.mention);
        if (!mentions.includes(text)) mentions.push(text);
      }
    }
    return { number, blank: { standIn, kind: blankKind(record.kind), question, mentions } };
  });
}

/** Splits an agent reply into its proposed text and the blanks its closing block describes. */
export function parseBlanksBlock(reply: string): BlanksParse {
  try {
    const text = reply.trim();
    const fences = text.match(OPENING_FENCE)?.length ?? 0;
    const block = ENDING_BLOCK.exec(text);
    if (fences > 1 || (fences === 1 && !block)) fail("fence");
    if (!block) {
      if (MARKER_START.test(text)) fail("markers");
      return { ok: true, replacement: text, blanks: [] };
    }
    const body = text.slice(0, block.index).trimEnd();
    const entries = parseEntries(block[1] ?? "");
    const numbers = [...body.matchAll(MARKER)].map((match) => Number(match[1]));
    if (MARKER_START.test(body.replace(MARKER, ""))) fail("markers");
    const described = new Map(entries.map((entry) => [entry.number, entry.blank]));
    if (numbers.length !== entries.length || new Set(numbers).size !== numbers.length || numbers.some((n) => !described.has(n))) {
      fail("markers");
    }
    let k = 0;
    const replacement = body.replace(MARKER, () => `[[blank:${++k}]]`);
    const blanks = numbers.map((number, index) => ({ n: index + 1, ...described.get(number)! }));
    return { ok: true, replacement, blanks };
  } catch (error) {
    if (error instanceof BlankParseError) return { ok: false, error: error.code };
    throw error;
  }
}

export function blankErrorMessage(code: BlankErrorCode): string {
  switch (code) {
    case "limit":
      return `The agent left more blanks than Korvel allows (at most ${BLANK_LIMITS.perReply}) or described one too long, so the change wasn't applied. Retry, or ask for a narrower change.`;
    case "markers":
      return "The agent's blanks and their descriptions didn't match, so the change wasn't applied. Retry, or ask again.";
    default:
      return "The agent marked a missing fact but didn't describe it in a form Korvel can read, so the change wasn't applied. Retry, or ask again.";
  }
}

/** The mentions, collapsed, that some text really contains; no empties or repeats. */
export function keepMentionsFound(mentions: readonly string[], texts: readonly string[]): string[] {
  const haystacks = texts.map(collapse);
  const kept: string[] = [];
  for (const mention of mentions) {
    const text = collapse(mention);
    if (text === "" || kept.includes(text)) continue;
    if (haystacks.some((haystack) => haystack.includes(text))) kept.push(text);
  }
  return kept;
}

export function mapBlankTexts<T extends { standIn: string; question: string; mentions: string[] }>(blanks: readonly T[], f: (text: string) => string): T[] {
  return blanks.map((blank) => ({ ...blank, standIn: f(blank.standIn), question: f(blank.question), mentions: blank.mentions.map(f) }));
}

const PRIVATE_USE_FIRST = 0xe000;
const PRIVATE_USE_LAST = 0xf8ff;

/** Private-use characters that none of the texts holds, one per blank. */
export function pickPlaceholders(count: number, texts: readonly string[]): string[] {
  const picked: string[] = [];
  for (let code = PRIVATE_USE_FIRST; code <= PRIVATE_USE_LAST && picked.length < count; code++) {
    const char = String.fromCharCode(code);
    if (!texts.some((text) => text.includes(char))) picked.push(char);
  }
  if (picked.length < count) throw new Error("No room to place the blanks in this text.");
  return picked;
}

export function substituteMarkers(text: string, chars: readonly string[]): string {
  return text.replace(MARKER, (marker, digits: string) => chars[Number(digits) - 1] ?? marker);
}

export function fillMarkers<T extends { n: number }>(
  text: string,
  blanks: readonly T[],
  valueOf: (blank: T) => string | null | undefined,
): { body: string; open: T[] } {
  const open: T[] = [];
  const body = text.replace(MARKER, (marker, digits: string) => {
    const blank = blanks.find((candidate) => candidate.n === Number(digits));
    const value = blank ? valueOf(blank) : null;
    if (typeof value === "string") return value;
    if (blank && !open.includes(blank)) open.push(blank);
    return marker;
  });
  return { body, open };
}

const PRIVATE_USE_CHAR = /[\uE000-\uF8FF]/;

export function normaliseBlankValue(text: string): string | null {
  const value = collapse(text);
  if (value === "" || value.length > BLANK_LIMITS.value || hasBlankSyntax(value) || PRIVATE_USE_CHAR.test(value)) return null;
  return value;
}

export function renderBlanksBlock(blanks: readonly Omit<BlankSpec, "id">[]): string {
  const described = blanks.map(({ n, standIn, kind, question, mentions }) => ({ id: n, standIn, kind, question, mentions }));
  return "```korvel-blanks\n" + JSON.stringify({ blanks: described }) + "\n```";
}

// Queries over the blank nodes of a document.

export function openBlankCount(doc: PmNode, commentId: string): number {
  return listBlanks(doc, commentId).filter((blank) => blank.value == null).length;
}

export function blankValues(doc: PmNode, commentId: string): Map<string, string | null> {
  return new Map(listBlanks(doc, commentId).map((blank) => [blank.id, blank.value]));
}

export interface BlankCount {
  open: number;
  filled: number;
  lineAt: number;
}

const countCache = new NodeCache<Map<string, BlankCount>>();

export function blankCounts(doc: PmNode): Map<string, BlankCount> {
  const cached = countCache.get(doc);
  if (cached) return cached;
  const counts = new Map<string, BlankCount>();
  for (const blank of listBlanks(doc)) {
    if (blank.commentId === null) continue;
    const count = counts.get(blank.commentId) ?? { open: 0, filled: 0, lineAt: 0 };
    if (blank.value == null) count.open++;
    else count.filled++;
    count.lineAt = Math.max(count.lineAt, blank.blockPos + blank.block.nodeSize);
    counts.set(blank.commentId, count);
  }
  countCache.set(doc, counts);
  return counts;
}

/** Sets a blank's value as an undo step of its own; whether the state changed. */
export function setBlankValue(editor: Editor, blankId: string, value: string | null): boolean {
  const blank = listBlanks(editor.state.doc).find((candidate) => candidate.id === blankId);
  if (!blank) return false;
  if (blank.value === value) return true;
  const before = editor.state;
  const tr = closeHistory(editor.state.tr);
  tr.setNodeMarkup(blank.pos, undefined, { ...blank.node.attrs, value }, blank.node.marks);
  editor.view.dispatch(tr);
  return editor.state !== before;
}

// View state: the previewed blank and the blank whose popover is open.

export interface BlankPreview {
  id: string;
  text: string;
}

export interface BlankViewState {
  preview: BlankPreview | null;
  open: string | null;
  decorations: DecorationSet;
}

type BlankViewMeta = { preview: BlankPreview | null } | { open: string | null };

export const changeBlankViewKey = new PluginKey<BlankViewState>("changeBlankView");

export function previewBlank(tr: Transaction, preview: BlankPreview | null): Transaction {
  return tr.setMeta(changeBlankViewKey, { preview } satisfies BlankViewMeta).setMeta("addToHistory", false);
}

export function openBlankPopover(tr: Transaction, id: string | null): Transaction {
  return tr.setMeta(changeBlankViewKey, { open: id } satisfies BlankViewMeta).setMeta("addToHistory", false);
}

export function blankViewState(state: EditorState): BlankViewState | undefined {
  return changeBlankViewKey.getState(state);
}

const NUMBER_WORDS = ["", "One", "Two", "Three", "Four"];

export function blankProgressText(open: number, filled: number): string {
  if (open === 0 && filled > 0) return "All filled in. Accept when it reads right, or smooth the wording.";
  if (open === 0) return "";
  const phrase = open === 1 ? "One blank" : `${NUMBER_WORDS[open] ?? String(open)} blanks`;
  return phrase + (filled > 0 ? " left to fill." : " to fill before this can be accepted.");
}

export function fillFirstNotice(count: number): string {
  return count === 1
    ? "Fill the blank first — or refine or reject this change"
    : `Fill the ${count} blanks first — or refine or reject this change`;
}

function hintWidget(commentId: string, text: string): HTMLElement {
  const hint = document.createElement("span");
  hint.className = "change-blank-hint";
  hint.setAttribute("data-blank-hint", commentId);
  hint.setAttribute("contenteditable", "false");
  hint.textContent = text;
  return hint;
}

function blankDecorations(doc: PmNode, preview: BlankPreview | null, open: string | null): DecorationSet {
  const decorations: Decoration[] = [];
  if (preview || open) {
    for (const blank of listBlanks(doc)) {
      if (blank.id === open) decorations.push(Decoration.node(blank.pos, blank.pos + 1, { class: "change-blank-open" }));
      if (blank.id === preview?.id) decorations.push(Decoration.node(blank.pos, blank.pos + 1, {}, { blankPreview: preview.text }));
    }
  }
  for (const [commentId, count] of blankCounts(doc)) {
    const text = blankProgressText(count.open, count.filled);
    if (text === "") continue;
    decorations.push(Decoration.widget(count.lineAt, () => hintWidget(commentId, text), { side: -1, key: `blank-hint:${commentId}:${text}` }));
  }
  return DecorationSet.create(doc, decorations);
}

class BlankButtonView implements NodeView {
  dom: HTMLButtonElement;

  constructor(
    private node: PmNode,
    decorations: readonly Decoration[],
    private readonly onActivate: (activation: BlankActivation) => void,
  ) {
    this.dom = document.createElement("button");
    this.dom.type = "button";
    this.dom.setAttribute("contenteditable", "false");
    this.dom.addEventListener("mousedown", (event) => event.preventDefault());
    this.dom.addEventListener("click", (event) => {
      event.preventDefault();
      this.onActivate({ blankId: this.node.attrs.id as string, commentId: blankCommentId(this.node) });
    });
    this.render(decorations);
  }

  private render(decorations: readonly Decoration[]): void {
    const previewSpec = decorations.find((decoration) => typeof decoration.spec.blankPreview === "string");
    const preview = previewSpec ? (previewSpec.spec.blankPreview as string) : null;
    const { id, label, value } = this.node.attrs as { id: string; label: string; value: string | null };
    // Only this view's own classes: the open-blank class comes from a decoration.
    this.dom.classList.add("change-blank");
    this.dom.classList.toggle("change-blank-filled", value != null && preview === null);
    this.dom.classList.toggle("change-blank-preview", preview !== null);
    this.dom.setAttribute("data-blank-id", id ?? "");
    this.dom.textContent = preview ?? value ?? label;
    this.dom.setAttribute(
      "aria-label",
      value == null ? `Blank: ${label}. Press to fill it in.` : `Filled blank: ${value}. Press to change it.`,
    );
  }

  update(node: PmNode, decorations: readonly Decoration[]): boolean {
    if (node.type !== this.node.type) return false;
    this.node = node;
    this.render(decorations);
    return true;
  }

  stopEvent(): boolean {
    return true;
  }

  ignoreMutation(): boolean {
    return true;
  }
}

export function changeBlankViewPlugin(onActivate: () => ((activation: BlankActivation) => void) | null): Plugin<BlankViewState> {
  return new Plugin<BlankViewState>({
    key: changeBlankViewKey,
    state: {
      init: (_config, state) => ({ preview: null, open: null, decorations: blankDecorations(state.doc, null, null) }),
      apply(tr, previous, _old, state) {
        const meta = tr.getMeta(changeBlankViewKey) as BlankViewMeta | undefined;
        if (!meta && !tr.docChanged) return previous;
        const preview = meta && "preview" in meta ? meta.preview : previous.preview;
        const open = meta && "open" in meta ? meta.open : previous.open;
        return { preview, open, decorations: blankDecorations(state.doc, preview, open) };
      },
    },
    props: {
      decorations: (state) => changeBlankViewKey.getState(state)?.decorations,
      nodeViews: {
        changeBlank: (node, _view: EditorView, _getPos, decorations) =>
          new BlankButtonView(node, decorations, (activation) => onActivate()?.(activation)),
      },
    },
  });
}

/** The blank view: decorations, hints and the blank's button. */
export const ChangeBlankView = Extension.create({
  name: "changeBlankView",
  addProseMirrorPlugins() {
    const editor = this.editor;
    const activation = () => {
      const blank = editor.extensionManager.extensions.find((extension) => extension.name === "changeBlank");
      return (blank?.options as { onActivate?: ((activation: BlankActivation) => void) | null } | undefined)?.onActivate ?? null;
    };
    return [changeBlankViewPlugin(activation)];
  },
});

/** Opens the popover of a clicked blank, or closes it when it is already open for it. */
export function toggleBlankPopover(editor: Editor, activation: BlankActivation): void {
  if (activation.commentId === null || editor.isDestroyed) return;
  const open = blankViewState(editor.state)?.open ?? null;
  editor.view.dispatch(openBlankPopover(editor.state.tr, open === activation.blankId ? null : activation.blankId));
}

// Which proposal message the document shows, and its blank descriptions.

/** What the document says about a comment's proposal. */
export interface ProposalContext {
  /** Ids of the comment's blanks in the document. */
  blankIds: readonly string[];
  /** The proposal id of the comment's tracked change, when exactly one. */
  proposalId: string | null;
  /** The comment's text as it reads with the proposal accepted, when known. */
  rendered?: string | null;
}

export function proposalContext(doc: PmNode, commentId: string): ProposalContext {
  return {
    blankIds: listBlanks(doc, commentId).map((blank) => blank.id),
    proposalId: liveProposalIdOf(doc, commentId),
    rendered: renderedProposal(doc, commentId),
  };
}

const messageBlanks = (message: CommentMessage): { id?: unknown }[] => (Array.isArray(message.blanks) ? message.blanks : []);

export function liveProposalMessage(comment: ReviewComment, context: ProposalContext): CommentMessage | null {
  const proposals = comment.messages.filter((message) => message.kind === "proposal");
  const latest = (test: (message: CommentMessage) => boolean) => {
    for (let i = proposals.length - 1; i >= 0; i--) if (test(proposals[i]!)) return proposals[i]!;
    return null;
  };
  const rules: (((message: CommentMessage) => boolean) | null)[] = [
    context.blankIds.length > 0 ? (m) => messageBlanks(m).some((blank) => context.blankIds.includes(blank.id as string)) : null,
    context.proposalId !== null ? (m) => m.proposalId === context.proposalId : null,
    typeof context.rendered === "string"
      ? (m) =>
          m.rendered === context.rendered &&
          (context.blankIds.length > 0 || messageBlanks(m).length === 0) &&
          (context.proposalId !== null || m.proposalId === undefined)
      : null,
    comment.liveProposalId !== undefined ? (m) => m.proposalId === comment.liveProposalId : null,
    (m) => m.text === comment.proposedText,
  ];
  for (const rule of rules) {
    const found = rule && latest(rule);
    if (found) return found;
  }
  return null;
}

export function liveProposalBlanks(comment: ReviewComment, context: ProposalContext): BlankSpec[] {
  return (liveProposalMessage(comment, context)?.blanks ?? []) as unknown as BlankSpec[];
}

export function blankSpec(comment: ReviewComment, blankId: string): BlankSpec | null {
  for (const message of comment.messages) {
    const found = messageBlanks(message).find((blank) => blank.id === blankId);
    if (found) return found as unknown as BlankSpec;
  }
  return null;
}
