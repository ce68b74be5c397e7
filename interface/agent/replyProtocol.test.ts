import { describe, expect, it } from "vitest";
import { parseRefineReply, readReplyBlanks, unwrapFence } from "./replyProtocol";
import { parseSectionBody } from "./sectionRevisions";

describe("reply protocol", () => {
  it.each([
    ["```markdown\nNew text.\n```", "New text."],
    ["```\nNew text.```", "New text."],
    ["```\none\n```\nand\n```\ntwo\n```", "```\none\n```\nand\n```\ntwo\n```"],
    ["  plain  ", "plain"],
  ])("unwraps %j", (reply, text) => {
    expect(unwrapFence(reply)).toBe(text);
  });

  it.each([
    ["reply: Sounds good to me.", { kind: "reply", text: "Sounds good to me." }],
    ["RePlAcEmEnT:\n\nThe new text.", { kind: "replacement", text: "The new text." }],
    ["```\nREPLACEMENT: Fenced.\n```", { kind: "replacement", text: "Fenced." }],
    ["Just talking.", { kind: "reply", text: "Just talking." }],
  ])("reads the refine reply %j", (reply, expected) => {
    expect(parseRefineReply(reply)).toEqual(expected);
  });

  it("reads blanks only where allowed, and refuses a fifth", () => {
    const entry = (id: number) => ({ id, standIn: "which day", kind: "date", question: "When?" });
    const reply = (n: number) =>
      `${Array.from({ length: n }, (_, i) => `[[blank:${i + 1}]]`).join(" ")}\n\n\`\`\`korvel-blanks\n${JSON.stringify({ blanks: Array.from({ length: n }, (_, i) => entry(i + 1)) })}\n\`\`\``;
    const four = readReplyBlanks({ text: reply(4) }, null, true, false, "span");
    expect(four.ok && four.blanks.length).toBe(4);
    expect(readReplyBlanks({ text: reply(5) }, null, true, false, "span")).toEqual({
      ok: false,
      message: "The agent left more blanks than Korvel allows (at most 4) or described one too long, so the change wasn't applied. Retry, or ask for a narrower change.",
    });
    // Not allowed: the markers stay literal text, unless the comment had blanks before.
    expect(readReplyBlanks({ text: "a [[blank:1]]" }, null, false, false, "span")).toMatchObject({ ok: true, text: "a [[blank:1]]", blanks: [] });
    expect(readReplyBlanks({ text: "a [[blank:1]]" }, null, false, true, "span").ok).toBe(false);
  });

  it("reads a section body and refuses headings, comments and raw HTML", () => {
    expect(parseSectionBody("One.\n\n- two\n- three").ok).toBe(true);
    expect(parseSectionBody("## New heading\n\nText")).toMatchObject({ ok: false, reason: "heading" });
    expect(parseSectionBody("<!-- korvel-section -->")).toMatchObject({ ok: false, reason: "directive" });
    expect(parseSectionBody("<div>x</div>")).toMatchObject({ ok: false, reason: "html" });
  });
});
