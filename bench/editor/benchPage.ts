// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor } from "@tiptap/core";
import { diffWords as referenceDiffWords } from "diff";
import { editorExtensions } from "../../interface/editor/extensions";
import { applyProposalInEditor } from "../../interface/review/applyProposal";
import { diffBlockText } from "../../interface/review/wordDiff";

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

function median(samples: number[]): number {
  return percentile(samples, 50);
}

// A deterministic word source, so every run measures the same texts.
function words(count: number, seed: number): string[] {
  let state = seed;
  const next = () => ((state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const vocabulary = Array.from({ length: 3000 }, (_, i) => `w${i.toString(36)}`);
  return Array.from({ length: count }, () => vocabulary[Math.floor(next() * vocabulary.length)]!);
}

function edited(source: string[], seed: number, rate: number): string[] {
  const replacements = words(source.length, seed);
  let state = seed * 7 + 1;
  const next = () => ((state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 2 ** 32);
  return source.map((word, i) => (next() < rate ? replacements[i]! : word));
}

function mount(content: unknown): Editor {
  const element = document.createElement("div");
  document.body.append(element);
  return new Editor({ element, extensions: editorExtensions(), content: content as never });
}

// Two documents at the node limit: the flat worst case (99,999 one-run
// paragraphs, the most top-level blocks the limit allows) and formatted prose
// (19,999 paragraphs of nine text runs with alternating bold).
function flatDocument() {
  return Array.from({ length: 99_999 }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Line ${i} of the document.` }] }));
}

function formattedDocument() {
  return Array.from({ length: 19_999 }, (_, i) => ({
    type: "paragraph",
    content: Array.from({ length: 9 }, (_, j) => ({ type: "text", text: `run ${j} of line ${i} `, ...(j % 2 ? { marks: [{ type: "bold" }] } : {}) })),
  }));
}

function keystrokes(shape: string, paragraphs: unknown[]): { shape: string; nodes: number; samples: number; p50: number; p99: number } {
  const editor = mount({ type: "doc", content: paragraphs });
  let nodes = 1;
  editor.state.doc.descendants(() => {
    nodes++;
    return true;
  });
  editor.commands.setTextSelection(Math.floor(editor.state.doc.content.size / 2));
  const samples: number[] = [];
  for (let i = 0; i < 300; i++) {
    const start = performance.now();
    editor.view.dispatch(editor.state.tr.insertText("a"));
    samples.push(performance.now() - start);
  }
  editor.destroy();
  return { shape, nodes, samples: samples.length, p50: percentile(samples, 50), p99: percentile(samples, 99) };
}

// About 1 MB of commented text in 2,900 paragraphs, a tenth of the words changed.
function proposalOnSection(): { bytes: number; ms: number } {
  const comment = { type: "comment", attrs: { commentId: "c1" } };
  const blocks = Array.from({ length: 2_900 }, (_, i) => words(80, i + 1));
  const paragraphs = blocks.map((block) => ({ type: "paragraph", content: [{ type: "text", text: block.join(" "), marks: [comment] }] }));
  const editor = mount({ type: "doc", content: paragraphs });
  const proposal = blocks.map((block, i) => edited(block, i + 5000, 0.1).join(" ")).join("\n\n");
  const bytes = blocks.reduce((sum, block) => sum + block.join(" ").length, 0);
  const start = performance.now();
  applyProposalInEditor(editor, "c1", proposal);
  const ms = performance.now() - start;
  editor.destroy();
  return { bytes, ms };
}

function wordDifference(): { words: number; ours: number; reference: number } {
  const oldWords = words(10_000, 42);
  const oldText = oldWords.join(" ");
  const newText = edited(oldWords, 43, 0.1).join(" ");
  const ours: number[] = [];
  const reference: number[] = [];
  for (let round = 0; round < 5; round++) {
    let start = performance.now();
    diffBlockText(oldText, newText);
    ours.push(performance.now() - start);
    start = performance.now();
    referenceDiffWords(oldText, newText);
    reference.push(performance.now() - start);
  }
  return { words: oldWords.length, ours: median(ours), reference: median(reference) };
}

declare global {
  interface Window {
    runEditorBench(): unknown;
  }
}

window.runEditorBench = () => ({
  keystroke: [keystrokes("flat", flatDocument()), keystrokes("formatted", formattedDocument())],
  proposal: proposalOnSection(), wordDiff: wordDifference() });
