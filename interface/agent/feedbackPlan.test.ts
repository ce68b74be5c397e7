import { describe, expect, it } from "vitest";
import type { ChatMessage, ChatReply, ToolSchema } from "./chatTypes";
import { documentDigest } from "./documentDigest";
import { runWithConcurrency } from "./concurrency";
import {
  buildFeedbackPlanMessages, NO_JSON_OBJECT, NO_SITES_LIST, NO_USABLE_SITES, NOT_JSON, parseFeedbackPlan, planFeedbackSites,
} from "./feedbackPlan";
import { mintEnvelopeNonce } from "./prompts";

const site = (quote: string, instruction = "Fix it.") => ({ quote, instruction });
const plan = (...sites: unknown[]) => JSON.stringify({ sites });

describe("parseFeedbackPlan", () => {
  it("keeps usable sites, in order, at most twenty", () => {
    const many = Array.from({ length: 25 }, (_, i) => site(`quote number ${i}`));
    const parsed = parseFeedbackPlan(plan(...many));
    expect(parsed.ok && parsed.sites.map((s) => s.quote)).toEqual(many.slice(0, 20).map((s) => s.quote));
  });

  it("drops short, long, blank-line and instruction-less sites and keeps the others", () => {
    const parsed = parseFeedbackPlan(
      plan(
        site("abc"),
        site("x".repeat(801)),
        site("first para\n\nsecond para"),
        site("fine quote", "   "),
        "not an object",
        { quote: 5, instruction: "no" },
        { quote: "  kept quote  ", instruction: " Kept. ", context: "  before " },
        { quote: "x".repeat(800), instruction: "Long but allowed.", context: "   " },
        site("one line\nnext line"),
      ),
    );
    expect(parsed).toEqual({
      ok: true,
      sites: [
        { quote: "kept quote", instruction: "Kept.", context: "before" },
        { quote: "x".repeat(800), instruction: "Long but allowed." },
        site("one line\nnext line"),
      ],
    });
  });

  it.each([
    ["a fenced block", "```json\n" + plan(site("in a fence")) + "\n```", { ok: true, sites: [site("in a fence")] }],
    ["prose around the object", "Here you go: " + plan(site("in prose")) + " Hope that helps.", { ok: true, sites: [site("in prose")] }],
    ["an empty plan", '{"sites":[]}', { ok: true, sites: [] }],
    ["no braces", "I could not find anything.", { ok: false, failure: "parse", message: NO_JSON_OBJECT }],
    ["a closing brace before the opening one", "} nothing {", { ok: false, failure: "parse", message: NO_JSON_OBJECT }],
    ["broken JSON", '{"sites": [}', { ok: false, failure: "parse", message: NOT_JSON }],
    ["no sites list", '{"places": []}', { ok: false, failure: "parse", message: NO_SITES_LIST }],
    ["no usable site", plan(site("no")), { ok: false, failure: "sites", message: NO_USABLE_SITES }],
  ])("%s", (_name, reply, expected) => {
    expect(parseFeedbackPlan(reply)).toEqual(expected);
  });
});

describe("buildFeedbackPlanMessages", () => {
  it("sends the whole document and the feedback", () => {
    const [system, user] = buildFeedbackPlanMessages("The text.", "Be brief.");
    expect(system!.content).toContain("You are an editing planner working inside a document editor.");
    expect(system!.content).toContain("At most 20 sites");
    expect(system!.content).not.toContain("outline");
    expect(user!.content).toBe("FULL DOCUMENT:\n\nThe text.\n\n---\n\nFEEDBACK ABOUT THE WHOLE DOCUMENT:\n\nBe brief.");
  });

  it("sends an outline with its note in place of a long document", () => {
    const long = Array.from({ length: 40 }, (_, i) => `## Part ${i}\n\n${"Words go here. ".repeat(20)}`).join("\n\n");
    const digest = documentDigest(long);
    expect(digest).not.toBeNull();
    const [system, user] = buildFeedbackPlanMessages(long, "Be brief.", { digest });
    expect(system!.content).toContain("never quote from it");
    expect(user!.content.startsWith("DOCUMENT OUTLINE (the full text is not included")).toBe(true);
    expect(user!.content).not.toContain(long);
  });

  it("wraps a template's text and the feedback in envelope regions", () => {
    const nonce = mintEnvelopeNonce(["# Tpl", "Shorter"]);
    const [system, user] = buildFeedbackPlanMessages("# Tpl", "Shorter", { target: "template-edit", envelope: nonce });
    expect(system!.content).toContain("TEMPLATE EDITING.");
    expect(user!.content).toBe(
      `The whole template:\nBEGIN TEMPLATE ${nonce}\n# Tpl\nEND TEMPLATE ${nonce}\n\nThe user's feedback about the whole template:\nBEGIN FEEDBACK ${nonce}\nShorter\nEND FEEDBACK ${nonce}`,
    );
    expect(() => buildFeedbackPlanMessages("a", "b", { target: "generate" })).toThrow("Drafting from a template is not a review plan");
    expect(() => buildFeedbackPlanMessages(`has ${nonce}`, "b", { target: "document-edit", envelope: nonce })).toThrow();
  });
});

describe("planFeedbackSites", () => {
  const reply = (content: string, extra: Partial<ChatReply> = {}): ChatReply => ({ content, ...extra }) as ChatReply;

  it("offers no tools for a short document and parses the reply", async () => {
    const seen: (ToolSchema[] | undefined)[] = [];
    const result = await planFeedbackSites("Short text.", "Fix", {
      runId: "run-1",
      chat: async (_messages, tools) => (seen.push(tools), reply(plan(site("Short text")))),
    });
    expect(result).toEqual({ ok: true, sites: [site("Short text")], toolTurns: [] });
    expect(seen).toEqual([undefined]);
  });

  it("answers document lookups against the planner's text and plans again from the whole text when tools are refused", async () => {
    const long = Array.from({ length: 40 }, (_, i) => `## Part ${i}\n\n${"Words go here. ".repeat(20)}`).join("\n\n");
    const digest = documentDigest(long)!;
    const asked: { tools: string[]; user: string; last: ChatMessage }[] = [];
    let step = 0;
    const chat = async (messages: ChatMessage[], tools?: ToolSchema[]) => {
      asked.push({ tools: (tools ?? []).map((tool) => tool.function.name), user: messages[1]!.content ?? "", last: messages[messages.length - 1]! });
      step++;
      if (step === 1) {
        return reply("", { tool_calls: [{ id: "t1", type: "function", function: { name: "find_in_document", arguments: '{"query":"Part 7"}' } }] });
      }
      if (step === 2) return reply("", { tools_unsupported: true });
      return reply(plan(site("Words go here")));
    };
    const result = await planFeedbackSites(long, "Fix", { runId: "run-2", digest, chat });
    expect(asked[0]!.tools.sort()).toEqual(["find_in_document", "read_document"]);
    expect(asked[1]!.last.role).toBe("tool");
    expect(asked[1]!.last.content).toContain("Part 7");
    expect(asked[2]!.tools).toEqual([]);
    expect(asked[2]!.user.startsWith("FULL DOCUMENT:")).toBe(true);
    expect(result.ok && result.sites).toEqual([site("Words go here")]);
  });
});

describe("runWithConcurrency", () => {
  it("runs at most the given number at once, records failures and keeps item order", async () => {
    let running = 0;
    let most = 0;
    const results = await runWithConcurrency(
      [1, 2, 3, 4, 5, 6, 7],
      async (n) => {
        running++;
        most = Math.max(most, running);
        await new Promise((resolve) => setTimeout(resolve, 0));
        running--;
        if (n === 4) throw new Error("four");
        return n * 10;
      },
      { concurrency: 3 },
    );
    expect(most).toBe(3);
    expect(results.map((r) => (r.status === "fulfilled" ? r.value : (r.reason as Error).message))).toEqual([10, 20, 30, "four", 50, 60, 70]);
  });

  it("does not start items taken after the signal was aborted", async () => {
    const abort = new AbortController();
    const started: number[] = [];
    const results = await runWithConcurrency(
      [1, 2, 3, 4],
      async (n) => {
        started.push(n);
        await new Promise((resolve) => setTimeout(resolve, 0));
        if (n === 1) abort.abort("stopped");
        return n;
      },
      { concurrency: 2, signal: abort.signal },
    );
    expect(started).toEqual([1, 2]);
    expect(results.map((r) => r.status)).toEqual(["fulfilled", "fulfilled", "rejected", "rejected"]);
    expect(results[2]).toEqual({ status: "rejected", reason: "stopped" });
  });
});
