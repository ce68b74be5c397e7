import { fragmentChildWindow, type Node as PmNode } from "@tiptap/pm/model";
import { getHeapSpaceStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { doc, makeEditor, paragraph, text } from "./testDocs";

// Every edit of a long document makes a new copy of its top-level list. A
// version something still names when the young generation is collected moves
// to the old one and stays there until a full collection: typing then fills
// the heap with old versions and makes each collection slow. Young-generation
// collections treat WeakMap values and objects waiting for a full collection
// (such as hidden classes) as live, so what names a version there keeps it.

setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as (options?: { type: "major" | "minor" }) => void;

function oldGenerationBytes(): number {
  return getHeapSpaceStatistics()
    .filter((space) => space.space_name === "old_space" || space.space_name === "large_object_space")
    .reduce((sum, space) => sum + space.space_used_size, 0);
}

/** Bytes that `steps` runs of `step` leave in the old generation, with young-generation collections in between. */
function promotedBy(steps: number, step: () => void): number {
  // Compiled code and type feedback of the first runs land there too.
  for (let i = 0; i < steps; i++) step();
  gc({ type: "major" });
  const before = oldGenerationBytes();
  for (let i = 0; i < steps; i++) {
    step();
    if (i % 32 === 31) gc({ type: "minor" });
  }
  gc({ type: "minor" });
  return oldGenerationBytes() - before;
}

// Below the size from which a fragment shares its list with the version it
// came from, so that each version has a list of its own to keep.
const BLOCKS = 2_000;
const STEPS = 384;
// One version's top-level list: a pointer a block (Node does not compress them).
const LIST_BYTES = BLOCKS * 8;
const longDoc = () => doc(...Array.from({ length: BLOCKS }, (_, i) => paragraph(text(`Line ${i} of the document.`))));

describe("versions of a long document are not kept by what was computed from them", () => {
  const middle = (node: PmNode) => Math.floor(node.content.size / 2);

  it.each([
    ["positions resolved in each version", (_before: PmNode, after: PmNode) => void after.resolve(middle(after))],
    ["each version compared with the one before", (before: PmNode, after: PmNode) => void fragmentChildWindow(before.content, after.content)],
  ])("%s", (_name, use) => {
    const editor = makeEditor(longDoc());
    let current = editor.state.doc;
    const step = () => {
      const next = editor.state.tr.insertText("a", middle(current)).doc;
      use(current, next);
      current = next;
    };
    // What a background compile finishes during a run lands in the old
    // generation too, by chance; a kept version shows in every run.
    const promoted = Math.min(promotedBy(STEPS, step), promotedBy(STEPS, step), promotedBy(STEPS, step));
    // A version a step kept would leave at least its list each step.
    expect(promoted).toBeLessThan((STEPS * LIST_BYTES) / 4);
  });
});
