// Runs inside headless Chromium; the runner bundles it and reads the results.
import { Editor } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import { parseSectionBody } from "../../interface/agent/sectionRevisions";
import { textContentHash } from "../../interface/formats/contentHash";
import type { TemplateContract } from "../../interface/formats/templateFile";
import { newDraftLedger, type DraftLedger } from "../../interface/templates/draftLedger";
import { templateSkeleton } from "../../interface/templates/draftingSeam";
import { publishDraft } from "../../interface/templates/placeDraft";

const SECTIONS = 64;
const BODY_BYTES = 16 * 1024;
const SENTENCE = "The pilot reached nine of twelve sites, and **staff** asked for a shorter form with [clear steps](https://example.com/steps).";

function body(index: number): string {
  const blocks: string[] = [];
  let size = 0;
  for (let k = 0; size < BODY_BYTES; k++) {
    const block = k % 5 === 4 ? `- Point ${index}.${k}: ${SENTENCE}\n- Another point, with \`code\` in it.` : `Paragraph ${index}.${k}. ${SENTENCE} ${SENTENCE}`;
    blocks.push(block);
    size += block.length + 2;
  }
  return blocks.join("\n\n");
}

function contract(): TemplateContract {
  return {
    syntaxVersion: 1,
    preamble: "",
    sections: Array.from({ length: SECTIONS }, (_, at) => ({
      id: `s${at + 1}`, parentId: at === 0 ? null : "s1", level: at === 0 ? 1 : 2, title: `Section ${at + 1}`, titleText: `Section ${at + 1}`,
      instructions: `Write section ${at + 1}.`, after: [], task: true,
    })),
  };
}

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

function runDraftingBench() {
  const plan = contract();
  const bodies = plan.sections.map((_, at) => body(at));
  const base = newDraftLedger("run", plan, 0);
  const ledger: DraftLedger = {
    ...base,
    sections: base.sections.map((section, at) => ({ ...section, state: "generated", coverage: "complete", staged: bodies[at], bodyHash: textContentHash(bodies[at]!), reads: [] })),
  };
  const editor = new Editor({ extensions: editorExtensions(undefined, null, {}), content: templateSkeleton(plan) });
  const placing: number[] = [];
  const floor: number[] = [];
  let finalJson: unknown = null;
  let bytes = 0;
  for (let round = 0; round < 9; round++) {
    editor.commands.setContent(templateSkeleton(plan));
    let start = performance.now();
    const published = publishDraft(editor, plan, ledger, { keep: false, now: 0 });
    placing.push(performance.now() - start);
    if (!published.ok) throw new Error(`not placed: ${JSON.stringify(published)}`);
    finalJson = editor.getJSON();
    bytes = editor.state.doc.textContent.length;

    editor.commands.setContent(templateSkeleton(plan));
    start = performance.now();
    for (const text of bodies) if (!parseSectionBody(text).ok) throw new Error("a body did not parse");
    editor.commands.setContent(finalJson as never);
    floor.push(performance.now() - start);
  }
  editor.destroy();
  return { sections: SECTIONS, characters: bytes, placeMs: median(placing), floorMs: median(floor) };
}

(window as unknown as { runDraftingBench: typeof runDraftingBench }).runDraftingBench = runDraftingBench;
