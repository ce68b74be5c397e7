import { afterEach, describe, expect, it } from "vitest";
import { documentMarkdown } from "../editor/changeMarkdown";
import { doc, makeEditor, paragraph, text } from "../editor/testDocs";
import { planNotPrivate } from "../privacy/release/privacyEditing";
import { privacyEditorPlugins } from "../privacy/privacyPlugins";
import { findTextOccurrences } from "../privacy/release/privateMarks";
import { privacyReleaseFor } from "../privacy/release/requestRelease";
import { runAgentTurn, type AgentTurnRequest, type TurnHost } from "../agent/agentTurn";
import type { ChatMessage, ChatReply } from "../agent/chatTypes";
import { buildEditMessages, buildThreadMessages } from "../agent/prompts";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import type { PrivacyDetector } from "../privacy/masking/maskText";
import { tableDetector as tableOf } from "../privacy/screening/testDetector";
import { placeholderFor } from "../privacy/masking/placeholders";
import type { PrivacyControllerState } from "../privacy/masking/privacyErrors";
import { privacyGateFor } from "../privacy/masking/privacyMasker";
import { PrivacyVault } from "../privacy/masking/privacyVault";
import { requestStaleness } from "../privacy/masking/requestStaleness";
import type { PrivateTerm } from "../editor/privacyMarks";
import { turnPrivacyGate, turnRelease } from "./turnPrivacy";

const PRIVATE = { "Ann Smith": "PERSON", Acme: "ORG", Paris: "LOCATION" } as const;

const tableDetector: PrivacyDetector = tableOf(PRIVATE);

const reply = (content: string, extra: Partial<ChatReply> = {}): ChatReply => ({ content, tool_calls: [], tools_unsupported: false, generation: null, ...extra });

function scriptedHost(replies: ChatReply[]) {
  const sent: ChatMessage[][] = [];
  const host: TurnHost = {
    chat: async (messages) => {
      sent.push(messages);
      return replies.shift() ?? reply("done");
    },
    searchAvailable: async () => true,
  };
  return { host, sent };
}

function documentGate(state: PrivacyControllerState = { kind: "ready", loadMs: 1 }, detector: PrivacyDetector | null = tableDetector) {
  const session = {
    privacyVault: new PrivacyVault(),
    writePause: null as string | null,
    externalConflict: false,
    terms: [] as PrivateTerm[],
    read: () => ({ id: "session-1", privacyTerms: session.terms }),
  };
  const mode = { policy: () => true, detector: () => detector, getState: () => state };
  const masker = privacyGateFor(session, mode)!;
  const staleness = requestStaleness(session, null, mode, () => null);
  return { masker, session, vault: session.privacyVault, gate: turnPrivacyGate(masker, staleness) };
}

const request = (gate: AgentTurnRequest["gate"]): AgentTurnRequest => ({
  mode: "thread",
  texts: { docMarkdown: "Ann Smith works at Acme in Paris.", spanText: "Ann Smith", thread: [{ role: "user", text: "Who hired Ann Smith?", ts: 1 }] },
  build: (options, texts) => buildThreadMessages(texts.docMarkdown, texts.spanText, texts.thread ?? [], options),
  runId: "run-1",
  signal: new AbortController().signal,
  gate,
});

afterEach(() => setHostForTesting(undefined));

describe("a turn under privacy mode", () => {
  it("sends only placeholders, refuses a search for a private value without the host, and restores the reply", async () => {
    const { gate, vault } = documentGate();
    const fake = new FakeHost();
    setHostForTesting(fake);
    const person = () => placeholderFor("PERSON", vault.idFor("Ann Smith", "PERSON"));
    const { host, sent } = scriptedHost([
      reply("", { tool_calls: [{ id: "Ann_Smith-1", type: "function", function: { name: "web_search", arguments: JSON.stringify({ query: `who is ${person()}` }) } }] }),
      reply(`${person()} was hired by Acme's founder.`),
    ]);
    const result = await runAgentTurn(request(gate), host);
    expect(sent).toHaveLength(2);
    const bodies = JSON.stringify(sent);
    for (const value of Object.keys(PRIVATE)) expect(bodies).not.toContain(value);
    expect(bodies).toContain(JSON.stringify(person()).slice(1, -1));
    // The model's tool call went back under a new id, and the search never reached the host.
    const call = sent[1]!.find((m) => m.role === "assistant")!.tool_calls![0]!;
    expect(call.id).toMatch(/^call_[0-9a-f]{20}$/);
    expect(fake.calls.filter((c) => c.name === "web_search")).toHaveLength(0);
    expect(result.text).toBe("Ann Smith was hired by Acme's founder.");
    expect(result.resourceReply).toBe(`${person()} was hired by Acme's founder.`);
  });

  it.each([
    [{ kind: "needsDownload", totalBytes: 1 } as PrivacyControllerState, "Privacy mode is on, but the on-device screening model hasn't been downloaded. Open Settings → Privacy to continue, or turn privacy mode off."],
    [{ kind: "unknown" } as PrivacyControllerState, "Privacy mode's setting hasn't been read yet. Try again in a moment."],
  ])("sends nothing while screening is not ready (%j)", async (state, message) => {
    const { gate } = documentGate(state, null);
    const { host, sent } = scriptedHost([]);
    await expect(runAgentTurn(request(gate), host)).rejects.toThrow(message);
    expect(sent).toHaveLength(0);
  });

  it("stops as stale, before anything is sent, when the terms or the session's writes change during the turn", async () => {
    const stale = "Privacy mode stopped this request: the document, its private terms or the screening model changed while the request was being prepared. Try again.";
    // A term added while the texts were being masked.
    let session: { terms: PrivateTerm[] } = { terms: [] };
    const slow: PrivacyDetector = {
      detect: async (text) => {
        session.terms = [{ value: "Zorblat" }];
        return tableDetector.detect(text);
      },
    };
    const termsMoved = documentGate({ kind: "ready", loadMs: 1 }, slow);
    session = termsMoved.session;
    const one = scriptedHost([]);
    await expect(runAgentTurn(request(termsMoved.gate), one.host)).rejects.toThrow(stale);
    expect(one.sent).toHaveLength(0);

    // Writes paused (an outside update under review) between two requests of one turn.
    const paused = documentGate();
    const two = scriptedHost([reply("", { tool_calls: [{ id: "c1", type: "function", function: { name: "read_document", arguments: "{}" } }] })]);
    const chat = two.host.chat;
    two.host.chat = async (messages, tools, runId) => {
      const answer = await chat(messages, tools, runId);
      paused.session.writePause = "An external update needs your review.";
      return answer;
    };
    const long = { ...request(paused.gate), texts: { ...request(null).texts, docMarkdown: "Ann Smith works at Acme in Paris. ".repeat(200) } };
    await expect(runAgentTurn(long, two.host)).rejects.toThrow(stale);
    expect(two.sent).toHaveLength(1);
  });
});

describe("a turn releasing text marked Not private", () => {
  function releasingTurn(lines: string[], notPrivateOn: string, detector: PrivacyDetector = tableDetector) {
    const editor = makeEditor(doc(...lines.map((line) => paragraph(text(line)))), { slots: { privacy: privacyEditorPlugins() } });
    const range = findTextOccurrences(editor.state.doc, notPrivateOn)[0]!;
    const plan = planNotPrivate(editor.state, [range], { scan: null });
    if ("reason" in plan) throw new Error(plan.reason);
    editor.view.dispatch(plan.tr);
    const session = {
      privacyVault: new PrivacyVault(),
      writePause: null as string | null,
      externalConflict: false,
      read: () => ({ id: "session-1", privacyTerms: [] as PrivateTerm[] }),
    };
    const mode = { policy: () => true, detector: () => detector, getState: () => ({ kind: "ready", loadMs: 1 }) as PrivacyControllerState };
    const protectedTerms: PrivateTerm[] = [];
    const masker = privacyGateFor(session, mode, () => protectedTerms)!;
    const staleness = requestStaleness(session, editor, mode, () => null);
    const release = turnRelease(privacyReleaseFor(editor, masker, { staleness, sessionTerms: () => [], protectedTerms }));
    const turn: AgentTurnRequest = {
      ...request(turnPrivacyGate(masker, staleness)),
      mode: "edit",
      texts: { docMarkdown: documentMarkdown(editor), spanText: "", instruction: "Tighten it." },
      build: (options, texts) => buildEditMessages(texts.docMarkdown, texts.spanText, texts.instruction ?? "", options),
      release,
    };
    return { editor, turn };
  }

  it("sends the span as written with everything else masked, the whole document and no outline", async () => {
    const { turn } = releasingTurn(["Ann Smith went to Paris.", "Then home. ".repeat(500)], "Paris");
    const { host, sent } = scriptedHost([reply("Done.")]);
    await runAgentTurn(turn, host);
    const body = JSON.stringify(sent);
    expect(body).toContain('<PII type=\\"PERSON\\" id=\\"1\\"/> went to Paris.');
    expect(body).not.toContain("Ann Smith");
    expect(body).toContain("Then home. Then home.");
    expect(body).not.toContain("OUTLINE:");
  });

  it("stops a document too long to send whole, and one edited while the request was prepared", async () => {
    const long = releasingTurn(["Ann Smith went to Paris.", "x".repeat(60_001)], "Paris");
    const tooLong = scriptedHost([]);
    await expect(runAgentTurn(long.turn, tooLong.host)).rejects.toMatchObject({ reason: "tooLong" });
    expect(tooLong.sent).toHaveLength(0);

    // The user types while the document is being screened for the request.
    let typeOnce: (() => void) | null = null;
    const typing: PrivacyDetector = {
      detect: (input) => {
        typeOnce?.();
        typeOnce = null;
        return tableDetector.detect(input);
      },
    };
    const edited = releasingTurn(["Ann Smith went to Paris."], "Paris", typing);
    typeOnce = () => edited.editor.commands.insertContentAt(1, "So ");
    const moved = scriptedHost([]);
    await expect(runAgentTurn(edited.turn, moved.host)).rejects.toMatchObject({ reason: "stale" });
    expect(moved.sent).toHaveLength(0);
  });
});
