import { describe, expect, it } from "vitest";
import { comment, doc, inserted, makeEditor, paragraph, text } from "./testDocs";
import type { ReviewComment } from "../changes/records";
import { HeldBlanks } from "./blankAnchors";
import {
  ChangeBlankView, blankCounts, blankProgressText, fillMarkers, hasBlankSyntax, keepMentionsFound, liveProposalMessage,
  normaliseBlankValue, openBlankPopover, parseBlanksBlock, pickPlaceholders, previewBlank, renderBlanksBlock, setBlankValue,
  substituteMarkers,
} from "./blanks";
import { listBlanks } from "../changes/proposalBlanks";
import { undo } from "@tiptap/pm/history";

const block = (json: unknown) => "```korvel-blanks\n" + JSON.stringify(json) + "\n```";
const entry = (id: unknown, extra: Record<string, unknown> = {}) => ({ id, standIn: `thing ${id}`, question: `What is ${id}?`, ...extra });

describe("parseBlanksBlock", () => {
  it("renumbers markers 3 and 7 to 1 and 2 in marker order, keeping each description", () => {
    const reply = `Met on [[blank:3]] with [[blank:7]].\n\n${block([entry(7, { kind: " Who " }), entry("3", { kind: "month" })])}`;
    const parsed = parseBlanksBlock(reply);
    expect(parsed).toEqual({
      ok: true,
      replacement: "Met on [[blank:1]] with [[blank:2]].",
      blanks: [
        { n: 1, standIn: "thing 3", kind: "date", question: "What is 3?", mentions: [] },
        { n: 2, standIn: "thing 7", kind: "person", question: "What is 7?", mentions: [] },
      ],
    });
  });

  it.each([
    ["text after the block", `A [[blank:1]].\n${block([entry(1)])}\nmore`, "fence"],
    ["two blocks", `A [[blank:1]].\n${block([entry(1)])}\n${block([entry(1)])}`, "fence"],
    ["a marker without a block", "A [[blank:1]].", "markers"],
    ["broken JSON", "A [[blank:1]].\n```korvel-blanks\n[{\n```", "json"],
    ["an object without a list", `A [[blank:1]].\n${block({ items: [] })}`, "shape"],
    ["five blanks", `A.\n${block([1, 2, 3, 4, 5].map((n) => entry(n)))}`, "limit"],
    ["a malformed marker in the body", `A [[ blank:1 ]] and [[blank:2]].\n${block([entry(2)])}`, "markers"],
    ["a 41-character stand-in", `A [[blank:1]].\n${block([entry(1, { standIn: "x".repeat(41) })])}`, "limit"],
    ["an empty question", `A [[blank:1]].\n${block([entry(1, { question: "   " })])}`, "limit"],
    ["an id of 0", `A [[blank:0]].\n${block([entry(0)])}`, "markers"],
    ["a question that is not text", `A [[blank:1]].\n${block([entry(1, { question: 3 })])}`, "shape"],
    ["a described blank with no marker", `A [[blank:1]].\n${block([entry(1), entry(2)])}`, "markers"],
    ["a repeated marker", `A [[blank:1]] [[blank:1]].\n${block([entry(1)])}`, "markers"],
  ])("refuses %s", (_label, reply, error) => {
    expect(parseBlanksBlock(reply)).toEqual({ ok: false, error });
  });

  it("checks the rules in order: a bad shape wins over a later bad id", () => {
    expect(parseBlanksBlock(`A [[blank:1]].\n${block([entry(1, { standIn: 5 }), entry(0)])}`)).toEqual({ ok: false, error: "shape" });
  });

  it("passes a reply without blanks through, trimmed, and drops repeated mentions", () => {
    expect(parseBlanksBlock("  plain text \n")).toEqual({ ok: true, replacement: "plain text", blanks: [] });
    const parsed = parseBlanksBlock(`On [[blank:1]].\n  ${block({ blanks: [entry("01", { mentions: ["May  2", "May 2", " June "] })] })}`);
    expect(parsed.ok && parsed.blanks[0]!.mentions).toEqual(["May 2", "June"]);
  });

  it("round-trips through renderBlanksBlock", () => {
    const blanks = [{ n: 1, standIn: "date", kind: "date" as const, question: "When?", mentions: ["May"] }];
    expect(parseBlanksBlock(`On [[blank:1]].\n\n${renderBlanksBlock(blanks)}`)).toEqual({ ok: true, replacement: "On [[blank:1]].", blanks });
  });
});

describe("blank text helpers", () => {
  it("picks placeholders that no text holds", () => {
    expect(pickPlaceholders(2, ["a\uE000b", "c"])).toEqual(["\uE001", "\uE002"]);
    const everything = Array.from({ length: 0xf8ff - 0xe000 }, (_, i) => String.fromCharCode(0xe000 + i)).join("");
    expect(() => pickPlaceholders(2, [everything])).toThrow("No room to place the blanks in this text.");
  });

  it("substitutes and fills markers", () => {
    expect(substituteMarkers("a [[blank:2]] b [[blank:1]]", ["X", "Y"])).toBe("a Y b X");
    const blanks = [{ n: 1, v: "May" }, { n: 2, v: null }];
    expect(fillMarkers("[[blank:1]] and [[blank:2]]", blanks, (blank) => blank.v)).toEqual({ body: "May and [[blank:2]]", open: [blanks[1]] });
  });

  it.each([
    ["  a   b\tc  ", "a b c"],
    ["x".repeat(200), "x".repeat(200)],
    ["x".repeat(201), null],
    ["   ", null],
    ["see [[ Blank : 1]]", null],
    ["has \uE000 inside", null],
  ])("normalises %j", (input, expected) => {
    expect(normaliseBlankValue(input)).toBe(expected);
  });

  it("finds blank syntax and mentions the texts really hold", () => {
    expect(hasBlankSyntax("``` korvel-blanks")).toBe(true);
    expect(hasBlankSyntax("[[BLANK :3")).toBe(true);
    expect(hasBlankSyntax("[[link]]")).toBe(false);
    expect(keepMentionsFound(["Ada  Lovelace", "Bob", "Ada Lovelace", ""], ["met Ada\nLovelace"])).toEqual(["Ada Lovelace"]);
  });
});

const blankNode = (id: string, commentId: string, value: string | null = null) => ({
  type: "changeBlank",
  attrs: { id, label: `label ${id}`, value },
  marks: [comment(commentId), inserted(commentId, "p1")],
});

function blankEditor() {
  return makeEditor(
    doc(paragraph(text("Meet ", comment("c1"), inserted("c1", "p1")), blankNode("b1", "c1"), text(" and ", comment("c1"), inserted("c1", "p1")), blankNode("b2", "c1"))),
    { slots: { blanks: [ChangeBlankView, HeldBlanks] } },
  );
}

const hint = (editor: ReturnType<typeof blankEditor>) => editor.view.dom.querySelector(".change-blank-hint")?.textContent;

describe("blanks in the editor", () => {
  it("counts, hints and fills, each fill one undo step", () => {
    const editor = blankEditor();
    expect(hint(editor)).toBe("Two blanks to fill before this can be accepted.");
    expect(setBlankValue(editor, "b1", "Ada")).toBe(true);
    expect(hint(editor)).toBe("One blank left to fill.");
    expect(setBlankValue(editor, "b2", "Bob")).toBe(true);
    expect(hint(editor)).toBe("All filled in. Accept when it reads right, or smooth the wording.");
    expect(blankCounts(editor.state.doc).get("c1")).toMatchObject({ open: 0, filled: 2 });
    expect(setBlankValue(editor, "b2", "Bob")).toBe(true);
    expect(setBlankValue(editor, "nope", "x")).toBe(false);
    undo(editor.state, editor.view.dispatch);
    expect(listBlanks(editor.state.doc, "c1").map((blank) => blank.value)).toEqual(["Ada", null]);
  });

  it("shows the label, the value or the preview on the button, and marks the open blank", () => {
    const editor = blankEditor();
    const button = () => editor.view.dom.querySelector<HTMLButtonElement>('[data-blank-id="b1"]')!;
    expect(button().textContent).toBe("label b1");
    expect(button().getAttribute("aria-label")).toBe("Blank: label b1. Press to fill it in.");
    setBlankValue(editor, "b1", "Ada");
    expect(button().className).toBe("change-blank change-blank-filled");
    expect(button().getAttribute("aria-label")).toBe("Filled blank: Ada. Press to change it.");
    editor.view.dispatch(openBlankPopover(editor.state.tr, "b1"));
    editor.view.dispatch(previewBlank(editor.state.tr, { id: "b1", text: "Grace" }));
    expect(button().textContent).toBe("Grace");
    expect(button().classList.contains("change-blank-preview")).toBe(true);
    expect(button().classList.contains("change-blank-filled")).toBe(false);
    expect(button().classList.contains("change-blank-open")).toBe(true);
    undo(editor.state, editor.view.dispatch);
    expect(button().textContent).toBe("Grace");
  });

  it("has no hint text without blanks", () => {
    expect(blankProgressText(0, 0)).toBe("");
    expect(blankProgressText(5, 0)).toBe("5 blanks to fill before this can be accepted.");
  });

  it("pastes a blank's HTML as its value, never as a blank", () => {
    const editor = makeEditor(doc(paragraph(text("x"))));
    editor.commands.insertContent('<p>a <span data-change-blank="">May</span> b</p>');
    expect(listBlanks(editor.state.doc)).toEqual([]);
    expect(editor.state.doc.textContent).toContain("May");
  });
});

describe("liveProposalMessage", () => {
  const message = (text: string, extra: Record<string, unknown> = {}) => ({ role: "agent" as const, kind: "proposal" as const, text, ts: 1, ...extra });
  const record = (messages: ReturnType<typeof message>[], extra: Partial<ReviewComment> = {}): ReviewComment => ({
    id: "c1", mode: "edit", status: "proposed", messages, ...extra,
  });

  it("follows the first rule that matches any message", () => {
    const withBlank = message("one", { blanks: [{ id: "b1" }], proposalId: "p1" });
    const byProposal = message("two", { proposalId: "p2", rendered: "R" });
    const plain = message("three", { rendered: "R" });
    const comment = record([withBlank, byProposal, plain], { proposedText: "three", liveProposalId: "p1" });
    expect(liveProposalMessage(comment, { blankIds: ["b1"], proposalId: "p2", rendered: "R" })).toBe(withBlank);
    expect(liveProposalMessage(comment, { blankIds: [], proposalId: "p2", rendered: "R" })).toBe(byProposal);
    expect(liveProposalMessage(comment, { blankIds: [], proposalId: null, rendered: "R" })).toBe(plain);
    expect(liveProposalMessage(comment, { blankIds: [], proposalId: null, rendered: "other" })).toBe(withBlank);
    expect(liveProposalMessage(record([withBlank, plain], { proposedText: "three" }), { blankIds: [], proposalId: null })).toBe(plain);
  });
});
