import type { ToolTurn } from "../changes/records";
import { buildAgentTools, executeAgentTool, isDocumentTool } from "./agentTools";
import type { ChatFunction, ToolCall } from "./chatTypes";
import type { DocumentDigest } from "./documentDigest";
import { DOCUMENT_EDIT_RULES, ENVELOPE_RULES, PRIVACY_RULES, TEMPLATE_EDIT_RULES, writeRegions, type AgentTarget } from "./prompts";
import { runToolLoop } from "./toolLoop";

// The planning request of a whole-document feedback pass: the model names the
// places that must change ("sites"), each with a verbatim quote and what to
// change there; other agents then make the edits. The plan is a bare JSON
// object with no version field, and a plan that cannot be read ends the pass
// (no repair turn is asked for).

export const MAX_SITES = 20;
export const QUOTE_MIN = 4;
export const QUOTE_MAX = 800;
export const PLANNER_FREE_LOOKUPS = 24;

export const NO_JSON_OBJECT = "The agent's plan contained no JSON object";
export const NOT_JSON = "The agent's plan was not valid JSON";
export const NO_SITES_LIST = 'The agent\'s plan had no "sites" list';
export const NO_USABLE_SITES = "None of the sites in the agent's plan were usable — try rephrasing the feedback.";

export interface FeedbackSite {
  quote: string;
  instruction: string;
  context?: string;
}

export type PlanParse = { ok: true; sites: FeedbackSite[] } | { ok: false; failure: "parse" | "sites"; message: string };

const PLANNER_PROMPT = `You are an editing planner working inside a document editor. The user has given one piece of feedback about the whole document. Find the specific places in the document that must change for the feedback to be met, and describe the change each one needs. You do not edit anything yourself: other agents will make the edits, one place at a time.

Return ONLY a JSON object, no prose around it and no code fence:
{"sites":[{"quote":"...","context":"...","instruction":"..."}]}

Rules:
- "quote" is copied character-for-character from the document: the smallest contiguous passage that must change, usually one sentence, never more than one paragraph or ${QUOTE_MAX} characters, and never spanning a blank line.
- "context" is the few words immediately before the quote. Include it whenever the quote alone could appear more than once.
- "instruction" says what to change in that passage and why, in one sentence.
- Sites must not overlap each other.
- At most ${MAX_SITES} sites, most important first. If more places qualify, choose the ones that matter most.
- Quote only text you have seen verbatim.
- If nothing needs changing, return {"sites":[]}.`;

const OUTLINE_NOTE = `You have been given an outline of the document, not the document itself. The outline is not the document: never quote from it. Call read_document to read a section before quoting from it, and cover every section the feedback could apply to. Call find_in_document to see every place a term occurs. Both cost nothing, so prefer them to guessing.`;

export interface PlanMessageOptions {
  target?: AgentTarget;
  digest?: DocumentDigest | null;
  privacy?: boolean;
  envelope?: string;
}

export function buildFeedbackPlanMessages(documentText: string, feedback: string, options: PlanMessageOptions = {}) {
  const target = options.target ?? "document";
  if (target === "generate") throw new TypeError("Drafting from a template is not a review plan");
  const system = [PLANNER_PROMPT];
  if (options.digest) system.push(OUTLINE_NOTE);
  if (target !== "document") system.push(target === "template-edit" ? TEMPLATE_EDIT_RULES : DOCUMENT_EDIT_RULES, ENVELOPE_RULES);
  if (options.privacy) system.push(PRIVACY_RULES);

  let user: string;
  if (target === "document") {
    const lead = options.digest
      ? `DOCUMENT OUTLINE (the full text is not included — call read_document for any section you need):\n\n${options.digest.text}`
      : `FULL DOCUMENT:\n\n${documentText}`;
    user = `${lead}\n\n---\n\nFEEDBACK ABOUT THE WHOLE DOCUMENT:\n\n${feedback}`;
  } else {
    const kind = target === "template-edit" ? "template" : "document";
    const label = kind.toUpperCase();
    const whole = options.digest
      ? { lead: `The ${kind}'s outline. Its full text is not included; call read_document for any section you need:`, label: `${label} OUTLINE`, body: options.digest.text }
      : { lead: `The whole ${kind}:`, label, body: documentText };
    user = writeRegions([whole, { lead: `The user's feedback about the whole ${kind}:`, label: "FEEDBACK", body: feedback }], options.envelope);
  }
  return [
    { role: "system" as const, content: system.join("\n\n") },
    { role: "user" as const, content: user },
  ];
}

const FENCE = /^```[^\n`]*\n([\s\S]*?)\n```$/;

export function parseFeedbackPlan(reply: string): PlanParse {
  let text = reply.trim();
  const fenced = FENCE.exec(text);
  if (fenced) text = fenced[1]!;
  const first = text.indexOf("{");
  const last = text.lastIndexOf("}");
  if (first < 0 || last < first) return { ok: false, failure: "parse", message: NO_JSON_OBJECT };
  let value: unknown;
  try {
    value = JSON.parse(text.slice(first, last + 1));
  } catch {
    return { ok: false, failure: "parse", message: NOT_JSON };
  }
  const list = value !== null && typeof value === "object" ? (value as { sites?: unknown }).sites : undefined;
  if (!Array.isArray(list)) return { ok: false, failure: "parse", message: NO_SITES_LIST };
  const sites: FeedbackSite[] = [];
  for (const entry of list) {
    if (entry === null || typeof entry !== "object" || Array.isArray(entry)) continue;
    const { quote, instruction, context } = entry as Record<string, unknown>;
    if (typeof quote !== "string" || typeof instruction !== "string") continue;
    const q = quote.trim();
    const i = instruction.trim();
    if (q.length < QUOTE_MIN || q.length > QUOTE_MAX || /\n\s*\n/.test(q) || i === "") continue;
    const site: FeedbackSite = { quote: q, instruction: i };
    if (typeof context === "string" && context.trim() !== "") site.context = context.trim();
    sites.push(site);
  }
  if (list.length > 0 && sites.length === 0) return { ok: false, failure: "sites", message: NO_USABLE_SITES };
  return { ok: true, sites: sites.slice(0, MAX_SITES) };
}

export interface PlanOptions extends PlanMessageOptions {
  /** One model request; the caller binds it to the pass's run id. */
  chat: ChatFunction;
  runId: string;
  signal?: AbortSignal;
  now?: () => number;
  onToolTurns?: (turns: ToolTurn[]) => void;
  screenToolCalls?: (calls: ToolCall[]) => Promise<ToolCall[]>;
  screenAssistantText?: (text: string) => Promise<string>;
}

export type PlanResult =
  | { ok: true; sites: FeedbackSite[]; toolTurns: ToolTurn[] }
  | { ok: false; failure: "parse" | "sites"; message: string; toolTurns: ToolTurn[] };

export async function planFeedbackSites(documentText: string, feedback: string, options: PlanOptions): Promise<PlanResult> {
  const outline = options.digest ?? null;
  const tools = outline ? buildAgentTools({ search: false, fetch: false, readDocument: true, findInDocument: true }) : undefined;
  const offered = new Set((tools ?? []).map((tool) => tool.function.name));
  const loop = (digest: DocumentDigest | null, withTools: typeof tools) =>
    runToolLoop(buildFeedbackPlanMessages(documentText, feedback, { ...options, digest }), {
      chat: options.chat,
      tools: withTools,
      executeTool: (call, nextCite) => executeAgentTool(call, { docMarkdown: documentText, runId: options.runId, offered }, nextCite),
      isFreeTool: isDocumentTool,
      maxFreeSteps: PLANNER_FREE_LOOKUPS,
      signal: options.signal,
      ...(options.now ? { now: options.now } : {}),
      ...(options.onToolTurns ? { onToolTurns: options.onToolTurns } : {}),
      ...(options.screenToolCalls ? { screenToolCalls: options.screenToolCalls } : {}),
      ...(options.screenAssistantText ? { screenAssistantText: options.screenAssistantText } : {}),
    });
  let result = await loop(outline, tools);
  // An endpoint without tools cannot read past the outline: plan from the whole text instead.
  if (result.toolsUnsupported && outline) result = await loop(null, undefined);
  const parsed = parseFeedbackPlan(result.text);
  return parsed.ok ? { ...parsed, toolTurns: result.toolTurns } : { ...parsed, toolTurns: result.toolTurns };
}
