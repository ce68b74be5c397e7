import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { afterEach, describe, expect, it } from "vitest";
import { bulletList, destroyTestEditors, doc, makeEditor, paragraph, text } from "../../editor/testDocs";
import { privacyEditorPlugins } from "../privacyPlugins";
import { blockNotPrivateRuns, blockPrivateRuns, forEachTextBlock, manualPrivateSpans, notPrivateRuns } from "./privateMarks";

afterEach(() => destroyTestEditors());

const secret = (run: string) => ({ type: "private", attrs: { kind: "MANUAL", run } });
const open = (id: string, recorded: string) => ({ type: "notPrivate", attrs: { id, text: recorded } });

function fresh(doc: PmNode) {
  const privateRuns: unknown[] = [];
  const spans: unknown[] = [];
  forEachTextBlock(doc, (block, pos) => {
    privateRuns.push(...blockPrivateRuns(block, pos));
    spans.push(...blockNotPrivateRuns(block, pos));
  });
  return { privateRuns, spans };
}

function editorOfRuns(): Editor {
  return makeEditor(
    doc(
      paragraph(text("Plain opening line.")),
      paragraph(text("Call "), text("Ann Smith", secret("r1")), text(" today.")),
      paragraph(text("Nothing here.")),
      bulletList([paragraph(text("Item with "), text("Bob", secret("r2")), text(" and "), text("harbour", open("s1", "harbour")))]),
      paragraph(text("Keep "), text("quay", open("s2", "quay")), text(" open.")),
      paragraph(text("Last line.")),
    ),
    { slots: { privacy: privacyEditorPlugins() } },
  );
}

const at = (editor: Editor, needle: string) => {
  let found = -1;
  editor.state.doc.descendants((node, pos) => {
    if (found < 0 && node.isText && node.text!.includes(needle)) found = pos + node.text!.indexOf(needle);
  });
  if (found < 0) throw new Error(`no ${needle}`);
  return found;
};

// Each edit, applied after the index of the document before it is known, must
// leave the same runs as listing the new document from scratch.
const edits: [string, (editor: Editor) => Transaction][] = [
  ["typing in a block before the runs", (e) => e.state.tr.insertText("xyz", at(e, "opening"))],
  ["typing at the end of a private run", (e) => e.state.tr.insertText("e", at(e, " today"))],
  ["typing inside a Not private span", (e) => e.state.tr.insertText("Q", at(e, "uay"))],
  ["deleting the block holding a run", (e) => e.state.tr.delete(at(e, "Call") - 1, at(e, " today.") + 8)],
  ["splitting a block inside its run", (e) => e.state.tr.split(at(e, "Smith"))],
  ["joining two blocks", (e) => e.state.tr.delete(at(e, "Nothing") - 2, at(e, "Nothing"))],
  ["a mark across three blocks", (e) => e.state.tr.addMark(at(e, "opening"), at(e, "here"), e.schema.marks.private!.create({ run: "r9" }))],
  ["a mark taken off", (e) => e.state.tr.removeMark(0, e.state.doc.content.size, e.schema.marks.private!)],
  ["a block's type changed", (e) => e.state.tr.setNodeMarkup(at(e, "Keep") - 1, e.schema.nodes.heading!, { level: 2 })],
  ["a block's attribute changed", (e) => e.state.tr.setNodeAttribute(at(e, "Keep") - 1, "docx", { k: 1 })],
  ["the document's attribute changed", (e) => e.state.tr.setDocAttribute("korvelPrivateTerms", [{ value: "Ann Smith" }])],
  ["a list with a run inserted", (e) => e.state.tr.insert(at(e, "Last") - 1, e.schema.nodeFromJSON(bulletList([paragraph(text("x "), text("Cy", secret("r3")))])))],
  ["the whole document replaced", (e) => e.state.tr.replaceWith(0, e.state.doc.content.size, e.schema.nodeFromJSON(paragraph(text("Dee", secret("r4")))))],
  ["two steps in one transaction, far apart", (e) => e.state.tr.insertText("a", at(e, "Last")).insertText("b", at(e, "opening"))],
];

describe("the run lists carried from one document to the next", () => {
  it.each(edits)("%s", (_name, edit) => {
    const editor = editorOfRuns();
    manualPrivateSpans(editor.state.doc);
    notPrivateRuns(editor.state.doc);
    // Then a keystroke in the first block: the next document follows the edited one.
    for (const step of [edit, (e: Editor) => e.state.tr.insertText("k", 1)]) {
      editor.view.dispatch(step(editor));
      const expected = fresh(editor.state.doc);
      expect(manualPrivateSpans(editor.state.doc)).toEqual(expected.privateRuns);
      expect(notPrivateRuns(editor.state.doc)).toEqual(expected.spans);
    }
  });
});
