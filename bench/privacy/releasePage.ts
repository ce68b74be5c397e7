// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import type { DetectedSpan, PrivacyDetector } from "../../interface/privacy/masking/maskText";
import { maskDocumentMarkdown } from "../../interface/privacy/masking/maskDocument";
import { planNotPrivate } from "../../interface/privacy/release/privacyEditing";
import { privacyMasker } from "../../interface/privacy/masking/privacyMasker";
import { privacyEditorPlugins } from "../../interface/privacy/privacyPlugins";
import { prepareRelease } from "../../interface/privacy/release/privacyRelease";
import { PrivacyVault } from "../../interface/privacy/masking/privacyVault";
import { findTextOccurrences, validNotPrivateSpans } from "../../interface/privacy/release/privateMarks";

// 400 paragraphs of about 155 characters (over 60,000 in all), each naming a
// person and a place; 100 Not private spans, half over a place (released
// as written), half over plain words.
const PARAGRAPHS = 400;
const WARM_UP = 4;
const ROUNDS = 21;
const FILLER = "the report shows that our team met the client on time and the budget held for every part".split(" ");

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

async function runReleaseBench() {
  const people = Array.from({ length: 40 }, (_, k) => `Person${k} Surname${k}`);
  const paragraphs = Array.from({ length: PARAGRAPHS }, (_, p) => {
    const words = Array.from({ length: 20 }, (_, i) => FILLER[(p * 7 + i) % FILLER.length]!);
    return `${people[p % people.length]} went to Town${p} with ${words.join(" ")} near marker${p}.`;
  });
  const detector: PrivacyDetector = {
    detect: async (text) => {
      const spans: DetectedSpan[] = [];
      for (const found of text.matchAll(/Person\d+ Surname\d+|Town\d+/g)) {
        spans.push({ start: found.index, end: found.index + found[0].length, kind: found[0].startsWith("Town") ? "LOCATION" : "PERSON", text: found[0], confidence: 0.9 });
      }
      return spans;
    },
  };
  const editor = new Editor({
    extensions: editorExtensions(undefined, null, { slots: { privacy: privacyEditorPlugins() } }),
    content: { type: "doc", content: paragraphs.map((text) => ({ type: "paragraph", content: [{ type: "text", text }] })) },
  });
  const ranges = Array.from({ length: 100 }, (_, k) => findTextOccurrences(editor.state.doc, k % 2 === 0 ? `Town${k * 4}` : `marker${k * 4}`)[0]!);
  const plan = planNotPrivate(editor.state, ranges, { scan: null });
  if ("reason" in plan) throw new Error(`the bench spans were refused: ${plan.reason}`);
  editor.view.dispatch(plan.tr);
  const masker = () => privacyMasker({ vault: new PrivacyVault(), manualTerms: () => [], detector: () => detector, state: () => ({ kind: "ready", loadMs: 1 }) });
  const masking: number[] = [];
  const releasing: number[] = [];
  let fills = 0;
  const mask = async () => {
    const started = performance.now();
    await maskDocumentMarkdown(editor, masker());
    return performance.now() - started;
  };
  const release = async () => {
    const started = performance.now();
    fills = (await prepareRelease(editor.state.doc, masker()))!.fills.length;
    return performance.now() - started;
  };
  // Each takes a few milliseconds once compiled, so one collection or one
  // busy moment of the machine moves a sample several times over: the first
  // rounds (compiling) are dropped, and the order alternates, so neither
  // always runs in the garbage the other left.
  for (let run = 0; run < WARM_UP + ROUNDS; run++) {
    const first = run % 2 === 0 ? await mask() : await release();
    const second = run % 2 === 0 ? await release() : await mask();
    if (run < WARM_UP) continue;
    masking.push(run % 2 === 0 ? first : second);
    releasing.push(run % 2 === 0 ? second : first);
  }
  return { characters: editor.state.doc.textContent.length, spans: validNotPrivateSpans(editor.state.doc).length, fills, maskMs: median(masking), releaseMs: median(releasing) };
}

(window as unknown as { runReleaseBench: typeof runReleaseBench }).runReleaseBench = runReleaseBench;
