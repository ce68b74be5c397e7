// Runs inside headless Chromium; the runner bundles it with the dictionary text.
import { Editor } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import { Spellcheck, createSpellChecker, misspelledRanges, recheck, spellcheckKey } from "../../interface/editor/spell";

declare global {
  interface Window {
    runSpellBench(aff: string, dic: string): Promise<unknown>;
  }
}

// A deterministic text of real and misspelled words, so every run measures the same.
function prose(wordCount: number): string[][] {
  const vocabulary = "the plan moves forward with clear goals and every team reviews its budget before launch while writers edit drafts quickly".split(" ");
  const typos = ["teh", "recieve", "wrods", "adress", "seperate"];
  let state = 42;
  const next = () => ((state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const paragraphs: string[][] = [];
  let words: string[] = [];
  for (let i = 0; i < wordCount; i++) {
    words.push(next() < 0.02 ? typos[Math.floor(next() * typos.length)]! : vocabulary[Math.floor(next() * vocabulary.length)]!);
    if (words.length === 60) {
      paragraphs.push(words);
      words = [];
    }
  }
  if (words.length > 0) paragraphs.push(words);
  return paragraphs;
}

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

window.runSpellBench = async (aff, dic) => {
  const words = 50_000;
  const content = { type: "doc", content: prose(words).map((line) => ({ type: "paragraph", content: [{ type: "text", text: line.join(" ") + "." }] })) };
  let t = performance.now();
  const checker = createSpellChecker(aff, dic);
  const dictionaryMs = performance.now() - t;

  const element = document.createElement("div");
  document.body.append(element);
  const editor = new Editor({
    element,
    extensions: editorExtensions(undefined, null, { slots: { spellcheck: [Spellcheck.configure({ checker: async () => checker })] } }),
    content: content as never,
  });
  // The view's first check after its 300 ms debounce: the whole document from cold.
  t = performance.now();
  await new Promise<void>((resolve) => {
    const poll = () => ((spellcheckKey.getState(editor.state)?.decorations.find().length ?? 0) > 0 ? resolve() : setTimeout(poll, 5));
    poll();
  });
  const coldIncludingDebounceMs = performance.now() - t;
  t = performance.now();
  const coldRanges = misspelledRanges(editor.state.doc, createSpellChecker(aff, dic)).length / 2;
  const coldMs = performance.now() - t;

  // One keystroke, then the check that follows it; the first few warm the engine up.
  const warmUp = 3;
  const edits: number[] = [];
  for (let i = 0; i < 30 + warmUp; i++) {
    const block = editor.state.doc.child(200 + i * 10);
    let pos = 0;
    editor.state.doc.forEach((node, offset) => {
      if (node === block) pos = offset + 2;
    });
    editor.view.dispatch(editor.state.tr.insertText("x", pos));
    t = performance.now();
    recheck(editor);
    if (i >= warmUp) edits.push(performance.now() - t);
  }
  const misspelled = spellcheckKey.getState(editor.state)!.decorations.find().length;
  editor.destroy();
  return { words, dictionaryMs, coldMs, coldIncludingDebounceMs, coldRanges, misspelled, editMedianMs: median(edits), editMaxMs: Math.max(...edits) };
};
