import type { QuestionRecord } from "../session/templateController";
import { commentState, type ReviewBatch, type ReviewComment, type ToolTurn } from "../changes/records";
import type { Piece } from "../changes/reviewMarkQueries";
import type { ReviewItem } from "../session/reviewItems";

// What the sidebar shows, derived from the session on every render.

export const SIDEBAR_KEY = "korvel.sidebar";
export const SIDEBAR_MIN = 280;
export const SIDEBAR_MAX = 480;
export const SIDEBAR_DEFAULT = 340;
export const DRAWER_BELOW = 760;

export interface SidebarFrame {
  width: number;
  open: boolean;
}

export const clampSidebarWidth = (width: number) => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));

export function readSidebarFrame(raw: string | null, windowWidth: number): SidebarFrame {
  let value: unknown = null;
  try {
    value = raw == null ? null : JSON.parse(raw);
  } catch {
    value = null;
  }
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const width = typeof record.width === "number" && Number.isFinite(record.width) ? clampSidebarWidth(record.width) : SIDEBAR_DEFAULT;
  const open = typeof record.open === "boolean" ? record.open : windowWidth >= DRAWER_BELOW;
  return { width, open };
}

export type SidebarFilter = "all" | "pending" | "discussions" | "resolved" | "questions" | "edits";

export const FILTERS: { value: SidebarFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "pending", label: "Pending" },
  { value: "discussions", label: "Discussions" },
  { value: "resolved", label: "Resolved" },
];

export const TEMPLATE_FILTERS: { value: SidebarFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "questions", label: "Questions" },
  { value: "edits", label: "Edits" },
  { value: "pending", label: "Pending" },
  { value: "discussions", label: "Discussions" },
  { value: "resolved", label: "Resolved" },
];

export function filterKeeps(filter: SidebarFilter, comment: ReviewComment): boolean {
  switch (filter) {
    case "all":
      return true;
    case "pending":
      return commentState(comment).outstanding;
    case "discussions":
      return comment.mode === "thread";
    case "resolved":
      return commentState(comment).resolved;
    case "questions":
      return false;
    case "edits":
      return comment.mode === "edit";
  }
}

function questionKept(filter: SidebarFilter, question: QuestionRecord): boolean {
  switch (filter) {
    case "all":
    case "questions":
      return true;
    case "pending":
      return question.resolution === undefined;
    case "resolved":
      return question.resolution !== undefined;
    default:
      return false;
  }
}

// Template mode

export type TemplateEntry =
  | { kind: "question"; id: string; placed: boolean; question: QuestionRecord }
  | { kind: "edit" | "discussion"; id: string; placed: boolean; comment: ReviewComment };

/** The review list under the sidebar's filter, each item with its record. */
export function templateEntries(
  items: readonly ReviewItem[],
  questions: readonly QuestionRecord[],
  comments: readonly ReviewComment[],
  filter: SidebarFilter,
): TemplateEntry[] {
  const questionById = new Map(questions.map((question) => [question.id, question]));
  const commentById = new Map(comments.map((comment) => [comment.id, comment]));
  const entries: TemplateEntry[] = [];
  for (const item of items) {
    const placed = item.pos !== undefined;
    if (item.kind === "question") {
      const question = questionById.get(item.id);
      if (question && questionKept(filter, question)) entries.push({ kind: "question", id: item.id, placed, question });
    } else {
      const comment = commentById.get(item.id);
      if (comment && filterKeeps(filter, comment)) entries.push({ kind: item.kind, id: item.id, placed, comment });
    }
  }
  return entries;
}

const entryOpen = (entry: TemplateEntry) =>
  entry.kind === "question" ? entry.question.resolution === undefined : commentState(entry.comment).outstanding;

/** Where "No longer placed in the document" goes: before the first unplaced entry, when one of them is still open; else -1. */
export function unplacedDivider(entries: readonly TemplateEntry[]): number {
  const first = entries.findIndex((entry) => !entry.placed);
  return first >= 0 && entries.slice(first).some((entry) => !entry.placed && entryOpen(entry)) ? first : -1;
}

export const stepNoun = (filter: SidebarFilter) => (filter === "questions" ? "question" : filter === "edits" ? "change" : "item");

const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function templateCountLine(unresolved: number, pendingEdits: number): string {
  return `${unresolved} unresolved ${unresolved === 1 ? "question" : "questions"} · ${counted(pendingEdits, "pending edit", "pending edits")}`;
}

export function listedComments(comments: readonly ReviewComment[], spans: ReadonlyMap<string, Piece>): ReviewComment[] {
  return comments
    .map((comment, index) => ({ comment, index, start: spans.get(comment.id)?.from }))
    .filter(({ comment }) => comment.archivedAt === undefined)
    .sort((a, b) => {
      if (a.start !== b.start) {
        if (a.start === undefined) return 1;
        if (b.start === undefined) return -1;
        return a.start - b.start;
      }
      return a.index - b.index;
    })
    .map(({ comment }) => comment);
}

export function archivedComments(comments: readonly ReviewComment[]): ReviewComment[] {
  return comments.filter((comment) => comment.archivedAt !== undefined).sort((a, b) => b.archivedAt! - a.archivedAt!);
}

/** The session's batches, then one "done" record per batch known only from its comments. */
export function sidebarBatches(batches: readonly ReviewBatch[], comments: readonly ReviewComment[]): ReviewBatch[] {
  const list = [...batches];
  const known = new Set(batches.map((batch) => batch.id));
  for (const comment of comments) {
    const id = comment.batchId;
    if (id === undefined || known.has(id)) continue;
    known.add(id);
    list.push({ id, status: "done", siteIds: comments.filter((c) => c.batchId === id).map((c) => c.id), skipped: [], startedAt: 0 });
  }
  return list;
}

/** The proposal one step from the focused one, wrapping; the first or last without one. */
export function stepTarget<T extends { id: string }>(proposals: readonly T[], focusedId: string | null, direction: 1 | -1): T | undefined {
  if (proposals.length === 0) return undefined;
  const index = focusedId === null ? -1 : proposals.findIndex((comment) => comment.id === focusedId);
  if (index < 0) return direction === 1 ? proposals[0] : proposals[proposals.length - 1];
  return proposals[(index + direction + proposals.length) % proposals.length];
}

export function statusLabel(comment: ReviewComment, openBlanks = 0): string {
  switch (comment.status) {
    case "pending":
      return comment.mode === "thread" ? "Discussion" : "Queued";
    case "working":
      return "Working";
    case "proposed":
      return openBlanks > 0 ? `Proposed · ${openBlanks} ${openBlanks === 1 ? "blank" : "blanks"}` : "Proposed";
    case "accepted":
      return "Accepted";
    case "rejected":
      return "Rejected";
    case "error":
      return "Error";
    case "stale":
      return "Text changed";
    case "cancelled":
      return "Cancelled";
  }
}

// Batch cards

export const REQUEST_LIMIT = 280;

export function shortenRequest(text: string): string {
  if (text.length <= REQUEST_LIMIT) return text;
  const space = text.lastIndexOf(" ", REQUEST_LIMIT);
  const cut = space > 0 ? text.slice(0, space) : text.slice(0, REQUEST_LIMIT);
  return `${cut.trimEnd()}…`;
}

export const BATCH_BADGES: Record<ReviewBatch["status"], string> = {
  planning: "Planning",
  running: "Working",
  done: "Done",
  error: "Error",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
};

export interface BatchSites {
  sites: ReviewComment[];
  finished: number;
  proposals: ReviewComment[];
  failed: number;
}

export function batchSites(batch: ReviewBatch, comments: readonly ReviewComment[]): BatchSites {
  const byId = new Map(comments.map((comment) => [comment.id, comment]));
  const sites = batch.siteIds.map((id) => byId.get(id)).filter((c): c is ReviewComment => c !== undefined && c.archivedAt === undefined);
  return {
    sites,
    finished: sites.filter((c) => c.status !== "pending" && c.status !== "working").length,
    proposals: sites.filter((c) => c.status === "proposed"),
    failed: sites.filter((c) => c.status === "error" || c.status === "stale" || c.status === "cancelled").length,
  };
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function batchProgress(batch: ReviewBatch, sites: BatchSites): string {
  switch (batch.status) {
    case "planning":
      return "Reading the document and choosing what to change…";
    case "running":
      return `${sites.finished} of ${sites.sites.length} ${plural(sites.sites.length, "site", "sites")} finished`;
    case "cancelled":
      return "Cancelled — settled changes are still below.";
    case "done": {
      if (batch.note) return batch.note;
      const count = sites.proposals.length;
      let text = `${count === 0 ? "No" : count} pending ${plural(count, "change", "changes")} below`;
      if (sites.failed > 0) text += `; ${sites.failed} ${plural(sites.failed, "site", "sites")} failed`;
      return `${text}.`;
    }
    default:
      return "";
  }
}

export function skippedText(count: number): string {
  return count === 1
    ? "1 place the agent named couldn't be matched to the document."
    : `${count} places the agent named couldn't be matched to the document.`;
}

// Messages

export type InlineToken =
  | { kind: "text"; text: string }
  | { kind: "code" | "bold" | "italic"; text: string }
  | { kind: "cite"; number: number; text: string };

const ITALIC_UNDERSCORE_END = /[\s.,!?;:)]/;

/** One left-to-right scan of a line for code, bold, italic and bracketed citations. */
export function inlineTokens(line: string): InlineToken[] {
  const tokens: InlineToken[] = [];
  let plain = "";
  const flush = () => {
    if (plain !== "") tokens.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < line.length) {
    const rest = line.slice(i);
    let match: RegExpExecArray | null;
    if ((match = /^`([^`]+)`/.exec(rest))) {
      flush();
      tokens.push({ kind: "code", text: match[1]! });
    } else if ((match = /^\*\*([^*]+)\*\*/.exec(rest))) {
      flush();
      tokens.push({ kind: "bold", text: match[1]! });
    } else if ((match = /^\*(?!\s)([^*]+)\*/.exec(rest))) {
      flush();
      tokens.push({ kind: "italic", text: match[1]! });
    } else if (
      (i === 0 || /\s/.test(line[i - 1]!)) &&
      (match = /^_([^_]+)_/.exec(rest)) &&
      (i + match[0].length === line.length || ITALIC_UNDERSCORE_END.test(line[i + match[0].length]!))
    ) {
      flush();
      tokens.push({ kind: "italic", text: match[1]! });
    } else if ((match = /^\[(\d+)\](?!\()/.exec(rest))) {
      flush();
      tokens.push({ kind: "cite", number: Number(match[1]), text: match[0] });
    } else {
      plain += line[i];
      i++;
      continue;
    }
    i += match[0].length;
  }
  flush();
  return tokens;
}

export interface Source {
  title?: string;
  url?: string;
  site?: string;
}

/** Sources known by citation number from the tool messages up to and including message `upTo`. */
export function knownSources(comment: ReviewComment, upTo: number): Map<number, Source> {
  const sources = new Map<number, Source>();
  comment.messages.slice(0, upTo + 1).forEach((message) => {
    for (const turn of message.toolTurns ?? []) {
      for (const result of turn.results ?? []) {
        const cite = Number(result.cite);
        if (Number.isInteger(cite)) sources.set(cite, { title: result.title, url: result.url, site: typeof result.site === "string" ? result.site : undefined });
      }
    }
  });
  return sources;
}

export function sourceTitle(source: Source): string {
  return `${source.title ?? ""} — ${source.site ?? source.url ?? ""}`;
}

function hostOf(address: string): string {
  try {
    return new URL(address).host.replace(/^www\./, "");
  } catch {
    return address;
  }
}

const quoted = (value: unknown) => `"${typeof value === "string" ? value : ""}"`;
const argument = (turn: ToolTurn, name: string): unknown =>
  turn[name] ?? (typeof turn.arguments === "object" && turn.arguments !== null ? (turn.arguments as Record<string, unknown>)[name] : undefined);

export function toolChipText(turn: ToolTurn): string {
  const failed = typeof turn.error === "string" && turn.error !== "";
  const title = argument(turn, "title");
  switch (turn.name) {
    case "web_fetch":
      return `${failed ? "Couldn't read " : "Read "}${hostOf(String(turn.url ?? argument(turn, "url") ?? ""))}`;
    case "read_document":
      return typeof title === "string" && title !== "" ? `Read ${quoted(title)}` : "Read the document";
    case "read_template_section":
      if (failed) return "Couldn't read a section";
      return typeof title === "string" && title !== "" ? `Read ${quoted(title)}` : "Read a section";
    case "find_in_document": {
      if (failed) return "Couldn't search the document";
      const matches = turn.matches;
      const none = Array.isArray(matches) ? matches.length === 0 : matches === 0;
      return none ? `No mention of ${quoted(argument(turn, "query"))} in the document` : `Found ${quoted(argument(turn, "query"))} in the document`;
    }
    default: {
      if (failed) return "Search failed";
      const count = turn.results?.length ?? 0;
      return `Searched ${quoted(argument(turn, "query"))}${count > 0 ? `· ${count} sources` : ""}`;
    }
  }
}

