// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor, type JSONContent } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import { deriveTemplate } from "../../interface/templates/deriveTemplate";
import { documentJson } from "./benchDocument";

function blockText(node: JSONContent): string {
  if (node.type === "text") return node.text ?? "";
  let out = "";
  for (const child of node.content ?? []) out += blockText(child);
  return out;
}

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

// The first rounds run while the engine is still compiling both paths (they
// read two to five times slower), so they are run and dropped.
const WARM_UP = 3;
const ROUNDS = 15;

// Collects garbage before a measured step when the page may (the runner passes
// --expose-gc): a step then pays for what it leaves itself, not for what the
// step before it left, which a collection may otherwise charge to either.
const collect = () => (globalThis as { gc?: () => void }).gc?.();

function runTemplateBench() {
  const editor = new Editor({ extensions: editorExtensions(undefined, null, {}), content: documentJson() });
  const derived: number[] = [];
  const floor: number[] = [];
  const ratios: number[] = [];
  let headings = 0;
  let length = 0;
  const readFloor = () => {
    collect();
    const start = performance.now();
    const json = editor.getJSON();
    for (const block of json.content ?? []) length += blockText(block).length;
    return performance.now() - start;
  };
  const derive = () => {
    collect();
    const start = performance.now();
    const result = deriveTemplate(editor.getJSON());
    const ms = performance.now() - start;
    if (!result.ok) throw new Error("no headings");
    headings = result.variants.guidance.outline?.length ?? 0;
    return ms;
  };
  for (let round = 0; round < WARM_UP + ROUNDS; round++) {
    // A new version of the document each round, so nothing is answered from an earlier round.
    editor.commands.insertContentAt(editor.state.doc.content.size - 1, "x");
    // The two steps take turns going first, so neither is always the one measured
    // after the other's garbage; each round's ratio is of two steps a moment apart,
    // so a spell of load on the machine moves both.
    let floorMs: number;
    let deriveMs: number;
    if (round % 2 === 0) {
      floorMs = readFloor();
      deriveMs = derive();
    } else {
      deriveMs = derive();
      floorMs = readFloor();
    }
    if (round < WARM_UP) continue;
    floor.push(floorMs);
    derived.push(deriveMs);
    ratios.push(deriveMs / floorMs);
  }
  let nodes = 0;
  editor.state.doc.descendants(() => void (nodes += 1));
  editor.destroy();
  if (length < 0) throw new Error("unreachable");
  return { nodes, headings, deriveMs: median(derived), floorMs: median(floor), ratio: median(ratios), gc: typeof (globalThis as { gc?: unknown }).gc === "function" };
}

declare global {
  interface Window {
    runTemplateBench: typeof runTemplateBench;
  }
}
window.runTemplateBench = runTemplateBench;
