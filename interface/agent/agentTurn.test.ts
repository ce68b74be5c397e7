import { describe, expect, it } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { setErrorSink, type ErrorReport } from "../ui/errorReports";
import { checkSearchAvailability, runAgentTurn, type AgentTurnRequest, type TurnHost } from "./agentTurn";
import type { ChatMessage, ChatReply, ToolSchema } from "./chatTypes";
import { documentDigest } from "./documentDigest";
import { buildEditMessages, buildThreadMessages } from "./prompts";

const plain = (content: string, extra: Partial<ChatReply> = {}): ChatReply => ({ content, tool_calls: [], tools_unsupported: false, generation: null, ...extra });

function host(searchAvailable: boolean, ...replies: ChatReply[]) {
  const sent: { messages: ChatMessage[]; tools?: ToolSchema[]; runId: string }[] = [];
  const turnHost: TurnHost = {
    chat: async (messages, tools, runId) => {
      sent.push({ messages, tools, runId });
      return replies.shift() ?? plain("done");
    },
    searchAvailable: async () => searchAvailable,
  };
  return { sent, turnHost };
}

const request = (mode: AgentTurnRequest["mode"], docMarkdown: string, extra: Partial<AgentTurnRequest> = {}): AgentTurnRequest => ({
  mode,
  texts: { docMarkdown, spanText: "span", instruction: "fix", thread: [{ role: "user", text: "why?", ts: 1 }] },
  build: (options, texts) =>
    mode === "edit" ? buildEditMessages(texts.docMarkdown, texts.spanText, texts.instruction ?? "", options) : buildThreadMessages(texts.docMarkdown, texts.spanText, texts.thread ?? [], options),
  runId: "run-7",
  signal: new AbortController().signal,
  ...extra,
});

// Long paragraphs: each outline line is far shorter than the paragraph it stands for.
const longDoc = (length: number) => {
  const paragraph = `span ${"and more words ".repeat(30)}`.trim();
  let text = "";
  while (text.length < length) text += (text ? "\n\n" : "") + paragraph;
  return text.slice(0, length);
};

describe("runAgentTurn", () => {
  it("sends 4,000 characters whole and 4,001 as the outline with the document tools", async () => {
    const whole = host(false);
    await runAgentTurn(request("edit", longDoc(4000)), whole.turnHost);
    expect(whole.sent[0]!.messages[1]!.content).toContain("FULL DOCUMENT (context only — do not return it):");
    expect(whole.sent[0]!.tools).toBeUndefined();

    const outlined = host(false);
    await runAgentTurn(request("edit", longDoc(4001)), outlined.turnHost);
    expect(outlined.sent[0]!.messages[1]!.content).toContain("DOCUMENT OUTLINE (the full text is not included");
    expect(outlined.sent[0]!.tools!.map((tool) => tool.function.name)).toEqual(["read_document", "find_in_document"]);
    expect(outlined.sent[0]!.runId).toBe("run-7");
  });

  it("offers web_fetch only outside edit mode", async () => {
    const edit = host(true);
    await runAgentTurn(request("edit", "short"), edit.turnHost);
    expect(edit.sent[0]!.tools!.map((tool) => tool.function.name)).toEqual(["web_search"]);
    const thread = host(true);
    await runAgentTurn(request("thread", "short"), thread.turnHost);
    expect(thread.sent[0]!.tools!.map((tool) => tool.function.name)).toEqual(["web_search", "web_fetch"]);
  });

  it("sends an outlined document again in full when the endpoint refuses tools", async () => {
    const refused = host(false, plain("outline answer", { tools_unsupported: true }), plain("full answer"));
    const result = await runAgentTurn(request("edit", longDoc(5000), { startCite: 3 }), refused.turnHost);
    expect(refused.sent).toHaveLength(2);
    expect(refused.sent[1]!.messages[1]!.content).toContain("FULL DOCUMENT");
    expect(refused.sent[1]!.messages[0]!.content).not.toContain("read_document");
    expect(refused.sent[1]!.tools).toBeUndefined();
    expect(result).toMatchObject({ text: "full answer", nextCite: 3 });
  });

  it("puts an envelope around a template's texts", async () => {
    const templated = host(false);
    await runAgentTurn(request("edit", "# Goals\n\nWrite the goals.", { target: "template-edit" }), templated.turnHost);
    const user = templated.sent[0]!.messages[1]!.content!;
    const nonce = /BEGIN TEMPLATE (env[0-9a-f]{32})/.exec(user)![1]!;
    expect(user).toContain(`END USER REQUEST ${nonce}`);
    expect(templated.sent[0]!.messages[0]!.content).toContain("TEMPLATE EDITING.");
  });
});

describe("checkSearchAvailability", () => {
  it("answers the host's word, and a failure to learn it is no search and a report under the flow agent", async () => {
    const reports: ErrorReport[] = [];
    const restore = setErrorSink((report) => reports.push(report));
    const failure = { code: "http", message: "The service answered 502." };
    let answer: () => unknown = () => true;
    setHostForTesting(new FakeHost().on("get_search_availability", () => answer()));
    try {
      expect(await checkSearchAvailability()).toBe(true);
      answer = () => {
        throw failure;
      };
      expect(await checkSearchAvailability()).toBe(false);
      expect(reports).toEqual([{ error: failure, flow: "agent", handled: true }]);
    } finally {
      setHostForTesting(undefined);
      restore();
    }
  });
});

describe("documentDigest", () => {
  it("outlines headed sections with the text around the span", () => {
    const doc = `# Plan\n\n${"Intro words. ".repeat(200)}\n\n## Budget\n\nThe span is here.\n\n## Risks\n\n${"Risk words. ".repeat(200)}`;
    const digest = documentDigest(doc, "The span is here.")!;
    expect(digest.headings).toEqual(["Plan", "Budget", "Risks"]);
    expect(digest.text).toMatch(/^TITLE: Plan\nLENGTH: \d+ words across 3 sections\.\n\nOUTLINE:\n- Plan \(400 words\)\n- Budget \(4 words\)\n- Risks \(400 words\)\n\nTHE TEXT AROUND THE SELECTED SPAN:\n\n## Budget\n\nThe span is here\.\n\n## Risks\n\n/);
    expect(digest.text).toMatch(/Call find_in_document to see every place a term appears\.$/);
    // Short paragraphs make an outline no shorter than the text: the text goes whole.
    expect(documentDigest("ab\n\n".repeat(1100))).toBeNull();
  });

  it("lists key terms of a headingless text", () => {
    const digest = documentDigest(`${"Plain words here. ".repeat(250)}\n\nWe ship **Widget Pro** with [the manual](https://m.example).`)!;
    expect(digest.text).toContain("KEY TERMS: Widget Pro, the manual");
    expect(digest.text).toContain("LENGTH: ");
    expect(digest.text).toMatch(/no headings\.\n\nOUTLINE:\n- Plain words here\. Plain words here\. Plain words here\. Plain …/);
  });
});
