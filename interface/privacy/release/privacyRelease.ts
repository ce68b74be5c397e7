import type { Node as PmNode } from "@tiptap/pm/model";
import { maskDocumentBlocks, replaceInBlocksOver, replaceMaskedSpans, maskedDocumentMarkdown, MaskedWriting, type MaskedBlock, type Replacement } from "../masking";
import { containsProtectedText, guardMessages, newToolCallId, type GuardedMessage, type ReleasedRange } from "../masking";
import { findPlaceholders, placeholderFor } from "../masking";
import { PrivacyLeakError, PrivacyReleaseError } from "../masking";
import type { PrivacyMasker } from "../masking";
import type { PrivacyVault } from "../masking";
import { validNotPrivateSpans } from "./privateMarks";
import { releasableFragments } from "./releaseFragments";
import { isWholeWord, normalizeManualTerm } from "../masking";
import { textViews } from "../masking";
import type { PrivateTerm } from "../../editor/privacyMarks";

// Text marked Not private goes out as written while everything else stays
// masked. The request is built twice: once screened as usual, once with
// markers where released text goes; the markers are filled only at the last
// step before sending, after checks that the released text gives away no
// value kept private elsewhere in the same request.

/** A document whose Markdown is longer than this is never sent with released text. */
export const RELEASE_LENGTH_LIMIT = 60_000;

const MARKER_START = "\ue000";
const MARKER_END = "\ue001";
const marker = (nonce: string, n: number) => `${MARKER_START}${nonce}:${n}${MARKER_END}`;
const MARKER_NUMBER = /[0-9]{1,6}\ue001/y;

interface FoundMarker {
  index: number;
  end: number;
  n: number;
}

/**
 * The markers of `nonce` in the text, left to right and apart, as the pattern
 * `MARKER_START nonce ":" 1-6 digits MARKER_END` finds them. Looked for by
 * their fixed start: a pattern tried at every position of a long text is slow.
 */
export function markersIn(text: string, nonce: string): FoundMarker[] {
  const start = `${MARKER_START}${nonce}:`;
  const found: FoundMarker[] = [];
  for (let at = text.indexOf(start); at !== -1; ) {
    MARKER_NUMBER.lastIndex = at + start.length;
    const number = MARKER_NUMBER.exec(text);
    if (number === null) {
      at = text.indexOf(start, at + 1);
      continue;
    }
    const end = MARKER_NUMBER.lastIndex;
    found.push({ index: at, end, n: Number(number[0].slice(0, -1)) });
    at = text.indexOf(start, end);
  }
  return found;
}

export interface DuplicateCheck {
  fragments: string[];
  revealed: string[];
  values: string[];
}

export interface ReleasePlan {
  /** The document the plan was made from. */
  snapshot: PmNode;
  nonce: string;
  screened: { doc: string; span: string };
  markers: { doc: string; span: string };
  fills: string[];
  fillGroups: number[];
  fillConsent: boolean[];
  /** Texts of the fragments whose spans carry no duplicate consent. */
  fragments: string[];
  revealed: string[];
  duplicateChecks: DuplicateCheck[];
}

/** "npr" and 32 hexadecimal digits found nowhere in the document's JSON (`taken`). */
export function releaseNonce(taken: (nonce: string) => boolean, random: () => Uint8Array = () => crypto.getRandomValues(new Uint8Array(16))): string {
  for (let attempt = 0; attempt < 4; attempt++) {
    const nonce = `npr${[...random()].map((byte) => byte.toString(16).padStart(2, "0")).join("")}`;
    if (!taken(nonce)) return nonce;
  }
  throw new PrivacyReleaseError("unsupported");
}

// What JSON writes as an escape holding letters or digits: a control
// character ("\n", "\u0001"), a surrogate (a lone one is escaped). A quote or
// backslash gains a backslash alone, which neither makes nor splits a run of
// letters and digits. Two patterns: the engine runs each of these several
// times quicker than the one class of both.
const CONTROL = /[\u0000-\u001f]/;
const SURROGATE = /[\ud800-\udfff]/;
const escapesToLetters = (text: string) => CONTROL.test(text) || SURROGATE.test(text);

/**
 * Whether a run of letters and digits occurs in the document's JSON, without
 * writing it: such a run never crosses the quotes and punctuation between
 * tokens, so each string the JSON holds is tested alone, as JSON writes it.
 */
export function inDocumentJson(doc: PmNode, word: string): boolean {
  // A run of an escape holds at most five letters and digits ("u001f"), and the
  // run goes on only into the string's own text after it: a longer word is in a
  // string's JSON only when the string holds the word past its first five.
  const tail = word.slice(5);
  // A string JSON writes without escapes of letters is, as far as its runs go, itself between two quotes.
  const inString = (value: string) => value.includes(tail) && (escapesToLetters(value) ? JSON.stringify(value).includes(word) : value.includes(word));
  const written = (value: unknown) => (typeof value === "string" ? inString(value) : JSON.stringify(value).includes(word));
  // Node and mark types are a few names, each told once.
  const seenNames = new Map<string, boolean>();
  const nameWritten = (name: string) => {
    let known = seenNames.get(name);
    if (known === undefined) seenNames.set(name, (known = written(name)));
    return known;
  };
  // Attributes are read name by name, without writing each node's: their
  // names and values are JSON tokens of their own. Attribute sets are
  // mostly shared between nodes (a type's defaults), so each is read once.
  const seenAttrs = new Map<object, boolean>();
  const inAttrs = (attrs: Record<string, unknown>) => {
    let known = seenAttrs.get(attrs);
    if (known === undefined) {
      known = false;
      for (const name of Object.keys(attrs)) {
        const value = attrs[name];
        // What JSON leaves out of an object.
        if (value === undefined || typeof value === "function" || typeof value === "symbol") continue;
        if (written(name) || written(value)) {
          known = true;
          break;
        }
      }
      seenAttrs.set(attrs, known);
    }
    return known;
  };
  let found = false;
  const visit = (node: PmNode) => {
    if (found) return false;
    found =
      nameWritten(node.type.name) ||
      inAttrs(node.attrs) ||
      (node.isText && written(node.text)) ||
      node.marks.some((mark) => nameWritten(mark.type.name) || inAttrs(mark.attrs));
    return !found;
  };
  visit(doc);
  if (!found) doc.descendants(visit);
  return found;
}

/** A text as Markdown that reads back as exactly that text. */
export function escapeFill(text: string): string {
  return text
    .replace(/[\\`*_~[\]<>#|!&]/g, "\\$&")
    .replace(/^(\d+)([.)])/, "$1\\$2")
    .replace(/^([-+=])/, "\\$1");
}

interface FragmentRange {
  /** The position of the text block the fragment lies in. */
  block: number;
  from: number;
  to: number;
  text: string;
  manual: boolean;
  group: number;
}

/** Masks the text between markers; the markers stay as they are. */
async function maskAroundMarkers(text: string, nonce: string, masker: Pick<PrivacyMasker, "mask">): Promise<string> {
  const parts: string[] = [];
  let at = 0;
  for (const found of markersIn(text, nonce)) {
    parts.push(await masker.mask(text.slice(at, found.index)), text.slice(found.index, found.end));
    at = found.end;
  }
  parts.push(await masker.mask(text.slice(at)));
  return parts.join("");
}

interface Fills {
  texts: string[];
  groups: number[];
  consent: boolean[];
}

function addFill(fills: Fills, text: string, group: number, manual: boolean): number {
  fills.texts.push(text);
  fills.groups.push(group);
  fills.consent.push(manual);
  return fills.texts.length;
}

/** The release's shortcuts, each giving what the general path gives; tests turn them off to compare. */
export const releaseShortcuts = { screenedBlocks: true };

/**
 * Whether each span's first two characters lie in one text node of the block:
 * then its placeholder takes that node's formatting whether it is given the
 * formatting of the value's first character or left to find it, so the
 * screened document's block is the one the marker document would rebuild.
 */
function placedAlike(block: PmNode, spans: readonly { start: number; end: number }[]): boolean {
  for (const span of spans) {
    if (span.end - span.start < 2) return false;
    let inOne = false;
    for (let i = 0, offset = 0; i < block.childCount && offset <= span.start; i++) {
      const child = block.child(i);
      const end = offset + child.nodeSize;
      if (child.isText && offset <= span.start && span.start + 2 <= end) inOne = true;
      offset = end;
    }
    if (!inOne) return false;
  }
  return true;
}

/**
 * The document with placeholders outside the fragments and a marker for each
 * text piece inside them. A block without fragments is the screened
 * document's (`screened`) where that is the one it would be rebuilt as.
 */
function markerDocument(doc: PmNode, screened: PmNode, blocks: readonly MaskedBlock[], fragments: readonly FragmentRange[], vault: PrivacyVault, nonce: string, fills: Fills): PmNode {
  const changes = new Map<number, Replacement[]>();
  const add = (block: number, replacement: Replacement) => {
    const inBlock = changes.get(block);
    if (inBlock) inBlock.push(replacement);
    else changes.set(block, [replacement]);
  };
  const byBlock = new Map<number, FragmentRange[]>();
  for (const fragment of fragments) {
    const inBlock = byBlock.get(fragment.block);
    if (inBlock) inBlock.push(fragment);
    else byBlock.set(fragment.block, [fragment]);
  }
  const nodes = new Map<number, PmNode>();
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    nodes.set(pos, node);
    return false;
  });
  for (const block of blocks) {
    const inside = byBlock.get(block.pos) ?? [];
    const node = nodes.get(block.pos);
    if (releaseShortcuts.screenedBlocks && inside.length === 0 && node && placedAlike(node, block.spans)) continue;
    for (const span of block.spans) {
      const from = block.pos + 1 + span.start;
      const to = block.pos + 1 + span.end;
      if (inside.some((f) => f.from <= from && to <= f.to)) continue;
      // The formatting the value's first character has in the document as it is.
      const marks = node ? node.resolve(span.start + 1).marks() : doc.resolve(from + 1).marks();
      add(block.pos, { start: span.start, end: span.end, text: placeholderFor(vault.entry(span.id)?.kind ?? span.kind, span.id), marks });
    }
  }
  for (const fragment of fragments) {
    const base = fragment.block + 1;
    const block = nodes.get(fragment.block);
    // Walked inside its own block: a walk from the document's top passes every block before it.
    const walk = (visit: (node: PmNode, pos: number) => boolean) =>
      block ? block.nodesBetween(fragment.from - base, fragment.to - base, (node, pos) => visit(node, pos + base)) : doc.nodesBetween(fragment.from, fragment.to, visit);
    walk((node, pos) => {
      if (!node.isText) return true;
      const from = Math.max(pos, fragment.from);
      const to = Math.min(pos + node.nodeSize, fragment.to);
      if (from >= to) return false;
      const piece = node.text!.slice(from - pos, to - pos);
      const inCode = node.marks.some((mark) => mark.type.name === "code");
      // Code keeps its text as written, so a backquote in it cannot be carried.
      if (inCode && piece.includes("`")) throw new PrivacyReleaseError("unsupported");
      const n = addFill(fills, inCode ? piece : escapeFill(piece), fragment.group, fragment.manual);
      add(fragment.block, { start: from - base, end: to - base, text: marker(nonce, n), marks: node.marks });
      return false;
    });
  }
  return releaseShortcuts.screenedBlocks ? replaceInBlocksOver(doc, screened, changes) : replaceInBlocksOver(doc, null, changes);
}

interface SpanChar {
  ch: string;
  pos: number;
}

/** The characters carrying the comment's mark, without tracked insertions, one line feed per block boundary passed. */
function commentCharacters(doc: PmNode, commentId: string): SpanChar[] {
  const chars: SpanChar[] = [];
  let blocks = 0;
  let lastBlock = -1;
  doc.descendants((node, pos) => {
    if (node.isTextblock) {
      blocks++;
      return true;
    }
    if (!node.isText) return !node.isInline;
    const commented = node.marks.some((mark) => mark.type.name === "comment" && mark.attrs.commentId === commentId);
    if (!commented || node.marks.some((mark) => mark.type.name === "insertion")) return false;
    if (lastBlock >= 0) for (let i = lastBlock; i < blocks; i++) chars.push({ ch: "\n", pos: -1 });
    lastBlock = blocks;
    for (let i = 0; i < node.text!.length; i++) chars.push({ ch: node.text![i]!, pos: pos + i });
    return false;
  });
  return chars;
}

/** The commented span, screened (placeholders) or with markers over the released runs. */
function spanForm(chars: readonly SpanChar[], blocks: readonly MaskedBlock[], fragments: readonly FragmentRange[] | null, vault: PrivacyVault, nonce: string, fills: Fills): string {
  if (chars.length === 0) return "";
  // In document order and apart (the screened document's replacement refuses overlaps), so found by halving.
  const accepted = blocks.flatMap((block) => block.spans.map((span) => ({ from: block.pos + 1 + span.start, to: block.pos + 1 + span.end, span })));
  const present = new Set(chars.map((c) => c.pos));
  const acceptedAt = (pos: number) => {
    let low = 0;
    let high = accepted.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (accepted[mid]!.from <= pos) low = mid + 1;
      else high = mid;
    }
    const found = accepted[low - 1];
    return found && pos < found.to ? found : undefined;
  };
  const fragmentAt = (pos: number) => (fragments ? fragments.find((f) => f.from <= pos && pos < f.to) : undefined);
  let out = "";
  for (let i = 0; i < chars.length; ) {
    const { ch, pos } = chars[i]!;
    const fragment = pos >= 0 ? fragmentAt(pos) : undefined;
    if (fragment) {
      let j = i;
      let run = "";
      while (j < chars.length && chars[j]!.pos >= 0 && fragmentAt(chars[j]!.pos) === fragment && (j === i || chars[j]!.pos === chars[j - 1]!.pos + 1)) run += chars[j++]!.ch;
      out += marker(nonce, addFill(fills, run, fragments!.length + fills.texts.length, fragment.manual));
      i = j;
      continue;
    }
    const owner = pos >= 0 ? acceptedAt(pos) : undefined;
    if (!owner) {
      out += ch;
      i++;
      continue;
    }
    // One placeholder for the value; only the part inside the comment when it reaches past it.
    let j = i;
    let part = "";
    while (j < chars.length && chars[j]!.pos >= 0 && acceptedAt(chars[j]!.pos) === owner) part += chars[j++]!.ch;
    let whole = true;
    for (let p = owner.from; p < owner.to; p++) if (!present.has(p)) whole = false;
    const kind = vault.entry(owner.span.id)?.kind ?? owner.span.kind;
    out += placeholderFor(kind, whole ? owner.span.id : vault.idFor(part, kind));
    i = j;
  }
  return out;
}

/**
 * The release plan of one request over `doc`, or null when no valid Not
 * private span is in it. `commentId`: the comment whose span the request sends.
 */
export async function prepareRelease(
  doc: PmNode,
  masker: Pick<PrivacyMasker, "maskBlocks" | "mask" | "vault">,
  { commentId, random }: { commentId?: string; random?: () => Uint8Array } = {},
): Promise<ReleasePlan | null> {
  const spans = validNotPrivateSpans(doc);
  if (spans.length === 0) return null;
  const nonce = releaseNonce((drawn) => inDocumentJson(doc, drawn), random);
  const blocks = await maskDocumentBlocks(doc, masker);
  const byPos = new Map(blocks.map((block) => [block.pos, block]));
  const vault = masker.vault;
  const fragments: FragmentRange[] = [];
  const plain: string[] = [];
  const revealed: string[] = [];
  const duplicateChecks: DuplicateCheck[] = [];
  for (const span of spans) {
    const blockPos = doc.resolve(span.from).before();
    const block = byPos.get(blockPos);
    if (!block) continue;
    const base = blockPos + 1;
    const manual = span.manualConsent !== null;
    const found = releasableFragments(block.text, { start: span.from - base, end: span.to - base }, block.candidates, manual);
    for (const fragment of found.fragments) fragments.push({ block: blockPos, from: base + fragment.start, to: base + fragment.end, text: fragment.text, manual, group: fragments.length });
    if (span.duplicateConsent) duplicateChecks.push({ fragments: found.fragments.map((f) => f.text), revealed: found.revealed, values: span.duplicateConsent.values });
    else {
      plain.push(...found.fragments.map((f) => f.text));
      revealed.push(...found.revealed);
    }
  }
  const screenedTree = replaceMaskedSpans(doc, blocks, vault);
  // The marker document shares the screened document's blocks that hold no released text.
  const writing = new MaskedWriting();
  const screenedDoc = await masker.mask(maskedDocumentMarkdown(screenedTree, writing));
  const chars = commentId === undefined ? [] : commentCharacters(doc, commentId);
  const none: Fills = { texts: [], groups: [], consent: [] };
  const screenedSpan = spanForm(chars, blocks, null, vault, nonce, none);
  const plan: ReleasePlan = {
    snapshot: doc,
    nonce,
    screened: { doc: screenedDoc, span: screenedSpan },
    markers: { doc: screenedDoc, span: screenedSpan },
    fills: [],
    fillGroups: [],
    fillConsent: [],
    fragments: plain,
    revealed: [...new Set(revealed)],
    duplicateChecks,
  };
  if (fragments.length === 0) return plan;
  const fills: Fills = { texts: [], groups: [], consent: [] };
  const markerDoc = await maskAroundMarkers(maskedDocumentMarkdown(markerDocument(doc, screenedTree, blocks, fragments, vault, nonce, fills), writing), nonce, masker);
  const markerSpan = await maskAroundMarkers(spanForm(chars, blocks, fragments, vault, nonce, fills), nonce, masker);
  return { ...plan, markers: { doc: markerDoc, span: markerSpan }, fills: fills.texts, fillGroups: fills.groups, fillConsent: fills.consent };
}

/** A chat message as the release handles it. */
export interface ReleaseMessage extends GuardedMessage {
  content?: string | null;
}

export interface ReleasedMessage extends ReleaseMessage {
  placements: ReleasedRange[];
}

const FORMATTING_ONLY = /^[*_~`]+$/;

/** Messages built from the marker texts with every marker replaced by its fill, and where each fill landed. */
export function placeReleasedFills(
  messages: readonly ReleaseMessage[],
  fills: readonly string[],
  nonce: string,
  fillGroups: readonly number[],
  fillConsent: readonly boolean[],
): ReleasedMessage[] {
  const used = new Set<number>();
  return messages.map((message) => {
    const content = typeof message.content === "string" ? message.content : "";
    if (message.role === "tool" || (message.tool_calls?.length ?? 0) > 0) {
      if (content.includes(nonce) || JSON.stringify(message.tool_calls ?? []).includes(nonce)) throw new PrivacyReleaseError("unsupported");
      return { ...message, placements: [] };
    }
    const placements: ReleasedRange[] = [];
    let out = "";
    let at = 0;
    for (const found of markersIn(content, nonce)) {
      const n = found.n;
      if (!(n >= 1 && n <= fills.length) || used.has(n)) throw new PrivacyReleaseError("unsupported");
      used.add(n);
      out += content.slice(at, found.index);
      const fill = fills[n - 1]!;
      placements.push({ start: out.length, end: out.length + fill.length, group: fillGroups[n - 1]!, manual: fillConsent[n - 1]! });
      out += fill;
      at = found.end;
    }
    out += content.slice(at);
    if (out.includes(nonce)) throw new PrivacyReleaseError("unsupported");
    // Formatting the writer put between two pieces of one fragment joins them again.
    const merged: ReleasedRange[] = [];
    for (const placement of placements) {
      const last = merged[merged.length - 1];
      if (last && last.group === placement.group && FORMATTING_ONLY.test(out.slice(last.end, placement.start))) last.end = placement.end;
      else merged.push({ ...placement });
    }
    return { ...message, content: typeof message.content === "string" ? out : message.content ?? null, placements: merged };
  });
}

const PLACEHOLDER_LIKE = /PII[^A-Za-z0-9]{1,24}(?:type|id)\b/g;
const normalised = (text: string) => text.toLowerCase().replace(/\s+/g, " ").trim();

/** A text's normalised views: as written, NFKC, and every decoded view. */
function normalisedViews(text: string): string[] {
  const views = new Set([normalised(text), normalised(text.normalize("NFKC"))]);
  for (const view of textViews(text).views) {
    views.add(normalised(view.m.text));
    views.add(normalised(view.m.text.normalize("NFKC")));
  }
  return [...views].filter((view) => view !== "");
}

function occursIn(haystack: string, needle: string, wholeWord: boolean): boolean {
  for (let at = haystack.indexOf(needle); at !== -1; at = haystack.indexOf(needle, at + 1)) {
    if (!wholeWord || isWholeWord(haystack, at, at + needle.length)) return true;
  }
  return false;
}

/** Whether released fragments or revealed values give away one of the masked values. */
export function releaseConflicts(masked: readonly { value: string; kind: string }[], fragments: readonly string[], revealed: readonly string[]): boolean {
  const fragmentViews = fragments.flatMap(normalisedViews);
  const revealedViews = revealed.flatMap(normalisedViews);
  for (const { value, kind } of masked) {
    const valueViews = normalisedViews(value);
    const whole = kind !== "MANUAL";
    if (valueViews.some((view) => fragmentViews.some((fragment) => occursIn(fragment, view, whole)))) return true;
    if (revealedViews.some((shown) => valueViews.some((view) => occursIn(view, shown, true)))) return true;
  }
  return false;
}

/** Every vault value a placeholder of the messages stands for, in any view of their texts. */
function placeholderValues(messages: readonly ReleaseMessage[], vault: PrivacyVault, staticText: string): { value: string; kind: string }[] {
  const values = new Map<string, string>();
  const texts: string[] = [];
  for (const message of messages) {
    let content = typeof message.content === "string" ? message.content : "";
    if (message.role === "system" && staticText !== "") content = content.split(staticText).join("");
    texts.push(content);
    for (const call of message.tool_calls ?? []) texts.push(call.function.arguments);
  }
  for (const text of texts) {
    const { views, complete } = textViews(text);
    if (!complete) throw new PrivacyReleaseError("unsupported");
    for (const view of [{ m: { text }, settled: false, path: [] as string[] }, ...views]) {
      const found = findPlaceholders(view.m.text);
      // Placeholder-shaped text the reader cannot parse could stand for anything.
      if (view.settled && !view.path.includes("reader") && (view.m.text.match(PLACEHOLDER_LIKE)?.length ?? 0) > found.length) throw new PrivacyReleaseError("unsupported");
      for (const placeholder of found) {
        const entry = placeholder.id !== null ? vault.entry(placeholder.id) : undefined;
        if (entry) values.set(entry.value, entry.kind);
      }
    }
  }
  return [...values].map(([value, kind]) => ({ value, kind }));
}

const TOOL_CALL_ID = /^call_[0-9a-f]{20}$/;

export interface ReleaseGuardOptions {
  screened: readonly ReleaseMessage[];
  released: readonly ReleasedMessage[];
  fragments: readonly string[];
  revealed: readonly string[];
  duplicateChecks: readonly DuplicateCheck[];
  vault: PrivacyVault;
  manualTerms(): readonly PrivateTerm[];
  verify(): void;
  toolRounds: boolean;
  offeredTools: ReadonlySet<string>;
  nonce: string;
  staticText: string;
}

/** The last step before each chat request: released messages in place of their screened twins, then every check. */
export function releaseGuard(options: ReleaseGuardOptions): { outbound<M extends ReleaseMessage>(messages: readonly M[]): M[] } {
  return {
    outbound<M extends ReleaseMessage>(messages: readonly M[]): M[] {
      options.verify();
      const out = messages.map((message) => ({ ...message }));
      const placements = new Map<number, ReleasedRange[]>();
      options.released.forEach((released, i) => {
        if (released.placements.length === 0) return;
        const screened = options.screened[i];
        const now = out[i];
        const same = !!screened && !!now && now.role === screened.role && now.content === screened.content && !(now.tool_calls?.length ?? 0);
        // A trimmed or changed conversation cannot carry the release: nothing half-released goes out.
        if (!same) throw new PrivacyReleaseError("unsupported");
        out[i] = { ...now, content: released.content } as M;
        placements.set(i, released.placements);
      });
      const renamed = new Map<string, string>();
      for (const message of out) {
        if (!options.toolRounds && (message.role === "tool" || (message.tool_calls?.length ?? 0) > 0)) throw new PrivacyReleaseError("unsupported");
        if (message.tool_calls) {
          message.tool_calls = message.tool_calls.map((call) => {
            if ((call.type ?? "function") !== "function" || !options.offeredTools.has(call.function.name)) throw new PrivacyReleaseError("unsupported");
            if (TOOL_CALL_ID.test(call.id)) return call;
            const id = newToolCallId();
            renamed.set(call.id, id);
            return { ...call, id };
          });
        }
      }
      const known = new Set(out.flatMap((message) => (message.tool_calls ?? []).map((call) => call.id)));
      for (const message of out) {
        if (message.tool_call_id !== undefined) {
          const id = renamed.get(message.tool_call_id) ?? message.tool_call_id;
          if (!known.has(id)) throw new PrivacyReleaseError("unsupported");
          message.tool_call_id = id;
        }
        if (JSON.stringify(message).includes(options.nonce)) throw new PrivacyReleaseError("unsupported");
      }
      const masked = placeholderValues(out, options.vault, options.staticText);
      if (releaseConflicts(masked, options.fragments, options.revealed)) throw new PrivacyReleaseError("conflict");
      for (const check of options.duplicateChecks) {
        const allowed = new Set(check.values.flatMap(normalisedViews));
        const kept = masked.filter((entry) => !normalisedViews(entry.value).some((view) => allowed.has(view)));
        if (releaseConflicts(kept, check.fragments, check.revealed)) throw new PrivacyReleaseError("conflict");
      }
      const terms = options.manualTerms().map(normalizeManualTerm);
      out.forEach((message, i) => {
        const released = placements.get(i);
        if (!released) guardMessages([message], options.vault, terms);
        else if (containsProtectedText(message.content ?? "", options.vault, terms, released)) throw new PrivacyLeakError();
      });
      return out;
    },
  };
}
