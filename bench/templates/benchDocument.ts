// The bench document: sections of prose, lists and a table under specific and
// generic headings, just under the node limit (benchPage.ts, same_templates.mjs).
import type { JSONContent } from "@tiptap/core";
import { MAX_DOCUMENT_NODES } from "../../interface/editor/limits";

const SENTENCE = "The quarterly figures show steady growth across every region we serve";
const SECTIONS = 60;

export function documentJson(): JSONContent {
  const content: JSONContent[] = [];
  const text = (value: string): JSONContent => ({ type: "text", text: value });
  const paragraph = (i: number): JSONContent => ({ type: "paragraph", content: [text(`Paragraph ${i}: ${SENTENCE}, item ${i * 7919}.`)] });
  const list: JSONContent = { type: "bulletList", content: Array.from({ length: 4 }, (_, i) => ({ type: "listItem", content: [paragraph(i)] })) };
  const cell = (type: string, value: string): JSONContent => ({ type, content: [{ type: "paragraph", content: [text(value)] }] });
  const table: JSONContent = {
    type: "table",
    content: [
      { type: "tableRow", content: ["Region", "Share %", "Owner"].map((label) => cell("tableHeader", label)) },
      ...Array.from({ length: 5 }, (_, r) => ({ type: "tableRow", content: [0, 1, 2].map((c) => cell("tableCell", `r${r}c${c}`)) })),
    ],
  };
  let nodes = 0;
  const count = (node: JSONContent): number => 1 + (node.content ?? []).reduce((sum, child) => sum + count(child), 0);
  const perSection = Math.floor((MAX_DOCUMENT_NODES - 2_000) / SECTIONS);
  for (let s = 0; s < SECTIONS; s++) {
    const title = s === 0 ? "Northwind quarterly review" : s % 3 === 0 ? "Next steps" : `Region ${s} hiring plan`;
    const heading: JSONContent = { type: "heading", attrs: { level: s === 0 ? 1 : 2 + (s % 2) }, content: [text(title)] };
    content.push(heading);
    let used = count(heading);
    for (let i = 0; used < perSection - 60; i++) {
      const block = i % 200 === 60 ? list : i % 200 === 160 ? table : paragraph(s * 10_000 + i);
      content.push(block);
      used += count(block);
    }
    nodes += used;
  }
  if (nodes > MAX_DOCUMENT_NODES) throw new Error("over the node limit");
  return { type: "doc", content };
}
