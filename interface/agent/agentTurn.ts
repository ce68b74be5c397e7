import { withAuthRequiredEvent } from "../host/errors";
import { invoke } from "../host/invoke";
import { reportError } from "../ui/errorReports";
import type { CommentMessage, ToolTurn } from "../changes/records";
import { agentToolFlags, buildAgentTools, executeAgentTool, isDocumentTool, type ToolPrivacy } from "./agentTools";
import { readChatReply, type ChatMessage, type ChatReply, type ToolCall, type ToolSchema } from "./chatTypes";
import { documentDigest } from "./documentDigest";
import { practiceChat } from "./practiceAgent";
import { mintEnvelopeNonce, PRIVACY_RULES, type AgentMode, type AgentTarget, type BuilderOptions } from "./prompts";
import { runToolLoop, type ToolLoopResult, type ToolResult } from "./toolLoop";

// One agent turn for a comment: choose the tools, replace a long document by
// its outline, build the mode's messages, run the tool loop against `llm_chat`.
// The practice document answers from its pre-written texts without the host.

export interface TurnTexts {
  docMarkdown: string;
  spanText: string;
  instruction?: string;
  thread?: readonly CommentMessage[];
  /** The document already masked, when privacy mode has its own reading of it. */
  maskedDocument?: () => string | Promise<string>;
}

/**
 * What privacy mode does to a turn. The turn calls exactly these steps; with
 * privacy mode off there is no gate and every step is the identity.
 */
export interface TurnPrivacyGate {
  maskTexts(texts: TurnTexts): Promise<TurnTexts>;
  /** Throws when the outgoing messages would carry private text. */
  guard(messages: readonly ChatMessage[]): void | Promise<void>;
  tools: ToolPrivacy;
  maskToolResult(result: ToolResult): Promise<ToolResult>;
  screenToolCalls(calls: ToolCall[]): Promise<ToolCall[]>;
  screenAssistantText(text: string): Promise<string>;
  restore(text: string): string;
  /** Stops a request whose document, terms or model moved: before the build (`bound`) and before each send. */
  verify?(bound: boolean): void;
}

/** The two forms of a request's document and span under a release. */
export interface TurnReleasePlan {
  screened: { doc: string; span: string };
  markers: { doc: string; span: string };
  /** Whether any text goes out as written. */
  hasFills: boolean;
}

/**
 * Text marked Not private, released into one turn's requests. Built on the
 * privacy side; the turn only calls these steps.
 */
export interface TurnRelease {
  /** Resolves to the plan, or null when the document has no text marked Not private. */
  prepare(): Promise<TurnReleasePlan | null>;
  /** Throws when the document, terms or model moved, or the run was cancelled. */
  verify(): void;
  /** The error for a document too long to send whole with released text. */
  tooLong(): Error;
  /** The step that puts the released messages in place of the screened ones before each send. */
  outbound(
    screened: readonly ChatMessage[],
    released: readonly ChatMessage[],
    options: { offered: ReadonlySet<string>; toolRounds: boolean; staticText: string },
  ): (messages: ChatMessage[]) => ChatMessage[];
}

/** A document's Markdown sent with released text is at most this long. */
export const RELEASE_DOCUMENT_LIMIT = 60_000;

export interface AgentTurnRequest {
  mode: AgentMode;
  target?: Exclude<AgentTarget, "document" | "generate">;
  texts: TurnTexts;
  build(options: BuilderOptions, texts: TurnTexts): ChatMessage[];
  startCite?: number;
  runId: string;
  signal: AbortSignal;
  onToolTurns?(turns: ToolTurn[]): void;
  practice?: boolean;
  gate?: TurnPrivacyGate | null;
  /** With a gate: the release of text marked Not private for this turn. */
  release?: TurnRelease | null;
  /** Throws once privacy mode may have been switched on during a turn that began without it. */
  assertPrivacyUnchanged?(): void;
}

export interface AgentTurnResult extends ToolLoopResult {
  /** With privacy on: the reply as the model wrote it, placeholders and all. */
  resourceReply?: string;
}

// The agent as the run manager sees it: one turn in, its final text out. The
// window's agent runs the turn against the host (`hostAgent`); tests script it.
export interface AgentPort {
  runTurn(request: AgentTurnRequest): Promise<AgentTurnResult>;
}

export interface TurnHost {
  chat(messages: ChatMessage[], tools: ToolSchema[] | undefined, runId: string): Promise<ChatReply>;
  searchAvailable(): Promise<boolean>;
}

export const hostTurnCommands: TurnHost = {
  chat: async (messages, tools, runId) =>
    readChatReply(await withAuthRequiredEvent(invoke("llm_chat", { messages, tools: tools ?? null, runId }))),
  searchAvailable: () => checkSearchAvailability(),
};

/** Whether web search can be offered; a failure to learn it counts as no, and is reported. */
export async function checkSearchAvailability(): Promise<boolean> {
  try {
    return (await invoke<boolean>("get_search_availability")) === true;
  } catch (error) {
    reportError(error, { flow: "agent", handled: true });
    return false;
  }
}

const PRACTICE_TOOL_REFUSAL = "The practice agent has no tools";

export async function runAgentTurn(request: AgentTurnRequest, host: TurnHost = hostTurnCommands): Promise<AgentTurnResult> {
  const { mode, target, signal, gate } = request;
  if (request.practice) {
    return runToolLoop(request.build({}, request.texts), {
      chat: practiceChat({ mode, spanText: request.texts.spanText }, signal),
      executeTool: async () => {
        throw new Error(PRACTICE_TOOL_REFUSAL);
      },
      signal,
    });
  }
  const assertUnchanged = () => request.assertPrivacyUnchanged?.();
  const release = gate ? (request.release ?? null) : null;
  const plan = release ? await release.prepare() : null;
  const source = plan ? { ...request.texts, spanText: plan.screened.span, maskedDocument: () => plan.screened.doc } : request.texts;
  const texts = gate ? await gate.maskTexts(source) : source;
  gate?.verify?.(true);
  release?.verify();
  const fills = plan?.hasFills === true;
  // Released text goes only with the whole document, never beside an outline.
  if (fills && texts.docMarkdown.length > RELEASE_DOCUMENT_LIMIT) throw release!.tooLong();
  const markerTexts: TurnTexts | null = fills ? { ...texts, docMarkdown: plan!.markers.doc, spanText: plan!.markers.span } : null;
  const searchAvailable = await host.searchAvailable();
  const flags = target
    ? agentToolFlags(target, { searchAvailable, response: mode })
    : { search: searchAvailable, fetch: searchAvailable && mode !== "edit", readTemplateSection: false };
  const digest = fills ? null : documentDigest(texts.docMarkdown, texts.spanText);
  const tools = buildAgentTools({ search: flags.search, fetch: flags.fetch, readDocument: digest !== null, findInDocument: digest !== null });
  const offered = new Set((tools ?? []).map((tool) => tool.function.name));

  const envelope: BuilderOptions = {};
  if (target) {
    const threadTexts = (texts.thread ?? []).map((message) => message.text);
    envelope.target = target;
    envelope.envelope = mintEnvelopeNonce([
      texts.docMarkdown, texts.spanText, texts.instruction ?? "", ...threadTexts, digest?.text ?? "", markerTexts?.docMarkdown ?? "", markerTexts?.spanText ?? "",
    ]);
  }
  const privacy = gate !== null && gate !== undefined;

  const executeTool = async (call: ToolCall, nextCite: () => number): Promise<ToolResult> => {
    assertUnchanged();
    gate?.verify?.(false);
    const context = { docMarkdown: texts.docMarkdown, runId: request.runId, offered, ...(gate ? { privacy: gate.tools } : {}) };
    const result = await executeAgentTool(call, context, nextCite);
    return gate ? gate.maskToolResult(result) : result;
  };
  // Without fills the outbound step only checks that nothing moved.
  let outbound: (messages: ChatMessage[]) => ChatMessage[] = (messages) => (release?.verify(), messages);
  const chat = async (messages: ChatMessage[], withTools?: ToolSchema[]): Promise<ChatReply> => {
    assertUnchanged();
    gate?.verify?.(false);
    // The guard always sees the screened form; the released one replaces it last.
    if (gate) await gate.guard(messages);
    return host.chat(outbound(messages), withTools, request.runId);
  };
  const opening = (options: BuilderOptions, withTools: ToolSchema[] | undefined): ChatMessage[] => {
    const screened = request.build(options, texts);
    if (markerTexts) {
      const offeredNow = new Set((withTools ?? []).map((tool) => tool.function.name));
      outbound = release!.outbound(screened, request.build(options, markerTexts), { offered: offeredNow, toolRounds: withTools !== undefined, staticText: PRIVACY_RULES });
    }
    return screened;
  };
  const loop = (options: BuilderOptions, withTools: ToolSchema[] | undefined, startCite: number | undefined) =>
    runToolLoop(opening(options, withTools), {
      chat,
      tools: withTools,
      executeTool,
      isFreeTool: isDocumentTool,
      startCite,
      signal,
      onToolTurns: request.onToolTurns,
      ...(gate ? { screenToolCalls: (calls: ToolCall[]) => gate.screenToolCalls(calls), screenAssistantText: (text: string) => gate.screenAssistantText(text) } : {}),
    });

  let result: AgentTurnResult = await loop({ search: flags.search, fetch: flags.fetch, digest, privacy, ...envelope }, tools, request.startCite);
  // An endpoint without tools cannot read past the outline: send the whole text instead.
  if (result.toolsUnsupported && digest) result = await loop({ privacy, ...envelope }, undefined, result.nextCite);
  return gate ? { ...result, resourceReply: result.text, text: gate.restore(result.text) } : result;
}

/** The window's agent: every turn through the host's chat relay and web tools. */
export const hostAgent: AgentPort = { runTurn: (request) => runAgentTurn(request) };
