import { getSchema } from "@tiptap/core";
import { Node as PmNode } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { documentSchema, editorExtensions } from "./extensions";
import { markPrivateTerms } from "./markPrivateTerms";
import { doc, paragraph, text, heading } from "./testDocs";

const schema = getSchema(editorExtensions());
const privateRuns = (node: PmNode) => {
  const runs: [string, string][] = [];
  node.descendants((child) => {
    const mark = child.marks.find((m) => m.type.name === "private");
    if (child.isText && mark) runs.push([child.text!, String(mark.attrs.kind)]);
  });
  return runs;
};

describe("marking private terms", () => {
  it("marks every occurrence in every text block, the longer term first, leaving private text as it was", () => {
    const source = PmNode.fromJSON(schema, doc(
      heading(2, text("Plan for Jane Doe")),
      paragraph(text("Jane met Jane Doe; "), text("Jane Doe", { type: "private", attrs: { kind: "PERSON", run: "old" } }), text(" again.")),
    ));
    const marked = markPrivateTerms(source, [["Jane", "MANUAL"], ["Jane Doe", "PERSON_X"], ["", "MANUAL"]]);
    expect(privateRuns(marked)).toEqual([
      ["Jane Doe", "PERSON_X"], ["Jane", "MANUAL"], ["Jane Doe", "PERSON_X"], ["Jane Doe", "PERSON"],
    ]);
    expect(marked.textContent).toBe(source.textContent);
  });

  it("leaves the document as it is without terms or without the private mark", () => {
    const source = PmNode.fromJSON(schema, doc(paragraph(text("Jane"))));
    expect(markPrivateTerms(source, [])).toBe(source);
    const plain = PmNode.fromJSON(documentSchema(), doc(paragraph(text("Jane"))));
    expect(markPrivateTerms(plain, [["Jane", "MANUAL"]])).toBe(plain);
  });
});
