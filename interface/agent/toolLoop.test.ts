import { describe, expect, it } from "vitest";
import { buildAgentTools, executeAgentTool } from "./agentTools";
import type { ChatMessage, ChatReply, ToolCall, ToolSchema } from "./chatTypes";
import { CancelledError, FREE_LIMIT_TEXT, runToolLoop, trimAgentHistory, WEB_LIMIT_TEXT, type ToolResult } from "./toolLoop";

const call = (id: string, name: string, args = "{}"): ToolCall => ({ id, type: "function", function: { name, arguments: args } });
const reply = (content: string | null, calls: ToolCall[] = [], extra: Partial<ChatReply> = {}): ChatReply => ({
  content,
  tool_calls: calls,
  tools_unsupported: false,
  generation: null,
  ...extra,
});
const opening: ChatMessage[] = [
  { role: "system", content: "sys" },
  { role: "user", content: "go" },
];
const tools = buildAgentTools({ search: true, readDocument: true });

/** A model that answers each request in turn, recording what it was sent. */
function scripted(...replies: ChatReply[]) {
  const sent: { messages: ChatMessage[]; tools?: ToolSchema[] }[] = [];
  return {
    sent,
    chat: async (messages: ChatMessage[], offered?: ToolSchema[]) => {
      sent.push({ messages, tools: offered });
      return replies.shift() ?? reply("done");
    },
  };
}

const searchResult = (c: ToolCall, next: () => number): ToolResult => {
  const results = [{ cite: next(), title: "T", url: `https://example.com/${c.id}` }];
  return { resultJson: JSON.stringify({ results }), display: { id: c.id, name: "web_search", arguments: c.function.arguments, result: "{}", results } };
};

describe("runToolLoop", () => {
  it("runs four of five searches, refuses the fifth and ends with one request without tools", async () => {
    const calls = [1, 2, 3, 4, 5].map((n) => call(`c${n}`, "web_search", `{"query":"q${n}"}`));
    const model = scripted(reply(null, calls), reply("final"));
    const steps: number[] = [];
    const result = await runToolLoop(opening, { chat: model.chat, tools, executeTool: async (c, next) => searchResult(c, next), onToolTurns: (t) => steps.push(t.length) });
    expect(result.toolTurns.map((turn) => turn.error)).toEqual([undefined, undefined, undefined, undefined, WEB_LIMIT_TEXT]);
    expect(model.sent).toHaveLength(2);
    expect(model.sent[1]!.tools).toBeUndefined();
    expect(model.sent[1]!.messages.at(-1)!.content).toMatch(/withdrawn for this final reply\. Answer now with what you already have, citing the sources you already retrieved\.$/);
    expect(result).toMatchObject({ text: "final", nextCite: 5, fetched: false });
    expect(result.sourceUrls).toEqual(["c1", "c2", "c3", "c4"].map((id) => `https://example.com/${id}`));
    expect(steps).toEqual([5]);
    expect(opening).toHaveLength(2);
  });

  it("counts a call of a tool not offered as a web lookup, answered with the executor's error", async () => {
    const model = scripted(reply(null, [call("c1", "read_document")]), reply("ok"));
    const offered = buildAgentTools({ search: true });
    const result = await runToolLoop(opening, {
      chat: model.chat,
      tools: offered,
      isFreeTool: (name) => name === "read_document",
      maxSteps: 1,
      executeTool: (c, next) => executeAgentTool(c, { docMarkdown: "x", offered: new Set(["web_search"]) }, next),
    });
    expect(result.toolTurns[0]!.error).toBe("There is no tool called read_document.");
    // The one web lookup is used up, so the next request is the final one.
    expect(model.sent[1]!.tools).toBeUndefined();
  });

  it("makes the final request right after the step that used the fourth lookup", async () => {
    const two = (a: string, b: string) => [call(a, "web_search", '{"query":"a"}'), call(b, "web_search", '{"query":"b"}')];
    const model = scripted(reply("thinking", two("a", "b")), reply(null, two("c", "d")), reply(null));
    const result = await runToolLoop(opening, { chat: model.chat, tools, executeTool: async (c, next) => searchResult(c, next) });
    expect(model.sent.map((request) => request.tools !== undefined)).toEqual([true, true, false]);
    expect(model.sent[1]!.messages[2]).toMatchObject({ role: "assistant", content: "thinking" });
    expect(result.text).toBe("");
  });

  it("refuses the thirteenth document lookup and stops at a spent time budget", async () => {
    const reads = Array.from({ length: 13 }, (_, n) => call(`r${n}`, "read_document"));
    const model = scripted(reply(null, reads), reply("read"));
    const executeTool = (c: ToolCall, next: () => number) => executeAgentTool(c, { docMarkdown: "doc", offered: new Set(["read_document"]) }, next);
    const result = await runToolLoop(opening, { chat: model.chat, tools: buildAgentTools({ readDocument: true }), isFreeTool: () => true, executeTool });
    expect(result.toolTurns.filter((turn) => turn.error === FREE_LIMIT_TEXT)).toHaveLength(1);
    expect(model.sent[1]!.messages.at(-1)!.content).toMatch(/have\.$/);

    let clock = 0;
    const slow = scripted(reply(null, [call("s", "read_document")]), reply("late"));
    await runToolLoop(opening, { chat: slow.chat, tools, isFreeTool: () => true, executeTool, now: () => (clock += 130_000) });
    expect(slow.sent[1]!.tools).toBeUndefined();
  });

  it("ends at once on tools_unsupported without calls, and keeps only the final receipt", async () => {
    const unsupported = await runToolLoop(opening, { chat: scripted(reply("plain", [], { tools_unsupported: true })).chat, tools, executeTool: async () => { throw new Error("no"); } });
    expect(unsupported).toMatchObject({ text: "plain", toolsUnsupported: true });

    const receipt = (id: string) => ({ id, receipt: "r", receiptExpiresAt: "2030-01-01T00:00:00Z", model: null });
    const model = scripted(reply(null, [call("c", "web_search", '{"query":"x"}')], { generation: receipt("first") }), reply("done"));
    const result = await runToolLoop(opening, { chat: model.chat, tools, executeTool: async (c, next) => searchResult(c, next) });
    expect(result.generation).toBeUndefined();
  });

  it("throws CancelledError when aborted while tools run, and passes a request's error on", async () => {
    const controller = new AbortController();
    const model = scripted(reply(null, [call("c", "web_search", '{"query":"x"}')]));
    const run = runToolLoop(opening, {
      chat: model.chat,
      tools,
      signal: controller.signal,
      executeTool: async (c, next) => {
        controller.abort();
        return searchResult(c, next);
      },
    });
    await expect(run).rejects.toBeInstanceOf(CancelledError);
    expect(model.sent).toHaveLength(1);

    const failing = { code: "http", message: "Endpoint error (500): boom" };
    await expect(runToolLoop(opening, { chat: async () => { throw failing; }, executeTool: async () => { throw new Error(); } })).rejects.toBe(failing);
  });
});

describe("trimAgentHistory", () => {
  const user = (content: string): ChatMessage => ({ role: "user", content });
  const toolGroup = (id: string): ChatMessage[] => [
    { role: "assistant", tool_calls: [call(id, "web_search")] },
    { role: "tool", tool_call_id: id, content: "{}" },
  ];

  it("keeps the head and the newest whole groups; an oldest user message is dropped or folded into the head", () => {
    const messages = [...opening, user("old"), ...toolGroup("a"), user("middle"), ...toolGroup("b")];
    expect(trimAgentHistory(messages, 100)).toEqual(messages);
    // Room for three: the newest group (2) and "middle" (1); "middle" is oldest and a user message, so it goes.
    expect(trimAgentHistory(messages, 5)).toEqual([...opening, ...toolGroup("b")]);
    // Room for one: the newest group needs two, so only the head goes.
    expect(trimAgentHistory(messages, 3)).toEqual(opening);
    const lastIsUser = [...opening, ...toolGroup("a"), user("latest")];
    expect(trimAgentHistory(lastIsUser, 3)).toEqual([opening[0], { role: "user", content: "go\n\nlatest" }]);
  });
});
