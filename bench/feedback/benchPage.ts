// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import { MAX_DOCUMENT_NODES } from "../../interface/editor/limits";
import { locateSite } from "../../interface/agent/siteLocation";

const SENTENCE = "The quarterly figures show steady growth across every region we serve";

// One paragraph of one text node is two nodes: just under the node limit.
function documentJson(paragraphs: number) {
  return {
    type: "doc",
    content: Array.from({ length: paragraphs }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Paragraph ${i}: ${SENTENCE}, item ${i * 7919}.` }] })),
  };
}

// Twenty quotes spread over the document: exact ones, ones with Markdown
// emphasis, a list marker or doubled spaces (loose), and ones in the wrong case.
function quotes(paragraphs: number): string[] {
  const at = (k: number) => Math.floor(((k + 0.5) * paragraphs) / 20);
  return Array.from({ length: 20 }, (_, k) => {
    const i = at(k);
    if (k % 3 === 0) return `Paragraph ${i}: The quarterly figures`;
    if (k % 3 === 1) return k % 2 === 0 ? `- Paragraph ${i}: The **quarterly** figures` : `Paragraph ${i}:  The   quarterly figures`;
    return `paragraph ${i}: the quarterly figures`;
  });
}

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

function runFeedbackBench() {
  const paragraphs = Math.floor(MAX_DOCUMENT_NODES / 2) - 500;
  const editor = new Editor({ extensions: editorExtensions(undefined, null, {}), content: documentJson(paragraphs) });
  const wanted = quotes(paragraphs);
  const located: number[] = [];
  const floor: number[] = [];
  let placed = 0;
  for (let round = 0; round < 11; round++) {
    // A new version of the document each round, so nothing is answered from an earlier round.
    editor.commands.insertContentAt(editor.state.doc.content.size - 1, "x");
    const doc = editor.state.doc;
    let start = performance.now();
    const text = doc.textBetween(0, doc.content.size, "\n");
    let found = 0;
    for (const quote of wanted) if (text.indexOf(quote) >= 0) found++;
    floor.push(performance.now() - start);
    if (found < 0) throw new Error("unreachable");

    start = performance.now();
    placed = 0;
    for (const quote of wanted) if (locateSite(editor, quote).ok) placed++;
    located.push(performance.now() - start);
  }
  const nodes = editor.state.doc.nodeSize;
  editor.destroy();
  return { paragraphs, nodes, placed, locateMs: median(located), floorMs: median(floor) };
}

declare global {
  interface Window {
    runFeedbackBench: typeof runFeedbackBench;
  }
}
window.runFeedbackBench = runFeedbackBench;
