// The records an agent turn travels in, as `llm_chat` takes and answers them.
// Members that a message does not use are left out, never sent as null.

export interface ToolCallFunction {
  name: string;
  arguments: string;
}

export interface ToolCall {
  id: string;
  type?: string;
  function: ToolCallFunction;
}

export interface ChatMessage {
  role: "system" | "user" | "assistant" | "tool";
  content?: string | null;
  tool_calls?: ToolCall[] | null;
  tool_call_id?: string;
}

export interface ChatGeneration {
  id: string;
  receipt: string;
  receiptExpiresAt: string;
  model: string | null;
}

export interface ChatReply {
  content: string | null;
  tool_calls: ToolCall[];
  tools_unsupported: boolean;
  generation: ChatGeneration | null;
}

export interface ToolSchema {
  type: "function";
  function: { name: string; description: string; parameters: Record<string, unknown> };
}

export type ChatFunction = (messages: ChatMessage[], tools?: ToolSchema[]) => Promise<ChatReply>;

/** The host's answer as the loop reads it: null content is empty, missing calls are none. */
export function readChatReply(value: unknown): ChatReply {
  const record = (typeof value === "object" && value !== null ? value : {}) as Partial<ChatReply>;
  return {
    content: typeof record.content === "string" ? record.content : null,
    tool_calls: Array.isArray(record.tool_calls) ? record.tool_calls : [],
    tools_unsupported: record.tools_unsupported === true,
    generation: record.generation ?? null,
  };
}
