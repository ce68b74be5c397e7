import type { JSONContent } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { NodeSelection, TextSelection } from "@tiptap/pm/state";
import { afterEach, describe, expect, it } from "vitest";
import { barStates } from "../review/FormattingBar";
import { bulletList, destroyTestEditors, doc, heading, makeEditor, paragraph, text } from "../review/testDocs";
import { withIndexedFragments } from "./indexedFragments";

// The tables must give exactly the plain walks' answers, so every check is the
// same question asked with and without them.

const blocks = (count: number): JSONContent[] =>
  Array.from({ length: count }, (_, i) => {
    switch (i % 6) {
      case 0: return paragraph(text(`para ${i}`));
      case 1: return heading(1 + (i % 3), text(`head ${i}`));
      case 2: return bulletList([paragraph(text(`item ${i}`))], [paragraph(text("next"))]);
      case 3: return { type: "blockquote", content: [paragraph(text(`quote ${i}`))] };
      case 4: return { type: "codeBlock", content: [text(`code ${i}`)] };
      default: return i % 12 === 5 ? { type: "horizontalRule" } : paragraph();
    }
  });

afterEach(destroyTestEditors);

describe("indexed fragments", () => {
  const editor = () => makeEditor(doc(...blocks(80)));

  it("visit the same nodes between positions and match content the same way", () => {
    const root = editor().state.doc;
    const size = root.content.size;
    const cuts = [0, 1, 2, 37, 38, 39, Math.floor(size / 2), size - 3, size - 1, size];
    const visits = (from: number, to: number) => {
      const seen: string[] = [];
      root.nodesBetween(from, to, (node: PmNode, pos: number, parent: PmNode | null, index: number) => {
        seen.push(`${node.type.name}@${pos}/${parent?.type.name}#${index}`);
        return !node.isTextblock || pos % 2 === 0;
      });
      return seen;
    };
    const matches = () => {
      const answers: unknown[] = [];
      for (let index = 0; index <= root.childCount; index += 7) answers.push(root.contentMatchAt(index));
      for (const type of Object.values(root.type.schema.nodes)) {
        for (let index = 0; index < root.childCount; index += 5) answers.push(root.canReplaceWith(index, index + 1, type), root.canReplaceWith(index, index, type));
      }
      answers.push(root.type.contentMatch.matchFragment(root.content, 3, 9), root.type.contentMatch.matchFragment(root.content, 0, -1));
      return answers;
    };
    const all = () => [cuts.flatMap((from) => cuts.filter((to) => to >= from).map((to) => visits(from, to))), matches()];
    const plain = all();
    expect(plain[0]!.flat().length).toBeGreaterThan(500);
    expect(withIndexedFragments(all)).toEqual(plain);
    expect(all()).toEqual(plain);
  });

  it("leave the formatting bar's states as they were, wherever the selection is", () => {
    const e = editor();
    const { doc: root } = e.state;
    const selections = [TextSelection.atStart(root), TextSelection.atEnd(root), TextSelection.create(root, 3, root.content.size - 3)];
    root.descendants((node, pos) => {
      if (node.isTextblock) selections.push(TextSelection.create(root, pos + 1), TextSelection.create(root, pos + 1, pos + 1 + node.content.size));
      if (node.type.name === "horizontalRule") selections.push(NodeSelection.create(root, pos));
      return true;
    });
    for (let i = 0; i + 40 < root.content.size; i += 97) selections.push(TextSelection.between(root.resolve(i), root.resolve(i + 40)));
    const answers = (readOnly: boolean) =>
      selections.map((selection) => {
        e.view.dispatch(e.state.tr.setSelection(selection));
        return barStates(e, readOnly);
      });
    const plain = answers(false);
    const kinds = new Set(plain.map((states) => JSON.stringify(states)));
    expect(kinds.size).toBeGreaterThan(5);
    expect(withIndexedFragments(() => answers(false))).toEqual(plain);
    expect(withIndexedFragments(() => answers(true))).toEqual(answers(true));
  });
});
