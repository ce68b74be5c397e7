import { errorText } from "../host/errors";
import type { ToolTurn } from "../changes/records";
import type { ChatGeneration, ChatMessage, ChatReply, ToolCall, ToolSchema } from "./chatTypes";

// One agent turn from the first request to the final text, within budgets of
// web lookups, document lookups and time; a turn that hits a budget ends with
// one last request with every tool withdrawn.

export const WEB_LOOKUPS_PER_TURN = 4;
export const FREE_LOOKUPS_PER_TURN = 12;
export const TURN_BUDGET_MS = 120_000;
export const HISTORY_LIMIT = 200;

export const AGENT_TOOL_NAMES = ["web_search", "web_fetch", "read_document", "find_in_document", "read_template_section"] as const;
export type AgentToolName = (typeof AGENT_TOOL_NAMES)[number];

export const WEB_LIMIT_TEXT = "The web lookup limit for this turn has been reached. Answer with the results already retrieved.";
export const FREE_LIMIT_TEXT = "The document lookup limit for this turn has been reached. Answer with what you have already read.";
const FINAL_REQUEST = "No further tool calls are possible — every tool has been withdrawn for this final reply. Answer now with what you already have";

export class CancelledError extends Error {
  constructor() {
    super("cancelled");
    this.name = "CancelledError";
  }
}

export interface ToolResult {
  resultJson: string;
  display: ToolTurn;
}

export interface ToolLoopOptions {
  chat(messages: ChatMessage[], tools?: ToolSchema[]): Promise<ChatReply>;
  tools?: ToolSchema[];
  executeTool(call: ToolCall, nextCite: () => number): Promise<ToolResult>;
  isFreeTool?(name: string): boolean;
  maxSteps?: number;
  maxFreeSteps?: number;
  budgetMs?: number;
  startCite?: number;
  now?(): number;
  signal?: AbortSignal;
  onToolTurns?(turns: ToolTurn[]): void;
  onToolsUnsupported?(): void;
  screenToolCalls?(calls: ToolCall[]): Promise<ToolCall[]>;
  screenAssistantText?(text: string): Promise<string>;
}

export interface ToolLoopResult {
  text: string;
  toolTurns: ToolTurn[];
  fetched: boolean;
  sourceUrls: string[];
  nextCite: number;
  toolsUnsupported: boolean;
  generation?: ChatGeneration;
}

export const isAgentToolName = (name: string): name is AgentToolName => (AGENT_TOOL_NAMES as readonly string[]).includes(name);

/** The result of a refused or failed call: the model reads {"error": message}. */
export function errorToolResult(call: ToolCall, message: string, extra: Partial<ToolTurn> = {}): ToolResult {
  const resultJson = JSON.stringify({ error: message });
  const name = isAgentToolName(call.function.name) ? call.function.name : "web_search";
  return { resultJson, display: { id: call.id, name, arguments: call.function.arguments, ...extra, result: resultJson, error: message } };
}

function check(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new CancelledError();
}

export async function runToolLoop(opening: readonly ChatMessage[], options: ToolLoopOptions): Promise<ToolLoopResult> {
  const maxSteps = options.maxSteps ?? WEB_LOOKUPS_PER_TURN;
  const maxFreeSteps = options.maxFreeSteps ?? FREE_LOOKUPS_PER_TURN;
  const budgetMs = options.budgetMs ?? TURN_BUDGET_MS;
  const now = options.now ?? (() => Date.now());
  const { signal } = options;
  const history = [...opening];
  let webUsed = 0;
  let freeUsed = 0;
  let cite = options.startCite ?? 1;
  let tools = options.tools;
  let offered = new Set((tools ?? []).map((tool) => tool.function.name));
  const started = now();
  const toolTurns: ToolTurn[] = [];
  const sourceUrls: string[] = [];
  let fetched = false;
  let toolsUnsupported = false;
  const nextCite = () => cite++;

  const send = async (withTools: ToolSchema[] | undefined): Promise<ChatReply> => {
    check(signal);
    try {
      return await options.chat(trimAgentHistory(history), withTools);
    } catch (error) {
      check(signal);
      throw error;
    }
  };
  const finish = (reply: ChatReply): ToolLoopResult => {
    const result: ToolLoopResult = { text: reply.content ?? "", toolTurns, fetched, sourceUrls, nextCite: cite, toolsUnsupported };
    if (reply.generation) result.generation = reply.generation;
    return result;
  };

  for (;;) {
    const reply = await send(tools);
    check(signal);
    if (reply.tools_unsupported && !toolsUnsupported) {
      toolsUnsupported = true;
      tools = undefined;
      offered = new Set();
      options.onToolsUnsupported?.();
    }
    if (!reply.tool_calls || reply.tool_calls.length === 0) return finish(reply);

    const calls = options.screenToolCalls ? await options.screenToolCalls(reply.tool_calls) : reply.tool_calls;
    const said = reply.content ?? "";
    const kept = said !== "" && options.screenAssistantText ? await options.screenAssistantText(said) : said;
    check(signal);
    const assistant: ChatMessage = { role: "assistant" };
    if (kept !== "") assistant.content = kept;
    assistant.tool_calls = calls;
    history.push(assistant);

    let hitLimit = false;
    const refusals = calls.map((call) => {
      const name = call.function.name;
      if (offered.has(name) && options.isFreeTool?.(name)) {
        if (freeUsed < maxFreeSteps) return (freeUsed++, null);
      } else if (webUsed < maxSteps) {
        return (webUsed++, null);
      }
      hitLimit = true;
      return offered.has(name) && options.isFreeTool?.(name) ? FREE_LIMIT_TEXT : WEB_LIMIT_TEXT;
    });
    const results = await Promise.all(
      calls.map(async (call, index) => {
        const refusal = refusals[index];
        if (refusal) return errorToolResult(call, refusal);
        try {
          return await options.executeTool(call, nextCite);
        } catch (error) {
          return errorToolResult(call, errorText(error));
        }
      }),
    );
    check(signal);
    const step: ToolTurn[] = [];
    results.forEach((result, index) => {
      history.push({ role: "tool", tool_call_id: calls[index]!.id, content: result.resultJson });
      const display = result.display;
      step.push(display);
      if (display.error !== undefined) return;
      if (display.name === "web_fetch") fetched = true;
      if (typeof display.url === "string") sourceUrls.push(display.url);
      for (const hit of display.results ?? []) if (typeof hit.url === "string") sourceUrls.push(hit.url);
    });
    toolTurns.push(...step);
    options.onToolTurns?.(step);

    if (webUsed >= maxSteps || hitLimit || now() - started > budgetMs) {
      check(signal);
      history.push({ role: "user", content: FINAL_REQUEST + (sourceUrls.length > 0 ? ", citing the sources you already retrieved." : ".") });
      return finish(await send(undefined));
    }
  }
}

/** The messages to send: the first two, then the newest whole groups that fit. */
export function trimAgentHistory(messages: readonly ChatMessage[], limit = HISTORY_LIMIT): ChatMessage[] {
  if (messages.length <= limit) return [...messages];
  const headSize = Math.min(2, limit, messages.length);
  const head = messages.slice(0, headSize).map((message) => ({ ...message }));
  const groups: ChatMessage[][] = [];
  for (let i = headSize; i < messages.length; ) {
    const message = messages[i]!;
    const group = [message];
    i++;
    if (message.role === "assistant" && message.tool_calls && message.tool_calls.length > 0) {
      const ids = new Set(message.tool_calls.map((call) => call.id));
      while (i < messages.length && messages[i]!.role === "tool" && ids.has(messages[i]!.tool_call_id ?? "")) group.push(messages[i++]!);
    }
    groups.push(group);
  }
  let room = limit - headSize;
  const taken: ChatMessage[][] = [];
  for (let g = groups.length - 1; g >= 0; g--) {
    const group = groups[g]!;
    if (group.length > room) break;
    taken.unshift(group);
    room -= group.length;
  }
  const oldest = taken[0];
  if (oldest && oldest.length === 1 && oldest[0]!.role === "user") {
    taken.shift();
    if (taken.length === 0 && head.length > 0) {
      const last = head[head.length - 1]!;
      last.content = [last.content ?? "", oldest[0]!.content ?? ""].filter((part) => part !== "").join("\n\n");
    }
  }
  return [...head, ...taken.flat()];
}
