import { createRequire } from "node:module";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { describe, expect, it } from "vitest";
import { bulletList, doc, heading, makeEditor, paragraph, text } from "./testDocs";

// The patched view builds a decoration set's tree in one pass over the
// decorations in start order. The tree must be the one the unpatched build
// (the package's CommonJS file) makes: each decoration in the set of the node
// that holds it, invalid ones dropped, the rest in the same order.

type Upstream = { Decoration: typeof Decoration; DecorationSet: typeof DecorationSet };
const upstream = createRequire(import.meta.url)("prosemirror-view") as Upstream;

interface TreeShape {
  local: (string | number)[][];
  children: (number | TreeShape)[][];
}

// The tree's own fields: what the view reads when it draws.
function shape(set: DecorationSet): TreeShape {
  const { local, children } = set as unknown as { local: Decoration[]; children: (number | DecorationSet)[] };
  const kids: (number | TreeShape)[][] = [];
  for (let i = 0; i < children.length; i += 3) kids.push([children[i] as number, children[i + 1] as number, shape(children[i + 2] as DecorationSet)]);
  return { local: local.map((d) => [d.from, d.to, (d.spec as { id: string }).id]), children: kids };
}

type Made = (from: number, to: number, id: string) => Decoration;
interface Makers { node: Made; inline: Made; widget: (pos: number, id: string) => Decoration }
const makers = ({ Decoration: D }: Upstream): Makers => ({
  node: (from, to, id) => D.node(from, to, { "data-line": id }, { id }),
  inline: (from, to, id) => D.inline(from, to, { class: "x" }, { id }),
  widget: (pos, id) => D.widget(pos, () => document.createElement("span"), { id }),
});

// Every block numbered, plus spans across blocks or up to a block's end, widgets
// at block edges, one node decoration that matches no node, and inline spans
// inside each block.
function decorations(root: PmNode, make: Makers): Decoration[] {
  const found: Decoration[] = [];
  root.descendants((node, pos) => {
    if (!node.isBlock) return;
    found.push(make.node(pos, pos + node.nodeSize, `node@${pos}`));
    found.push(make.widget(pos, `widget@${pos}`), make.widget(pos + node.nodeSize, `after@${pos}`));
    if (node.isTextblock && node.content.size > 1) found.push(make.inline(pos + 1, pos + 2, `inline@${pos}`), make.inline(pos + 2, pos + node.nodeSize, `toEnd@${pos}`));
  });
  const size = root.content.size;
  found.push(make.inline(1, size - 1, "across"), make.inline(2, Math.min(size, 9), "early"), make.node(1, 3, "matches-nothing"));
  // A fixed shuffle: the build must sort what it is given.
  return found.map((d, i) => [(i * 7919) % found.length, d] as const).sort((a, b) => a[0] - b[0]).map(([, d]) => d);
}

const cell = (value: string) => ({ type: "tableCell", content: [paragraph(text(value))] });
const table = { type: "table", content: [{ type: "tableRow", content: [cell("a"), cell("b")] }, { type: "tableRow", content: [cell("c"), cell("d")] }] };
const quote = (...content: object[]) => ({ type: "blockquote", content });
const docs: [string, object][] = [
  ["flat paragraphs", doc(...Array.from({ length: 12 }, (_, i) => paragraph(text(`para ${i}`))))],
  ["lists", doc(heading(1, text("Head")), bulletList([paragraph(text("one"))], [paragraph(text("two")), bulletList([paragraph(text("deep"))])]), paragraph(text("end")))],
  ["blockquotes", doc(quote(paragraph(text("q1")), quote(paragraph(text("q2")))), paragraph(), quote(paragraph(text("q3"))))],
  ["tables", doc(paragraph(text("before")), table, paragraph(text("after")))],
];

describe("building a decoration set", () => {
  it.each(docs)("gives the unpatched build's tree for %s", (_name, json) => {
    const root = makeEditor(json).state.doc;
    const ours = DecorationSet.create(root, decorations(root, makers({ Decoration, DecorationSet })));
    const theirs = upstream.DecorationSet.create(root, decorations(root, makers(upstream)));
    expect(upstream.DecorationSet).not.toBe(DecorationSet);
    expect(shape(ours)).toEqual(shape(theirs));
    expect(shape(ours).local.some(([, , id]) => id === "matches-nothing")).toBe(false);
    // What each top-level block is drawn with: its set and the inline spans reaching into it.
    const forChildren = (set: DecorationSet) => {
      const found: unknown[] = [];
      root.forEach((child, offset) => {
        const inner = set.forChild(offset, child) as DecorationSet & { members?: DecorationSet[] };
        found.push((inner.members ?? [inner]).map(shape));
      });
      return found;
    };
    expect(forChildren(ours)).toEqual(forChildren(theirs));
  });

  it("keeps two decorations of one span in the order given", () => {
    const root = makeEditor(doc(paragraph(text("ab")), paragraph(text("cd")))).state.doc;
    const make = makers({ Decoration, DecorationSet });
    const set = DecorationSet.create(root, [make.inline(6, 7, "later"), make.node(0, 4, "first"), make.node(0, 4, "second"), make.inline(1, 2, "inner")]);
    expect(shape(set)).toEqual({ local: [[0, 4, "first"], [0, 4, "second"]], children: [[0, 4, { local: [[0, 1, "inner"]], children: [] }], [4, 8, { local: [[1, 2, "later"]], children: [] }]] });
  });
});
