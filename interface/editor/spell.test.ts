import { readFileSync } from "node:fs";
import { undo } from "@tiptap/pm/history";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { bold, bulletList, comment, doc, inserted, makeEditor, paragraph, text } from "./testDocs";
import {
  Spellcheck, createSpellChecker, findWords, ignoreWord, loadSpellChecker, mergedRanges, misspelledRanges, recheck, replaceMisspelling, spellcheckKey, type SpellChecker,
} from "./spell";

const aff = readFileSync("/usr/share/hunspell/en_US.aff", "utf8");
const dic = readFileSync("/usr/share/hunspell/en_US.dic", "utf8");
let checker: SpellChecker;

beforeAll(() => {
  checker = createSpellChecker(aff, dic);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("finding words", () => {
  it.each([
    ["plain words", "Two wrods here", ["Two", "wrods", "here"]],
    ["addresses and links written as text", "mail me@exmple.com or see https://exmple.org and www.exmple.net now", ["mail", "or", "see", "and", "now"]],
    ["words beside digits and single letters", "a 3rd x2 item4 okay", ["okay"]],
    ["apostrophes", "don’t it's", ["don’t", "it's"]],
    ["non-Latin words", "naïve слово", ["naïve"]],
  ])("finds %s", (_label, input, expected) => {
    expect(findWords(input, 10).map((word) => word.text)).toEqual(expected);
  });

  it("shifts positions by the offset", () => {
    expect(findWords("ab cd", 5)).toEqual([
      { text: "ab", from: 5, to: 7 },
      { text: "cd", from: 8, to: 10 },
    ]);
  });
});

describe("the checker", () => {
  it("accepts dictionary words, capitalised forms and typographic apostrophes", () => {
    expect(checker.correct("wrods")).toBe(false);
    expect(checker.correct("table")).toBe(true);
    expect(checker.correct("Table")).toBe(true);
    expect(checker.correct("TABLE")).toBe(true);
    expect(checker.correct("doesn’t")).toBe(true);
    expect(checker.suggest("wrods").length).toBeLessThanOrEqual(5);
    expect(checker.suggest("wrods")).toContain("words");
  });

  it("ignores a word in every letter case", () => {
    const own = createSpellChecker(aff, dic);
    own.ignore("Zorblat");
    expect(["zorblat", "ZORBLAT", "Zorblat"].map((word) => own.correct(word))).toEqual([true, true, true]);
  });

  it("takes back an added word, never a word of the dictionary", () => {
    const own = createSpellChecker(aff, dic);
    for (const word of ["Zorblat", "table"]) own.add(word);
    expect([own.correct("Zorblat"), own.correct("tables")]).toEqual([true, true]);
    for (const word of ["Zorblat", "table"]) own.forget(word);
    expect([own.correct("Zorblat"), own.correct("table"), own.correct("tables")]).toEqual([false, true, true]);
  });

  it("loads with the user's words, and without them when the host fails", async () => {
    const source = (words: () => Promise<unknown>) => ({ fetchText: async (path: string) => (path.endsWith(".aff") ? aff : dic), customWords: words });
    expect((await loadSpellChecker(source(async () => ["Korvelish"]))).correct("Korvelish")).toBe(true);
    expect((await loadSpellChecker(source(async () => Promise.reject(new Error("down"))))).correct("table")).toBe(true);
  });

  it("refuses a word list without its count line", async () => {
    const source = { fetchText: async (path: string) => (path.endsWith(".aff") ? aff : "hello\nworld\n"), customWords: async () => [] };
    await expect(loadSpellChecker(source)).rejects.toThrow("en_US.dic is not a Hunspell dictionary");
  });
});

const spellEditor = (content: Parameters<typeof makeEditor>[0], own: SpellChecker = checker) =>
  makeEditor(content, { slots: { spellcheck: [Spellcheck.configure({ checker: async () => own })] } });

const underlined = (editor: ReturnType<typeof spellEditor>) =>
  [...editor.view.dom.querySelectorAll(".spell-error")].map((element) => element.textContent);

describe("checking the document", () => {
  it("underlines misspelled words outside proposals, links, code and code blocks", async () => {
    vi.useFakeTimers();
    const editor = spellEditor(
      doc(
        paragraph(text("A wrods "), text("speling", comment("c1"), inserted("c1")), text(" "), text("mispeled", { type: "link", attrs: { href: "https://x.org" } })),
        paragraph(text("cde ", { type: "code" }), text("thier")),
        { type: "codeBlock", content: [text("nott checked")] },
      ),
    );
    expect(editor.view.dom.getAttribute("spellcheck")).toBe("false");
    await vi.advanceTimersByTimeAsync(300);
    expect(underlined(editor)).toEqual(["wrods", "thier"]);
  });

  it("reads the dictionary only once the document holds text", async () => {
    vi.useFakeTimers();
    const load = vi.fn(async () => checker);
    const editor = makeEditor(doc(paragraph()), { slots: { spellcheck: [Spellcheck.configure({ checker: load })] } });
    await vi.advanceTimersByTimeAsync(1000);
    editor.commands.setContent(doc(paragraph(), paragraph()));
    await vi.advanceTimersByTimeAsync(1000);
    expect(load).not.toHaveBeenCalled();
    editor.commands.insertContentAt(1, "Helo wrld");
    editor.commands.setTextSelection(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(load).toHaveBeenCalledTimes(1);
    expect([...editor.view.dom.querySelectorAll(".spell-error")].map((element) => element.textContent)).toEqual(["Helo", "wrld"]);
  });

  it("checks 300 ms after the last change, and stops underlining an ignored word", async () => {
    vi.useFakeTimers();
    const own = createSpellChecker(aff, dic);
    const editor = spellEditor(doc(paragraph(text("Zorblat and zorblat"))), own);
    await vi.advanceTimersByTimeAsync(300);
    expect(underlined(editor)).toEqual(["Zorblat", "zorblat"]);
    editor.commands.insertContentAt(1, "Qwxzt ");
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    await vi.advanceTimersByTimeAsync(200);
    editor.commands.insertContentAt(editor.state.doc.content.size - 1, " blorf");
    editor.commands.setTextSelection(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(underlined(editor)).toEqual(["Zorblat", "zorblat"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(underlined(editor)).toEqual(["Qwxzt", "Zorblat", "zorblat", "blorf"]);
    ignoreWord("ZORBLAT");
    recheck(editor);
    expect(underlined(editor)).toEqual(["Qwxzt", "blorf"]);
  });

  it("after each edit of a sequence, underlines what a check of the whole document finds", async () => {
    vi.useFakeTimers();
    const editor = spellEditor(
      doc(
        paragraph(text("One wrods here")),
        paragraph(text("Twoo "), text("bold speling", bold)),
        bulletList([paragraph(text("an itme"))], [paragraph(text("anothr item"))]),
        paragraph(text("last paragrph")),
      ),
    );
    const at = (word: string) => {
      let found = -1;
      editor.state.doc.descendants((node, pos) => {
        if (found < 0 && node.isText && node.text!.includes(word)) found = pos + node.text!.indexOf(word);
        return found < 0;
      });
      return found;
    };
    const edits: [string, () => void][] = [
      ["typing a misspelled word", () => editor.commands.insertContentAt(at("here") + 4, " badd")],
      ["correcting a word by typing in it", () => editor.commands.insertContentAt(at("wrods") + 2, "r")],
      ["splitting a misspelled word", () => editor.chain().setTextSelection(at("speling") + 3).splitBlock().run()],
      ["joining blocks", () => editor.chain().setTextSelection({ from: at("ling"), to: at("ling") }).joinBackward().run()],
      ["marking a misspelled word as code", () => editor.chain().setTextSelection({ from: at("itme"), to: at("itme") + 4 }).setMark("code").run()],
      ["removing the code mark", () => editor.chain().setTextSelection({ from: at("itme"), to: at("itme") + 4 }).unsetMark("code").run()],
      ["turning a paragraph into a code block", () => editor.chain().setTextSelection(at("paragrph")).setCodeBlock().run()],
      ["turning it back", () => editor.chain().setTextSelection(at("paragrph")).setParagraph().run()],
      ["lifting a list item out", () => editor.chain().setTextSelection(at("anothr")).liftListItem("listItem").run()],
      ["deleting and retyping the same text", () => {
        const from = at("Twoo");
        editor.view.dispatch(editor.state.tr.delete(from, from + 4).insertText("Twoo", from));
      }],
      ["edits in two blocks at once", () => {
        const tr = editor.state.tr.insertText(" zzyzx", at("One") + 3);
        editor.view.dispatch(tr.insertText("qqrt ", tr.mapping.map(at("last"))));
      }],
      ["undoing", () => editor.commands.undo()],
      ["deleting a whole block", () => editor.chain().setTextSelection(at("last")).deleteNode("paragraph").run()],
      ["replacing the document", () => editor.commands.setContent(doc(paragraph(text("fresh wordz")), paragraph(text("Twoo here"))))],
    ];
    const shown = () => spellcheckKey.getState(editor.state)!.decorations.find().map((d) => [d.from, d.to]).sort((a, b) => a[0]! - b[0]!);
    const full = () => {
      const ranges = misspelledRanges(editor.state.doc, checker);
      return Array.from({ length: ranges.length / 2 }, (_, i) => [ranges[2 * i]!, ranges[2 * i + 1]!]);
    };
    await vi.advanceTimersByTimeAsync(300);
    expect(underlined(editor)).toEqual(["wrods", "Twoo", "speling", "itme", "anothr", "paragrph"]);
    for (const [label, edit] of edits) {
      const before = editor.state.doc;
      edit();
      expect(editor.state.doc, label).not.toBe(before);
      await vi.advanceTimersByTimeAsync(300);
      expect(shown(), label).toEqual(full());
    }
    expect(underlined(editor)).toEqual(["wordz", "Twoo"]);
  });

  it("keeps bold on the matching part of a replaced word, and undo restores it in one step", () => {
    const editor = spellEditor(doc(paragraph(text("he", bold), text("lo world"))));
    expect(replaceMisspelling(editor, { from: 1, to: 5 }, "hello")).toBe(true);
    const runs: string[] = [];
    editor.state.doc.firstChild!.forEach((node) => runs.push(`${node.text}${node.marks.length ? "*" : ""}`));
    expect(runs).toEqual(["he*", "llo world"]);
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.textContent).toBe("helo world");
    expect(editor.state.doc.firstChild!.firstChild!.text).toBe("he");
  });

  it.each([
    ["a range that is not one word", { from: 1, to: 4 }, "help"],
    ["a replacement with a line break", { from: 1, to: 5 }, "he\nlo"],
    ["the same text", { from: 1, to: 5 }, "helo"],
  ])("refuses %s", (_label, target, replacement) => {
    const editor = spellEditor(doc(paragraph(text("helo world"))));
    expect(replaceMisspelling(editor, target, replacement)).toBe(false);
    expect(editor.state.doc.textContent).toBe("helo world");
  });

  it("re-checks only the blocks an edit changed", () => {
    const counting = createSpellChecker(aff, dic);
    const spy = vi.spyOn(counting, "correct");
    const editor = makeEditor(doc(paragraph(text("first wrods")), paragraph(text("second line"))));
    misspelledRanges(editor.state.doc, counting);
    spy.mockClear();
    editor.commands.insertContentAt(editor.state.doc.content.size - 1, " more");
    expect(misspelledRanges(editor.state.doc, counting)).toEqual([7, 12]);
    expect(spy.mock.calls.map(([word]) => word)).toEqual(["second", "line", "more"]);
  });

  it.each([
    ["one range", [5, 9], [5, 9]],
    ["ranges out of order", [20, 24, 3, 6], [3, 6, 20, 24]],
    ["touching ranges", [3, 6, 6, 8, 8, 8], [3, 8]],
    ["a range inside another", [3, 20, 5, 9], [3, 20]],
    ["overlapping ranges after apart ones", [30, 31, 1, 2, 10, 14, 12, 18], [1, 2, 10, 18, 30, 31]],
    ["ranges one position apart stay apart", [3, 6, 7, 9], [3, 6, 7, 9]],
  ])("keeps the dirty ranges merged: %s", (_label, input, expected) => {
    expect(mergedRanges(input)).toEqual(expected);
  });

  it("typing without a pause keeps one dirty range per place typed in, and the check then finds what a whole check finds", async () => {
    vi.useFakeTimers();
    const counting = createSpellChecker(aff, dic);
    const editor = spellEditor(doc(paragraph(text("first line")), paragraph(text("middle line")), paragraph(text("last line"))), counting);
    await vi.advanceTimersByTimeAsync(300);
    const spy = vi.spyOn(counting, "correct");
    // Typed one character at a time at the end of the first block, then of the last one.
    const typeAt = (at: number, typed: string) => {
      for (const [i, ch] of [...typed].entries()) editor.view.dispatch(editor.state.tr.insertText(ch, at + i));
    };
    typeAt(1 + "first line".length, " wrodz");
    typeAt(editor.state.doc.content.size - 1, " lsat");
    const dirty = spellcheckKey.getState(editor.state)!.dirty;
    expect(dirty.all ? "everywhere" : dirty.ranges.length / 2).toBe(2);
    await vi.advanceTimersByTimeAsync(300);
    const shown = spellcheckKey.getState(editor.state)!.decorations.find().map((d) => [d.from, d.to]);
    const full = misspelledRanges(editor.state.doc, checker);
    expect(shown.flat()).toEqual(full);
    expect(underlined(editor)).toEqual(["wrodz", "lsat"]);
    // The middle block was not typed in, so its words were not asked about again.
    expect(spy.mock.calls.map(([word]) => word)).not.toContain("middle");
  });
});
