import { afterEach, describe, expect, it, vi } from "vitest";
import { bulletList, comment, destroyTestEditors, doc, makeEditor, paragraph, text } from "../editor/testDocs";
import { blockOutline, documentBlocks } from "../review/blockNumbers";
import type { ReviewComment } from "../changes/records";
import { clientEvent, OVERLONG_CONTENT, parseVoiceEvent } from "./events";
import { applyVoiceIntent, parseVoiceIntent, REPEAT_QUESTION, WAITING_PROPOSAL, type ApplyDeps, type VoiceSnapshot } from "./intent";
import { buildIntentMessages, INTENT_SYSTEM_PROMPT, voiceOutlineWindow } from "./intentMessages";
import { createUtteranceBuffer, PENDING_TEXT_LIMIT } from "./utteranceBuffer";

afterEach(() => destroyTestEditors());

function buffer() {
  let n = 0;
  return createUtteranceBuffer<string>(() => `turn-${++n}`);
}

/** Appends the words as pieces, one per 10 ms of speech, arriving at time 0. */
function said(b: ReturnType<typeof buffer>, words: string[], times?: [number, number][]) {
  words.forEach((delta, i) => b.append({ delta, eventId: `${delta}-${i}-${Math.random()}`, startMs: times?.[i]?.[0] ?? 10 * i + 1, endMs: times?.[i]?.[1] ?? 10 * i + 9 }, () => `snap-${i}`, 0));
}

describe("utterance buffer", () => {
  it.each([
    ["make line three bold submit command.", true, "make line three bold"],
    ["delete line 2, submit command", true, "delete line 2"],
    ["Make line 1 shorter; SUBMIT COMMAND!", true, "Make line 1 shorter"],
    ["submit command now", false, "submit command now"],
    ["line 1 submit command and line 2 submit command", false, "line 1 submit command and line 2"],
  ])("%j is complete: %s, with the text %j", (spoken, complete, turnText) => {
    const b = buffer();
    said(b, spoken.split(/(?<= )/));
    expect(b.ready(449)).toBe(false);
    expect(b.ready(450)).toBe(true);
    const turn = b.take()!;
    expect([turn.complete, turn.text]).toEqual([complete, turnText]);
    expect(turn.snapshot).toBe("snap-0");
  });

  it("pieces overlapping in time make the turn incomplete; repeated and already-consumed pieces are dropped", () => {
    const b = buffer();
    said(b, ["delete line 2 ", "submit command"], [[0, 500], [400, 900]]);
    expect(b.take()!.complete).toBe(false);
    const piece = { delta: "late ", eventId: "x", startMs: 100, endMs: 800 };
    expect(b.append(piece, () => "s", 0)).toBe("unplaceable");
    expect(b.append({ ...piece, endMs: 1000 }, () => "s", 0)).toBe("duplicate");
    expect(b.append({ ...piece, eventId: "y", endMs: 1000 }, () => "s", 0)).toBe("accepted");
  });

  it("past 12,000 characters without the ending, the turn is taken 450 ms after the overflow and is incomplete", () => {
    const b = buffer();
    const long = "a".repeat(PENDING_TEXT_LIMIT - 5);
    expect(b.append({ delta: long, eventId: "1", startMs: 0, endMs: 10 }, () => "s", 0)).toBe("accepted");
    expect(b.pending()).toBe(false);
    expect(b.append({ delta: "more words", eventId: "2", startMs: 11, endMs: 20 }, () => "s", 100)).toBe("unplaceable");
    expect(b.pending()).toBe(true);
    expect(b.ready(549)).toBe(false);
    expect(b.ready(550)).toBe(true);
    expect(b.take()!.complete).toBe(false);
  });

  it("keeps the last six turns as context, the provider's pieces joined into one turn", () => {
    const b = buffer();
    for (let i = 0; i < 4; i++) {
      said(b, [`request ${i} submit command`], [[i * 100 + 1, i * 100 + 50]]);
      b.take();
      b.assistant({ delta: "Working ", eventId: `a${i}`, startMs: 0, endMs: 1 });
      b.assistant({ delta: "on it.", eventId: `b${i}`, startMs: 0, endMs: 1 });
    }
    said(b, ["last submit command"], [[1000, 1050]]);
    const context = b.take()!.context;
    expect(context).toHaveLength(6);
    expect(context.at(-1)).toEqual({ role: "assistant", text: "Working on it." });
    expect(context[0]).toEqual({ role: "user", text: "request 1 submit command" });
  });
});

describe("provider events", () => {
  it.each([
    [{ type: "session.started", event_id: "e", session: { id: "s1" } }, { kind: "started", sessionId: "s1" }],
    [{ type: "session.input_transcript.delta", event_id: "e", delta: "hi", start_ms: 0, end_ms: 5 }, { kind: "user", piece: { delta: "hi", eventId: "e", startMs: 0, endMs: 5 } }],
    [{ type: "session.input_transcript.delta", event_id: "e", delta: "hi", start_ms: 6, end_ms: 5 }, null],
    [{ type: "session.output_transcript.delta", event_id: "e", delta: "hi", start_ms: -1, end_ms: 5 }, null],
    [{ type: "session.input_transcript.delta", event_id: "e", delta: "hi", start_ms: 0.5, end_ms: 5 }, null],
    [{ type: "error", event_id: "e", error: { client_event_id: "c1" } }, { kind: "error", clientEventId: "c1" }],
    [{ type: "session.thinking.appended", event_id: "e", client_event_id: "c2" }, { kind: "ack", clientEventId: "c2" }],
    [{ type: "session.closed", reason: "x" }, null],
    [{ type: "something.else", event_id: "e" }, null],
  ])("%j reads as %j", (event, expected) => {
    expect(parseVoiceEvent(JSON.stringify(event))).toEqual(expected);
  });

  it("content over 400 bytes of UTF-8 is replaced", () => {
    expect(clientEvent("session.commentary.append", "id", "é".repeat(200)).content).toBe("é".repeat(200));
    expect(clientEvent("session.commentary.append", "id", `${"é".repeat(200)}x`).content).toBe(OVERLONG_CONTENT);
  });
});

describe("intent messages and parsing", () => {
  it("the request carries context, the outline, the cursor sentence and the words, in that order", () => {
    const editor = makeEditor(doc(paragraph(text("Intro")), bulletList([paragraph(text("Item one"))]), paragraph()));
    const messages = buildIntentMessages({
      utterance: "make line two bold",
      context: [{ role: "assistant", text: "Hello" }],
      outline: blockOutline(editor.state.doc),
      selectionLine: 2,
    });
    expect(messages[0]).toEqual({ role: "system", content: INTENT_SYSTEM_PROMPT });
    expect(messages[1]!.content).toBe(
      [
        "Earlier conversation (context only):",
        '[{"role":"assistant","text":"Hello"}]',
        "",
        "Document outline:",
        "1. [paragraph] Intro",
        "2. [listItem depth=1] Item one",
        "3. [paragraph] (empty)",
        "",
        'The speaker\'s cursor is on line 2. If they said "this" or "here" and nothing else identifies a line, that is the one they mean.',
        "",
        "They said:",
        '"""',
        "make line two bold",
        '"""',
        "",
        "JSON:",
      ].join("\n"),
    );
    expect(INTENT_SYSTEM_PROMPT.split("\n\n")).toHaveLength(6);
  });

  it("an outline of 500 entries with the cursor on line 300 sends entries 220 to 379", () => {
    const outline = Array.from({ length: 500 }, (_, i) => ({ n: i + 1, kind: "paragraph" as const, depth: 0, empty: false, chars: 1, preview: "x" }));
    const window = voiceOutlineWindow(outline, 300);
    expect([window[0]!.n, window.at(-1)!.n, window.length]).toEqual([220, 379, 160]);
    expect(voiceOutlineWindow(outline, 499)[0]!.n).toBe(341);
    expect(voiceOutlineWindow(outline, null)[0]!.n).toBe(1);
  });

  it.each([
    ['{"action":"edit","from_line":2,"to_line":2,"instruction":" shorter "}', { action: "edit", fromLine: 2, toLine: 2, instruction: "shorter" }],
    ['```json\n{"action":"comment","from_line":4,"to_line":5,"text":"nice"}\n```', { action: "comment", fromLine: 4, toLine: 5, text: "nice" }],
    ['{"action":"edit","from_line":7,"to_line":7,"instruction":"x"}', { action: "unclear", question: "I don't have a line 7. Which line did you mean?" }],
    ['{"action":"edit","from_line":3,"to_line":9,"instruction":"x"}', { action: "unclear", question: "I don't have a line 3 to 9. Which line did you mean?" }],
    ['{"action":"edit","from_line":2.5,"to_line":3,"instruction":"x"}', { action: "unclear", question: REPEAT_QUESTION }],
    ['{"action":"edit","from_line":2,"to_line":3,"instruction":"  "}', { action: "unclear", question: REPEAT_QUESTION }],
    ['{"action":" none "}', { action: "none" }],
    ['{"action":"delete"}', { action: "unclear", question: REPEAT_QUESTION }],
    ["Sure! Line 2.", { action: "unclear", question: REPEAT_QUESTION }],
    ["[1,2]", { action: "unclear", question: REPEAT_QUESTION }],
  ])("%j in a 5-line document is %j", (reply, expected) => {
    expect(parseVoiceIntent(reply, 5)).toEqual(expected);
  });
});

describe("applying an intent", () => {
  function applying(content: ReturnType<typeof doc>, comments: ReviewComment[] = []) {
    const editor = makeEditor(content);
    const added: ReviewComment[] = [];
    const runs: string[] = [];
    const signals: [string, Record<string, string> | undefined][] = [];
    const deps: ApplyDeps = {
      liveEditor: () => editor,
      documentId: () => "doc-1",
      writable: () => true,
      writePaused: () => false,
      privacyOff: () => true,
      comments: () => comments,
      dispatch: (action) => {
        if (action.type === "add") added.push(action.comment);
      },
      history: { push: vi.fn() },
      setDirty: vi.fn(),
      runEdit: async (_editor, id, instruction) => void runs.push(`edit ${id} ${instruction}`),
      runThread: async (_editor, id) => void runs.push(`thread ${id}`),
      signal: (kind, payload) => void signals.push([kind, payload]),
      now: () => 1000,
      newId: () => "c-new",
    };
    const blocks = documentBlocks(editor.state.doc);
    const snapshot: VoiceSnapshot = { documentId: "doc-1", lineCount: blocks.length, editor, doc: editor.state.doc, selectionLine: null };
    return { editor, deps, snapshot, added, runs, signals };
  }

  it("an edit becomes a pending edit comment over the named lines and starts the agent", () => {
    const t = applying(doc(paragraph(text("One")), paragraph(text("Two")), paragraph(text("Three"))));
    const spoken = applyVoiceIntent({ action: "edit", fromLine: 2, toLine: 3, instruction: "shorter" }, t.snapshot, t.deps);
    expect(spoken).toBe("Working on lines 2 to 3. The change will appear as a proposal for you to accept or reject.");
    expect(t.added).toEqual([{ id: "c-new", mode: "edit", status: "pending", messages: [{ role: "user", text: "shorter", ts: 1000 }] }]);
    expect(t.runs).toEqual(["edit c-new shorter"]);
    expect(t.signals).toEqual([
      ["Comment.submitted", { kind: "change", source: "voice" }],
      ["Voice.cardCreated", { kind: "edit" }],
    ]);
    const marked: string[] = [];
    t.editor.state.doc.descendants((node) => {
      if (node.isText && node.marks.some((m) => m.type.name === "comment")) marked.push(node.text!);
    });
    expect(marked).toEqual(["Two", "Three"]);
  });

  it("a comment names its lines; a line with a waiting proposal, an empty line and a moved document are refused untouched", () => {
    const t = applying(doc(paragraph(text("One")), paragraph(text("Two", comment("c1"))), paragraph(), paragraph(text("Four"))), [
      { id: "c1", mode: "edit", status: "proposed", messages: [] },
    ]);
    expect(applyVoiceIntent({ action: "edit", fromLine: 2, toLine: 2, instruction: "x" }, t.snapshot, t.deps)).toBe(WAITING_PROPOSAL);
    expect(applyVoiceIntent({ action: "edit", fromLine: 3, toLine: 3, instruction: "x" }, t.snapshot, t.deps)).toBe("That line is empty, so there's nothing to change.");
    expect(t.added).toEqual([]);
    expect(applyVoiceIntent({ action: "comment", fromLine: 4, toLine: 4, text: "good" }, t.snapshot, t.deps)).toBe("Added a comment on line 4.");
    expect(t.runs).toEqual(["thread c-new"]);
    // The comment mark changed the document: the old snapshot no longer applies.
    expect(applyVoiceIntent({ action: "comment", fromLine: 1, toLine: 1, text: "again" }, t.snapshot, t.deps)).toMatch(/^The document changed while you were speaking/);
  });
});
