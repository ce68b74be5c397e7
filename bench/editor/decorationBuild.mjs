// Time to build a decoration set with a node decoration on every top-level
// paragraph, as the block numbers do: `node bench/editor/decorationBuild.mjs`.
import { Schema } from "prosemirror-model";
import { Decoration, DecorationSet } from "prosemirror-view";

const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
for (const n of [5000, 10000, 20000, 100000]) {
  const doc = schema.node("doc", null, Array.from({ length: n }, (_, i) => schema.node("paragraph", null, [schema.text(`block ${i}`)])));
  const times = [];
  for (let round = 0; round < 5; round++) {
    const decorations = [];
    doc.forEach((node, pos, i) => decorations.push(Decoration.node(pos, pos + node.nodeSize, { class: "doc-line", "data-line": String(i + 1) })));
    const start = performance.now();
    DecorationSet.create(doc, decorations);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(`${n} blocks: median ${times[2].toFixed(1)} ms, slowest ${times[4].toFixed(1)} ms`);
}
