import { describe, expect, it, vi } from "vitest";
import type { CommentMessage } from "../changes/records";
import { buildRefineMessages, EnvelopeCollisionError, mintEnvelopeNonce } from "./prompts";

describe("prompts", () => {
  it("draws the nonce again when a text holds it, and gives up after 16 draws", () => {
    const draws = [new Uint8Array(16).fill(1), new Uint8Array(16).fill(2)];
    let i = 0;
    const taken = `the text env${"01".repeat(16)} here`;
    expect(mintEnvelopeNonce([taken], () => draws[i++]!)).toBe(`env${"02".repeat(16)}`);
    const stuck = vi.fn(() => new Uint8Array(16).fill(1));
    expect(() => mintEnvelopeNonce([taken], stuck)).toThrow(EnvelopeCollisionError);
    expect(() => mintEnvelopeNonce([taken], stuck)).toThrow("The request could not be delimited safely. Try again.");
    expect(stuck).toHaveBeenCalledTimes(32);
  });

  it("replays a refine thread with markers and only the newest tools message in full", () => {
    const turn = (id: string) => ({ id, name: "web_search", arguments: '{"query":"q"}', result: '{"results":["full"]}', results: [{ cite: 1, title: "T", url: "https://t.example" }] });
    const thread: CommentMessage[] = [
      { role: "user", text: "Make it shorter", ts: 1 },
      { role: "agent", kind: "tools", text: "Searched", toolTurns: [turn("a")], ts: 2 },
      { role: "agent", kind: "proposal", text: "Short.", ts: 3 },
      { role: "user", text: "Why?", ts: 4 },
      { role: "agent", text: "Because.", ts: 5 },
      { role: "agent", kind: "tools", text: "Searched", toolTurns: [turn("b")], ts: 6 },
    ];
    const messages = buildRefineMessages("Doc.", "Long span.", thread);
    expect(messages.slice(2)).toEqual([
      { role: "assistant", tool_calls: [{ id: "a", type: "function", function: { name: "web_search", arguments: '{"query":"q"}' } }] },
      { role: "tool", tool_call_id: "a", content: JSON.stringify({ results: [{ cite: 1, title: "T", url: "https://t.example" }] }) },
      { role: "assistant", content: "REPLACEMENT:\nShort." },
      { role: "user", content: "Why?" },
      { role: "assistant", content: "REPLY:\nBecause." },
      { role: "assistant", tool_calls: [{ id: "b", type: "function", function: { name: "web_search", arguments: '{"query":"q"}' } }] },
      { role: "tool", tool_call_id: "b", content: '{"results":["full"]}' },
    ]);
    expect(messages[1]!.content).toBe(
      "FULL DOCUMENT (original, without the pending change — context only, do not return it):\n\nDoc.\n\n---\n\nSELECTED SPAN (original text the replacement applies to):\n\nLong span.\n\n---\n\nMake it shorter",
    );
  });
});
