import { describe, expect, it } from "vitest";
import { Slice } from "@tiptap/pm/model";
import { bold, comment, doc, makeEditor, paragraph, text } from "./testDocs";
import { passthroughLabel } from "./officeNodes";
import { manualTermsBasis, readDuplicateConsent, readManualConsent } from "./privacyMarks";

const typeAt = (editor: ReturnType<typeof makeEditor>, at: number, value: string) => {
  editor.commands.setTextSelection(at);
  editor.view.dispatch(editor.state.tr.insertText(value));
};

describe("review and privacy marks", () => {
  it("keeps overlapping comments and renders the copy form with the class first", () => {
    const editor = makeEditor(doc(paragraph(text("both", comment("a"), comment("b")))));
    expect(editor.state.doc.child(0).child(0).marks).toHaveLength(2);
    expect(editor.getHTML()).toContain('<span class="annot-comment" data-comment-id="a"><span class="annot-comment" data-comment-id="b">both</span></span>');
  });

  it("does not extend a comment by typing at its end, but extends a private mark", () => {
    const editor = makeEditor(doc(paragraph(text("word", comment("a")), text(" tail"))));
    typeAt(editor, 5, "s");
    expect(editor.state.doc.child(0).child(0).text).toBe("word");
    const privateEditor = makeEditor(doc(paragraph(text("name", { type: "private", attrs: { kind: "PERSON", run: "r1" } }), text(" tail"))));
    typeAt(privateEditor, 5, "s");
    expect(privateEditor.state.doc.child(0).child(0).text).toBe("names");
  });

  it("reads a private kind only when it is a kind name, and never a not-private span", () => {
    const editor = makeEditor(doc(paragraph()));
    editor.commands.setContent(
      '<p><span data-private-source="manual" data-private-kind="EMAIL">a</span> <span data-private-source="manual" data-private-kind="x">b</span> <span class="not-private-span" data-not-private="">c</span></p>',
    );
    const [a, , b, rest] = editor.getJSON().content![0]!.content!;
    expect(a!.marks![0]!.attrs).toMatchObject({ kind: "EMAIL" });
    expect(b!.marks![0]!.attrs).toMatchObject({ kind: "MANUAL" });
    expect(a!.marks![0]!.attrs!.run).not.toBe(b!.marks![0]!.attrs!.run);
    expect(rest).toEqual({ type: "text", text: " c" });
  });

  it("reads consent records strictly and hashes the manual terms' basis", () => {
    const basis = manualTermsBasis([{ value: "b" }, { value: "a", kind: "PERSON" }]);
    expect(basis).toMatch(/^m1-[0-9a-f]{28}$/);
    expect(manualTermsBasis([{ value: "a", kind: "PERSON" }, { value: "b", kind: "MANUAL" }])).toBe(basis);
    expect(readManualConsent({ version: 1, basis })).toEqual({ version: 1, basis });
    expect(readManualConsent({ version: 2, basis })).toBeNull();
    expect(readDuplicateConsent({ version: 1, basis, values: ["x", "x", "y"] })).toEqual({ version: 1, basis, values: ["x", "y"] });
    expect(readDuplicateConsent({ version: 1, basis, values: [" "] })).toBeNull();
  });
});

describe("pasting HTML", () => {
  it("keeps review marks only for comments of the open session", () => {
    const editor = makeEditor(doc(paragraph()), { isKnownComment: (id) => id === "known" });
    editor.view.pasteHTML('<p><span class="annot-comment" data-comment-id="known">a</span><span class="annot-insert" data-insertion-id="stranger" data-proposal-id="p">b</span></p>');
    const marks = editor.getJSON().content![0]!.content!.map((node) => (node.marks ?? []).map((mark) => mark.type));
    expect(editor.state.doc.textContent).toBe("ab");
    expect(marks).toEqual([["comment"], []]);
  });

  it("honours Office data only in this page's own slices", () => {
    const source = makeEditor(doc(
      { type: "paragraph", attrs: { docx: { style: "Quote" } }, content: [text("styled", bold)] },
      { type: "docxPassthrough", attrs: { kind: "footnote", xml: "<w:x/>", label: "" } },
    ));
    const foreign = '<p data-docx="{&quot;style&quot;:&quot;Quote&quot;}">styled</p><div data-docx-passthrough="toc" data-docx-xml="&lt;x/&gt;">TOC</div>';
    const target = makeEditor(doc(paragraph()));
    target.view.pasteHTML(foreign);
    expect(target.getJSON().content!.map((node) => [node.type, node.attrs?.docx ?? null])).toEqual([["paragraph", null]]);

    const copied = source.view.serializeForClipboard(new Slice(source.state.doc.content, 0, 0)).dom.innerHTML;
    const own = makeEditor(doc(paragraph()));
    own.view.pasteHTML(copied);
    const json = own.getJSON().content!;
    expect(json[0]!.attrs!.docx).toEqual({ style: "Quote" });
    expect(json.some((node) => node.type === "docxPassthrough" && node.attrs!.xml === "<w:x/>")).toBe(true);
  });
});

describe("pass-through chips", () => {
  it.each([
    ["docx", "footnote", "", "Footnote"],
    ["docx", "mystery", "", "Word content"],
    ["pptx", "chart", "", "Chart"],
    ["pptx", "mystery", "", "Slide content"],
    ["docx", "toc", "Contents", "Contents"],
  ] as const)("%s %s with label %j shows %j", (family, kind, label, shown) => {
    expect(passthroughLabel(family, kind, label)).toBe(shown);
  });

  it("renders the chip's attributes and its label", () => {
    const editor = makeEditor(doc({ type: "docxPassthrough", attrs: { kind: "mystery", xml: "<x/>", label: "" } }));
    const element = new DOMParser().parseFromString(editor.getHTML(), "text/html").body.firstElementChild!;
    expect(element.className).toBe("docx-chip docx-chip-mystery");
    expect(element.getAttribute("data-docx-xml")).toBe("<x/>");
    expect(element.getAttribute("data-docx-wrap")).toBe("run");
    expect(element.getAttribute("contenteditable")).toBe("false");
    expect(element.textContent).toBe("Word content");
  });
});

describe("links typed in", () => {
  it("become links once a space follows them, typed alone or with the link in one transaction", () => {
    const editor = makeEditor(doc(paragraph(text("See "))));
    const linkAt = () => {
      const found: string[] = [];
      editor.state.doc.descendants((node) => void node.marks.forEach((mark) => mark.type.name === "link" && found.push(`${node.text}→${mark.attrs.href}`)));
      return found;
    };
    const end = () => editor.state.doc.content.size - 1;
    editor.view.dispatch(editor.state.tr.insertText("example.com", end()));
    expect(linkAt()).toEqual([]);
    editor.view.dispatch(editor.state.tr.insertText(" ", end()));
    expect(linkAt()).toEqual(["example.com→http://example.com"]);
    editor.view.dispatch(editor.state.tr.insertText("and ", end()));
    // Two steps in one transaction, the link in the first.
    const tr = editor.state.tr.insertText("https://korvel.test/a", end());
    tr.insertText(" ", tr.doc.content.size - 1);
    editor.view.dispatch(tr);
    expect(linkAt()).toEqual(["example.com→http://example.com", "https://korvel.test/a→https://korvel.test/a"]);
  });
});
