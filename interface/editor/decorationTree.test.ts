import { createRequire } from "node:module";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { describe, expect, it, vi } from "vitest";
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

  it("gives the unpatched build's tree for a few decorations over a long document, wherever they fall", () => {
    // 300 blocks, one of them a paragraph of 90 alternating runs (many leaf children under one block).
    const runs = Array.from({ length: 90 }, (_, i) => (i % 2 ? text(`r${i}`, { type: "bold" }) : text(`p${i}`)));
    const root = makeEditor(doc(...Array.from({ length: 300 }, (_, i) => (i === 150 ? paragraph(...runs) : i === 200 ? quote(paragraph(text(`q${i}`))) : paragraph(text(`para ${i}`)))))).state.doc;
    const starts: number[] = [];
    root.forEach((_child, offset) => starts.push(offset));
    const at = (i: number) => starts[i]!;
    const long = root.child(150);
    const cases: [string, (make: Makers) => Decoration[]][] = [
      ["one word in the middle", (make) => [make.inline(at(120) + 2, at(120) + 5, "word")]],
      ["a block's node and its edges", (make) => [make.node(at(40), at(41), "node"), make.widget(at(40), "before"), make.widget(at(41), "after")]],
      ["inside runs of one long block", (make) => [make.inline(at(150) + 3, at(150) + 4, "in-run"), make.inline(at(150) + 1, at(150) + long.content.size + 1, "whole"), make.widget(at(150) + 9, "mid")]],
      ["in a nested block", (make) => [make.inline(at(200) + 3, at(200) + 5, "nested")]],
      ["across blocks, first and last", (make) => [make.inline(at(10) + 2, at(12) + 3, "across"), make.inline(1, 3, "first"), make.widget(root.content.size, "end"), make.inline(at(299) + 1, at(299) + 3, "last")]],
      ["one that matches nothing", (make) => [make.node(at(70) + 1, at(70) + 3, "none"), make.inline(at(71) + 1, at(71) + 2, "kept")]],
    ];
    for (const [name, made] of cases) {
      const ours = DecorationSet.create(root, made(makers({ Decoration, DecorationSet })));
      const theirs = upstream.DecorationSet.create(root, made(makers(upstream)));
      expect(shape(ours), name).toEqual(shape(theirs));
    }
    // A word's decoration is placed without a visit of every block.
    const visits = vi.spyOn(root.content, "forEach");
    DecorationSet.create(root, cases[0]![1](makers({ Decoration, DecorationSet })));
    expect(visits).not.toHaveBeenCalled();
  });

  it("keeps two decorations of one span in the order given", () => {
    const root = makeEditor(doc(paragraph(text("ab")), paragraph(text("cd")))).state.doc;
    const make = makers({ Decoration, DecorationSet });
    const set = DecorationSet.create(root, [make.inline(6, 7, "later"), make.node(0, 4, "first"), make.node(0, 4, "second"), make.inline(1, 2, "inner")]);
    expect(shape(set)).toEqual({ local: [[0, 4, "first"], [0, 4, "second"]], children: [[0, 4, { local: [[0, 1, "inner"]], children: [] }], [4, 8, { local: [[1, 2, "later"]], children: [] }]] });
  });
});
