import { getSchema } from "@tiptap/core";
import { Node as PmNode } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { documentSchema, editorExtensions } from "../../editor/extensions";
import { doc, paragraph, text, heading } from "../../editor/testDocs";
import { markPrivateTerms } from "./privacyEditing";
import { privacyEditorPlugins } from "../privacyPlugins";
import { registeredTerms } from "./privateMarks";

const schema = getSchema(editorExtensions(undefined, null, { slots: { privacy: privacyEditorPlugins() } }));
const privateRuns = (node: PmNode) => {
  const runs: [string, string][] = [];
  node.descendants((child) => {
    const mark = child.marks.find((m) => m.type.name === "private");
    if (child.isText && mark) runs.push([child.text!, String(mark.attrs.kind)]);
  });
  return runs;
};

describe("marking private terms", () => {
  it("registers each term and marks its copies in the order given, leaving copies a run already covers or cuts", () => {
    const source = PmNode.fromJSON(schema, doc(
      heading(2, text("Plan for Jane Doe")),
      paragraph(text("Jane met Jane Doe; "), text("Jane Doe", { type: "private", attrs: { kind: "PERSON", run: "old" } }), text(" again, Jane Dorian.")),
    ));
    const marked = markPrivateTerms(source, [["Jane", "MANUAL"], ["Jane Doe", "PERSON_X"], ["", "MANUAL"], ["Dorian", "PERSON"]]);
    // "Jane Doe" is not marked over the "Jane" runs: only the containing sync does that.
    expect(privateRuns(marked)).toEqual([
      ["Jane", "MANUAL"], ["Jane", "MANUAL"], ["Jane", "MANUAL"], ["Jane Doe", "PERSON"], ["Jane", "MANUAL"], ["Dorian", "PERSON"],
    ]);
    expect(registeredTerms(marked)).toEqual([{ value: "Jane" }, { value: "Jane Doe", kind: "PERSON_X" }, { value: "Dorian", kind: "PERSON" }]);
    expect(marked.textContent).toBe(source.textContent);
  });

  it("leaves the document as it is without terms or without the private mark", () => {
    const source = PmNode.fromJSON(schema, doc(paragraph(text("Jane"))));
    expect(markPrivateTerms(source, [])).toBe(source);
    const plain = PmNode.fromJSON(documentSchema(), doc(paragraph(text("Jane"))));
    expect(markPrivateTerms(plain, [["Jane", "MANUAL"]])).toBe(plain);
  });
});
