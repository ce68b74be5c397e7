// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor } from "@tiptap/core";
import { buildEditMessages } from "../../interface/agent/prompts";
import type { JSONContent } from "@tiptap/core";
import { exportMarkdown } from "../../interface/editor/changeMarkdown";
import { editorExtensions } from "../../interface/editor/extensions";
import type { DetectedSpan, PrivacyDetector } from "../../interface/privacy/masking/maskText";
import { maskDocumentMarkdown } from "../../interface/privacy/masking/maskDocument";
import { privacyMasker, type PrivacyMasker } from "../../interface/privacy/masking/privacyMasker";
import { PrivacyVault } from "../../interface/privacy/masking/privacyVault";
import { findTermOccurrences, fixedTerms } from "../../interface/privacy/masking/termSearch";

const PARAGRAPHS = 1000;
// Two of each paragraph's slots hold a two-word value: 50 words a paragraph.
const SLOTS = 48;
const FILLER = "the report shows that our team met the client on time and the budget held for every part of the plan".split(" ");

/** A made-up word for a number: no two numbers share one, and none is an English word. */
function word(n: number): string {
  const syllables = ["ka", "lo", "mi", "ru", "te", "zo", "vi", "na", "pe", "qu"];
  let out = "";
  let k = n + 10;
  while (k > 0) {
    out += syllables[k % 10];
    k = Math.floor(k / 10);
  }
  return out[0]!.toUpperCase() + out.slice(1) + "x";
}

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

// The first runs go while the engine is still compiling every path (they read
// two to five times slower), so they are run and dropped; five runs left the
// median at the mercy of one slow run.
const WARM_UP = 3;
const RUNS = 15;

// Collects garbage before a measured step when the page may (the runner passes
// --expose-gc): a step then pays for what it leaves itself, not for what the
// step before it left, which a collection may otherwise charge to either.
const collect = () => (globalThis as { gc?: () => void }).gc?.();

async function runMaskBench() {
  const values = Array.from({ length: 200 }, (_, k) => `${word(k)} ${word(k + 1000)}`);
  const manual = Array.from({ length: 20 }, (_, k) => ({ value: `Proj${word(k + 5000)}` }));
  // 200 values of 10 copies each and the manual terms once each, spread over the paragraphs.
  const paragraphs: string[] = [];
  let seed = 11;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let p = 0; p < PARAGRAPHS; p++) {
    const words: string[] = [];
    while (words.length < SLOTS) words.push(FILLER[next() % FILLER.length]!);
    words[5] = values[(p * 2) % 200]!;
    words[25] = values[(p * 2 + 1) % 200]!;
    if (p % 50 === 0) words[40] = manual[p / 50]!.value;
    paragraphs.push(words.join(" "));
  }
  // Every occurrence of a value of the table, found as a table lookup would: in one pass, not one per value.
  const table = fixedTerms(values.map((value) => ({ value, kind: "PERSON" })));
  const detector: PrivacyDetector = {
    detect: async (text) =>
      findTermOccurrences(text, table, false)
        .map((o): DetectedSpan => ({ start: o.start, end: o.end, kind: o.kind, text: o.text, confidence: 0.9 }))
        .sort((a, b) => a.start - b.start),
  };
  const editor = new Editor({
    extensions: editorExtensions(undefined, null, {}),
    content: { type: "doc", content: paragraphs.map((text) => ({ type: "paragraph", content: [{ type: "text", text }] })) },
  });
  const terms = [...values.map((value) => ({ value, kind: "PERSON" })), ...manual.map((t) => ({ value: t.value, kind: "MANUAL" }))];

  const floor: number[] = [];
  const masking: number[] = [];
  const guarding: number[] = [];
  const ratios: number[] = [];
  let found = 0;
  const readFloor = () => {
    collect();
    const started = performance.now();
    // Written afresh each run: the editor's own Markdown is cached per document version.
    found = findTermOccurrences(exportMarkdown(editor.state.doc.toJSON() as JSONContent), terms).length;
    return performance.now() - started;
  };
  const newMasker = () => privacyMasker({ vault: new PrivacyVault(), manualTerms: () => manual, detector: () => detector, state: () => ({ kind: "ready", loadMs: 1 }) });
  const maskOnce = async (masker: PrivacyMasker) => {
    collect();
    const started = performance.now();
    const masked = await maskDocumentMarkdown(editor, masker);
    return { masked, ms: performance.now() - started };
  };
  for (let run = 0; run < WARM_UP + RUNS; run++) {
    const masker = newMasker();
    // The floor and the masking take turns going first, so neither is always the
    // one measured after the other's garbage; each run's ratio is of two steps a
    // moment apart, so a spell of load on the machine moves both.
    let floorMs: number;
    let mask: { masked: string; ms: number };
    if (run % 2 === 0) {
      floorMs = readFloor();
      mask = await maskOnce(masker);
    } else {
      mask = await maskOnce(masker);
      floorMs = readFloor();
    }
    const messages = buildEditMessages(mask.masked, await masker.mask(paragraphs[3]!), "Shorten this");
    collect();
    const started = performance.now();
    masker.guard(messages);
    const guardMs = performance.now() - started;
    if (run < WARM_UP) continue;
    floor.push(floorMs);
    masking.push(mask.ms);
    guarding.push(guardMs);
    ratios.push(mask.ms / floorMs);
  }
  return {
    words: paragraphs.join(" ").split(" ").length,
    found,
    floorMs: median(floor),
    maskMs: median(masking),
    guardMs: median(guarding),
    maskRatio: median(ratios),
    guardRatio: median(guarding.map((ms, at) => ms / floor[at]!)),
    gc: typeof (globalThis as { gc?: unknown }).gc === "function",
  };
}

(window as unknown as { runMaskBench: typeof runMaskBench }).runMaskBench = runMaskBench;
