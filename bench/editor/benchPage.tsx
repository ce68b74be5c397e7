// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor } from "@tiptap/core";
import { diffWords as referenceDiffWords } from "diff";
import { createRoot } from "react-dom/client";
import { App } from "../../interface/app/App";
import { BLOCK_CHUNKS } from "../../interface/editor/blockChunks";
import { editorExtensions } from "../../interface/editor/extensions";
import { CHECK_DELAY_MS, suggestionsFor } from "../../interface/editor/spell";
import { lineNumbersPreference } from "../../interface/review/blockNumbers";
import "../../interface/assets/style.css";
import { applyProposalInEditor } from "../../interface/editor/changeMarkdown";
import { diffBlockText } from "../../interface/changes/wordDiff";
import { textContentHash } from "../../interface/formats/contentHash";
import { parseTemplate } from "../../interface/formats/templateFile";
import { createReviewController } from "../../interface/review/reviewController";
import { sectionBodyMarkdown } from "../../interface/templates/placeDraft";
import { mountWorkspace } from "../../tests/page/mountWorkspace";
import { defaultPrivacy } from "../../interface/review/reviewController";
import { PrivacyController } from "../../interface/privacy/privacyController";
import { PrivacyIndicator, PrivacySelectionButtons } from "../../interface/privacy/PrivacyControls";
import { privacyEditorPlugins } from "../../interface/privacy/privacyPlugins";
import { planNotPrivate } from "../../interface/privacy/release/privacyEditing";
import { privacyScanSummary } from "../../interface/privacy/release/privacyHighlight";
import { findTextOccurrences, validNotPrivateSpans } from "../../interface/privacy/release/privateMarks";
import type { DetectedSpan } from "../../interface/privacy/masking/maskText";

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

function median(samples: number[]): number {
  return percentile(samples, 50);
}

// A deterministic word source, so every run measures the same texts.
const vocabulary = Array.from({ length: 3000 }, (_, i) => `w${i.toString(36)}`);

function words(count: number, seed: number): string[] {
  let state = seed;
  const next = () => ((state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 2 ** 32);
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
  return new Editor({ element, extensions: editorExtensions(), content: content as never, editorProps: { blockChunks: BLOCK_CHUNKS } });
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

declare global {
  interface Window {
    mountWindow(shape: "flat" | "formatted", numbered: boolean): Promise<{ nodes: number; numbers: number }>;
    mountBare(shape: "flat" | "formatted", numbered: boolean): Promise<{ nodes: number; numbers: number }>;
    mountDrafted(withRecord: boolean): Promise<{ nodes: number; questions: number }>;
    mountPrivacy(on: boolean): Promise<{ words: number; highlights: number; spans: number }>;
    /** The texts the screening was asked about since the typing began, once the scan after it has landed. */
    privacyScanAfterTyping(): Promise<{ asked: string[]; typedBlock: string; before: string }>;
    keystrokeSamples(): { samples: number[]; frameSamples: number[]; longestTask: number };
    /** Per keystroke, keydown to the input event (or to the keypress the editor handles). */
    nativeSamples(): number[];
    nextFrame(): Promise<void>;
    runEditorBench(): unknown;
  }
}

// The window as it starts (App with the editor aids, spell checking and the
// review workspace), holding one of the documents; the caret in the middle of
// it, scrolled into view. Keystrokes then come from the browser's own input
// (the runner presses keys), so they take the path typing takes: the DOM
// edit, the view's DOM observer, input rules, plugins, the review controller
// and the React views.
window.mountWindow = async (shape, numbered) => {
  if (numbered) lineNumbersPreference.setEnabled(true);
  else lineNumbersPreference.setEnabled(false);
  const root = document.createElement("div");
  root.id = "root";
  document.body.replaceChildren(root);
  createRoot(root).render(<App />);
  // The window starts on its welcome screen; typing happens in a new document.
  (await waitFor(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "New document"))).click();
  const dom = await waitFor(() => document.querySelector<HTMLElement>(".workspace-document:not([hidden]) .ProseMirror"));
  const editor = (dom as HTMLElement & { editor: Editor }).editor;
  editor.commands.setContent({ type: "doc", content: shape === "flat" ? flatDocument() : formattedDocument() } as never);
  let nodes = 1;
  editor.state.doc.descendants(() => {
    nodes++;
    return true;
  });
  // The first spelling check, over the whole document, comes after its delay.
  await waitFor(() => suggestionsFor(editor, "teh").length > 0);
  await new Promise((resolve) => setTimeout(resolve, CHECK_DELAY_MS * 3));
  const middle = editor.state.doc.resolve(Math.floor(editor.state.doc.content.size / 2));
  editor.chain().focus().setTextSelection(middle.end()).scrollIntoView().run();
  await window.nextFrame();
  timeKeystrokes(dom);
  return { nodes, numbers: dom.querySelectorAll(".doc-line").length };
};

function timeKeystrokes(dom: HTMLElement): void {
  // A keystroke is timed from its keydown to the end of the work it causes at
  // once: the native edit and the editor's reading of it (or the editor's
  // own insertion of the typed character), the transaction with
  // its plugins and listeners, the React work it schedules (all microtasks,
  // nested three deep) and the style and layout, forced at the end. The time
  // to the first task after the input is kept too: it also holds the wait for
  // the next frame, about 15 ms even in a ten-block document, so it cannot
  // tell a 16 ms keystroke from a 1 ms one. Longer tasks in between (work
  // deferred to a timer) show in the longest task seen.
  let started = 0;
  samples = [];
  nativeSamples = [];
  frameSamples = [];
  longestTask = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
  }).observe({ type: "longtask" });
  let reached = 0;
  window.addEventListener("keydown", () => (started = performance.now()), true);
  // Where the editor inserts a typed character itself, the keystroke has no
  // input event: its work is done in the keypress dispatch, which reaches the
  // window last.
  window.addEventListener("keypress", () => (reached = performance.now()), true);
  window.addEventListener("keypress", (event) => {
    if (event.defaultPrevented) finished(reached);
  });
  window.addEventListener("input", () => finished(performance.now()), true);
  function finished(browserDone: number): void {
    const from = started;
    nativeSamples.push(browserDone - from);
    queueMicrotask(() =>
      queueMicrotask(() =>
        queueMicrotask(() => {
          void dom.offsetHeight;
          samples.push(performance.now() - from);
          // Named in traces, so a slow keystroke can be found among them.
          performance.measure("keystroke", { start: from });
        }),
      ),
    );
    setTimeout(() => {
      void dom.offsetHeight;
      frameSamples.push(performance.now() - from);
    });
  }
}

// The browser alone, as a reference: a plain contenteditable holding the same
// blocks in the same chunked DOM as the editor's, with no editor, typed into
// at the same place (the end of the block holding the middle position) and
// timed the same way. With block numbers, each block carries its number as
// the editor's decorations draw it (class and attribute, the gutter from the
// window's stylesheet).
window.mountBare = async (shape, numbered) => {
  const root = document.createElement("div");
  root.className = numbered ? "ProseMirror doc-numbered" : "ProseMirror";
  root.contentEditable = "true";
  root.spellcheck = false;
  root.style.whiteSpace = "pre-wrap";
  document.body.replaceChildren(root);
  const blocks = shape === "flat" ? flatDocument() : formattedDocument();
  let nodes = 1;
  // Grouped as the editor groups them: a group holds about BLOCK_CHUNKS.size
  // nodes and at most BLOCK_CHUNKS.blocks blocks.
  let chunk: HTMLElement | null = null;
  let filled = 0;
  let count = 0;
  let numbers = 0;
  for (const block of blocks) {
    if (!chunk || filled >= BLOCK_CHUNKS.size || count >= BLOCK_CHUNKS.blocks) {
      chunk = document.createElement("div");
      chunk.className = "ProseMirror-chunk";
      root.append(chunk);
      filled = 0;
      count = 0;
    }
    filled += 1 + block.content.length;
    count++;
    const p = document.createElement("p");
    nodes++;
    if (numbered) {
      p.className = "doc-line";
      p.dataset.line = String(++numbers);
    }
    for (const run of block.content) {
      nodes++;
      const textNode = document.createTextNode(run.text);
      if ("marks" in run) {
        const strong = document.createElement("strong");
        strong.append(textNode);
        p.append(strong);
      } else p.append(textNode);
    }
    chunk.append(p);
  }
  // The block the editor types into: the one holding the document's middle position.
  const sizes = blocks.map((block) => 2 + block.content.reduce((sum, run) => sum + run.text.length, 0));
  const half = Math.floor(sizes.reduce((sum, size) => sum + size, 0) / 2);
  let index = 0;
  for (let end = sizes[0]!; end < half; end += sizes[++index]!);
  const middle = root.querySelectorAll("p")[index]!;
  middle.scrollIntoView({ block: "center" });
  root.focus();
  const last = middle.lastChild!;
  const textNode = last.nodeType === Node.TEXT_NODE ? last : last.firstChild!;
  getSelection()!.collapse(textNode, textNode.textContent!.length);
  await window.nextFrame();
  timeKeystrokes(root);
  return { nodes, numbers };
};

/** The review workspace on the page, its sidebar open, with what the window adds to its bars. */
function showWorkspace(controller: ReturnType<typeof createReviewController>, extras: Parameters<typeof mountWorkspace>[1] = {}): void {
  const root = document.createElement("div");
  root.id = "root";
  document.body.replaceChildren(root);
  mountWorkspace(controller, extras);
}

// A document drafted from a template of 64 sections, three paragraphs each,
// with 256 open questions (four a section, each marked at its heading) and
// every section reading the one before it; or, as the floor, the same
// document with no template record. The review workspace shows it, its
// sidebar open.
window.mountDrafted = async (withRecord) => {
  const SECTIONS = 64;
  const ids = Array.from({ length: SECTIONS }, (_, i) => `s${i + 1}`);
  const source = ["<!-- korvel-template: 1 -->", "", ...ids.flatMap((id, i) => [`${i === 0 ? "#" : "##"} Section ${i + 1}`, "", `Write section ${id}.`, ""])].join("\n");
  const parsed = parseTemplate(source);
  if (!parsed.ok) throw new Error("the bench template does not parse");
  const content = ids.flatMap((id, i) => [
    { type: "heading", attrs: { level: i === 0 ? 1 : 2, templateSectionId: id }, content: [{ type: "text", text: `Section ${i + 1}` }] },
    ...[0, 1, 2].map((p) => ({ type: "paragraph", content: [{ type: "text", text: words(40, i * 3 + p + 1).join(" ") }] })),
  ]);
  const controller = createReviewController({});
  showWorkspace(controller);
  const { editor, session } = controller;
  editor.commands.setContent({ type: "doc", content } as never, { emitUpdate: false });
  const hashes = Object.fromEntries(ids.map((id) => [id, textContentHash(sectionBodyMarkdown(editor.state.doc, id))]));
  const questions = ids.flatMap((id, i) =>
    [0, 1, 2, 3].map((q) => {
      const n = i * 4 + q + 1;
      return {
        id: `q${n}`, ordinal: n, sectionId: id, attemptId: `a${i}`, text: `Question ${n} about section ${i + 1}?`, blocking: false, choices: [], label: `Gap ${n}`,
        locations: [{ id: `l${n}`, sectionId: id, anchor: { kind: "section" }, state: "open" }], status: "open", answers: [], proposals: [], key: `k${n}`,
      };
    }),
  );
  const record = {
    stateVersion: 1, kind: "generated", instanceId: "bench", brief: "", evidence: [], search: false, phase: "published",
    pinned: { syntaxVersion: 1, source, sourceHash: textContentHash(source), contract: parsed.contract },
    run: { id: "run", state: "published", startedAt: 1, updatedAt: 1, reservedAttempts: 0, webLookups: 0, coordination: "done" },
    sections: ids.map((id, i) => ({
      sectionId: id, state: "generated", attempts: 1, updatedAt: 1, bodyHash: hashes[id],
      reads: i === 0 ? [] : [{ sectionId: ids[i - 1]!, hash: hashes[ids[i - 1]!] }],
    })),
    questions, nextOrdinal: questions.length + 1, revisions: [],
    baseline: { commitId: "c", runId: "run", publishedAt: 1, bodyHashes: hashes },
  };
  session.loadTemplate(withRecord ? (record as never) : null);
  session.syncQuestionMarkers();
  const dom = await waitFor(() => document.querySelector<HTMLElement>(".ProseMirror"));
  await waitFor(() => document.querySelector(".review-sidebar"));
  let nodes = 1;
  editor.state.doc.descendants(() => {
    nodes++;
    return true;
  });
  const middle = editor.state.doc.resolve(Math.floor(editor.state.doc.content.size / 2));
  editor.chain().focus().setTextSelection(middle.end()).scrollIntoView().run();
  await window.nextFrame();
  timeKeystrokes(dom);
  return { nodes, questions: withRecord ? questions.length : 0 };
};

// A document of 50,000 words in 1,000 paragraphs, each naming two people
// (2,000 highlights once screened), 50 of them with a Not private span over a
// plain word; privacy mode ready with a screening model that finds the
// names, or privacy mode off. The window's review workspace shows it with the
// privacy indicator and selection buttons.
let privacyAsked: string[] = [];
let privacyTyping: { editor: Editor; block: number; before: string } | null = null;
window.mountPrivacy = async (on) => {
  const PARAGRAPHS = 1_000;
  const names = ["Ann Smith", "Bob Jones"];
  const content = Array.from({ length: PARAGRAPHS }, (_, i) => {
    const body = words(44, i + 1);
    const line = [...body.slice(0, 20), names[0], "met", ...body.slice(20, 40), names[1], "near", `harbour${i}`, ...body.slice(40)].join(" ");
    return { type: "paragraph", content: [{ type: "text", text: line }] };
  });
  const detector = {
    detect: async (input: string) => {
      privacyAsked.push(input);
      const spans: DetectedSpan[] = [];
      for (const name of names) for (let at = input.indexOf(name); at !== -1; at = input.indexOf(name, at + 1)) spans.push({ start: at, end: at + name.length, kind: "PERSON", text: name, confidence: 0.9 });
      return spans.sort((a, b) => a.start - b.start);
    },
    dispose() {},
  };
  const controller = new PrivacyController({
    preference: { read: async () => on, write: async () => null },
    model: { status: async () => ({ ready: true }), download: async () => ({ ready: true }), cancelDownload: async () => true },
    startDetector: async () => detector,
    assent: { accepted: () => true, accept: () => {}, clear: () => {} },
    revision: "bench",
    totalBytes: 1,
    now: () => Date.now(),
    signal: () => {},
    report: () => {},
    publishPolicy: () => {},
  });
  const review = createReviewController({
    privacy: { ...defaultPrivacy, start: () => controller.start(), mode: controller },
    slots: { privacy: privacyEditorPlugins() },
  });
  showWorkspace(review, {
    toolbarExtra: <PrivacyIndicator editor={review.editor} controller={controller} />,
    commentButtonExtra: <PrivacySelectionButtons editor={review.editor} controller={controller} />,
  });
  const { editor } = review;
  editor.commands.setContent({ type: "doc", content } as never, { emitUpdate: false });
  const ranges = Array.from({ length: 50 }, (_, i) => findTextOccurrences(editor.state.doc, `harbour${i * 20}`)[0]!);
  const plan = planNotPrivate(editor.state, ranges, { scan: null });
  if ("reason" in plan) throw new Error(`the bench spans were refused: ${plan.reason}`);
  editor.view.dispatch(plan.tr);
  await waitFor(() => controller.getState().kind === (on ? "ready" : "off"));
  // The first scan of the whole document lands before the typing starts.
  await waitFor(() => {
    const summary = privacyScanSummary(editor.state);
    return !summary.scanning && (!on || summary.detected > 0);
  });
  const dom = await waitFor(() => document.querySelector<HTMLElement>(".ProseMirror"));
  const middle = editor.state.doc.resolve(Math.floor(editor.state.doc.content.size / 2));
  editor.chain().focus().setTextSelection(middle.end()).scrollIntoView().run();
  privacyTyping = { editor, block: middle.before(), before: middle.parent.textContent };
  privacyAsked = [];
  await window.nextFrame();
  timeKeystrokes(dom);
  return { words: PARAGRAPHS * 50, highlights: privacyScanSummary(editor.state).detected, spans: validNotPrivateSpans(editor.state.doc).length };
};

window.privacyScanAfterTyping = async () => {
  const { editor, block, before } = privacyTyping!;
  await new Promise((resolve) => setTimeout(resolve, 400));
  await waitFor(() => !privacyScanSummary(editor.state).scanning);
  return { asked: privacyAsked, typedBlock: editor.state.doc.nodeAt(block)!.textContent, before };
};

let samples: number[] = [];
let nativeSamples: number[] = [];
window.nativeSamples = () => nativeSamples;
let frameSamples: number[] = [];
let longestTask = 0;
window.keystrokeSamples = () => ({ samples, frameSamples, longestTask });
window.nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

async function waitFor<T>(find: () => T | null | undefined | false): Promise<T> {
  for (;;) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Commented text in paragraphs of 80 words (2,900 of them are about 1 MB), a
// tenth of the words changed.
function proposalOnSection(paragraphCount: number): { paragraphs: number; bytes: number; ms: number } {
  const comment = { type: "comment", attrs: { commentId: "c1" } };
  const blocks = Array.from({ length: paragraphCount }, (_, i) => words(80, i + 1));
  const paragraphs = blocks.map((block) => ({ type: "paragraph", content: [{ type: "text", text: block.join(" "), marks: [comment] }] }));
  const editor = mount({ type: "doc", content: paragraphs });
  const proposal = blocks.map((block, i) => edited(block, i + 5000, 0.1).join(" ")).join("\n\n");
  const bytes = blocks.reduce((sum, block) => sum + block.join(" ").length, 0);
  const start = performance.now();
  applyProposalInEditor(editor, "c1", proposal);
  const ms = performance.now() - start;
  editor.destroy();
  return { paragraphs: paragraphCount, bytes, ms };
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

window.runEditorBench = () => ({ proposal: [362, 725, 1_450, 2_900].map(proposalOnSection), wordDiff: wordDifference() });
