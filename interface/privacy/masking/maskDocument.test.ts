import type { JSONContent } from "@tiptap/core";
import { Mark, type Node as PmNode } from "@tiptap/pm/model";
import { Transform } from "@tiptap/pm/transform";
import { afterEach, describe, expect, it } from "vitest";
import { bold, bulletList, comment, destroyTestEditors, doc, heading, image, inserted, makeEditor, paragraph, text } from "../../editor/testDocs";
import { exportMarkdown } from "../../editor/changeMarkdown";
import { writerShortcuts } from "../../editor/markdown";
import { blockText, maskDocumentBlocks, maskDocumentMarkdown, maskedDocumentMarkdown, MaskedWriting, replaceInBlocks, replaceMaskedSpans, unescapePlaceholders, type MaskedBlock, type Replacement } from "./maskDocument";
import { placeholderFor } from "./placeholders";
import { privacyMasker } from "./privacyMasker";
import { PrivacyVault } from "./privacyVault";
import { tableDetector } from "../screening/testDetector";

afterEach(() => destroyTestEditors());

function masking(table: Record<string, string>, terms: { value: string }[] = [], asked: string[] = []) {
  const vault = new PrivacyVault();
  const masker = privacyMasker({ vault, manualTerms: () => terms, detector: () => tableDetector(table, asked), state: () => ({ kind: "ready", loadMs: 1 }) });
  return { vault, masker };
}

describe("maskDocumentMarkdown", () => {
  it("masks each block on its own, keeps formatting around placeholders and numbers values by first sight", async () => {
    const asked: string[] = [];
    const { masker } = masking({ "Ann Smith": "PERSON", Acme: "ORG", Paris: "LOCATION" }, [{ value: "Zorblat" }], asked);
    const editor = makeEditor(
      doc(
        heading(2, text("Acme in Paris")),
        paragraph(text("Ann Smith", bold), text(" works at Acme on Zorblat.")),
        paragraph(text("   ")),
      ),
    );
    const markdown = await maskDocumentMarkdown(editor, masker);
    const [org, place, person, manual] = [placeholderFor("ORG", 1), placeholderFor("LOCATION", 2), placeholderFor("PERSON", 3), placeholderFor("MANUAL", 4)];
    expect(markdown).toBe(`## ${org} in ${place}\n\n**${person}** works at ${org} on ${manual}.`);
    // The blank block is never screened; each block is screened alone, then the written whole once more.
    expect(asked.slice(0, 2)).toEqual(["Acme in Paris", "Ann Smith works at Acme on Zorblat."]);
    expect(asked).toHaveLength(3);
  });

  it("sends a placeholder whose kind has an underscore in its one written form", async () => {
    const { masker } = masking({ "SW1A 1AA": "POSTAL_CODE" });
    const editor = makeEditor(doc(paragraph(text("Send it to SW1A 1AA, not to my_old_address."))));
    expect(await maskDocumentMarkdown(editor, masker)).toBe(`Send it to ${placeholderFor("POSTAL_CODE", 1)}, not to my\\_old\\_address.`);
  });

  it("maps offsets past inline leaves to the right document range", async () => {
    const { masker } = masking({ Paris: "LOCATION" });
    const editor = makeEditor(doc(paragraph(text("See "), image("a.png"), text(" Paris now"))));
    const [block] = await maskDocumentBlocks(editor.state.doc, masker);
    expect(block!.text).toBe("See \ufffc Paris now");
    expect(block!.spans.map((span) => [span.start, span.text])).toEqual([[6, "Paris"]]);
    const markdown = await maskDocumentMarkdown(editor, masker);
    expect(markdown).toContain(` ${placeholderFor("LOCATION", 1)} now`);
    expect(markdown).not.toContain("Paris");
    expect(markdown).toContain("a.png");
  });

  it("masks what only the written Markdown shows, such as a link target", async () => {
    const { masker } = masking({ "ann@example.com": "EMAIL" });
    const editor = makeEditor(
      doc(paragraph({ type: "text", text: "write to us", marks: [{ type: "link", attrs: { href: "mailto:ann@example.com" } }] })),
    );
    const markdown = await maskDocumentMarkdown(editor, masker);
    expect(markdown).not.toContain("ann@example.com");
    expect(markdown).toContain(placeholderFor("EMAIL", 1));
  });

  it("writes back only escaped placeholders of the exact canonical shape", () => {
    expect(unescapePlaceholders('a &lt;PII type="PERSON" id="12"/&gt; b')).toBe(`a ${placeholderFor("PERSON", 12)} b`);
    // The writer escapes a kind's underscores too.
    expect(unescapePlaceholders('a &lt;PII type="POSTAL\\_CODE" id="3"/&gt; b\\_c')).toBe(`a ${placeholderFor("POSTAL_CODE", 3)} b\\_c`);
    for (const other of ["&lt;PII type='PERSON' id=1/&gt;", '&lt;PII type="person" id="1"/&gt;', '&lt;PII type="PERSON" id="01"/&gt;']) {
      expect(unescapePlaceholders(other)).toBe(other);
    }
  });

  // [label, Markdown, what it is written back as]
  const escaped = (kind: string, id: string) => `&lt;PII type="${kind}" id="${id}"/&gt;`;
  it.each<[string, string, string]>([
    ["two side by side, then text", `${escaped("PERSON", "1")}${escaped("ORG", "2")}x`, `${placeholderFor("PERSON", 1)}${placeholderFor("ORG", 2)}x`],
    ["a kind of 32 characters", escaped(`A${"B".repeat(31)}`, "7"), placeholderFor(`A${"B".repeat(31)}`, 7)],
    ["a kind of 33 characters", escaped(`A${"B".repeat(32)}`, "7"), escaped(`A${"B".repeat(32)}`, "7")],
    ["a kind of one character", escaped("A", "7"), escaped("A", "7")],
    ["31 escaped underscores after the first letter", escaped(`A${"\\_".repeat(31)}`, "7"), placeholderFor(`A${"_".repeat(31)}`, 7)],
    ["32 escaped underscores after the first letter", escaped(`A${"\\_".repeat(32)}`, "7"), escaped(`A${"\\_".repeat(32)}`, "7")],
    // Code is written without escapes: its underscores stand as they are.
    ["underscores not escaped", escaped("POSTAL_CODE", "3"), placeholderFor("POSTAL_CODE", 3)],
    ["underscores escaped and not in one kind", escaped("A\\_B_C", "3"), escaped("A\\_B_C", "3")],
    ["a backslash before no underscore", escaped("A\\B", "3"), escaped("A\\B", "3")],
    ["an id of nine digits", escaped("PERSON", "123456789"), placeholderFor("PERSON", 123456789)],
    ["an id of ten digits", escaped("PERSON", "1234567890"), escaped("PERSON", "1234567890")],
    ["an opening whose rest is not a placeholder, then one", `&lt;PII type="PERSON" id="1"&gt; ${escaped("ORG", "2")}`, `&lt;PII type="PERSON" id="1"&gt; ${placeholderFor("ORG", 2)}`],
    ["an opening cut short at the end", '&lt;PII type="PERSON" id="1', '&lt;PII type="PERSON" id="1'],
  ])("writes back %s", (_label, markdown, written) => {
    expect(unescapePlaceholders(markdown)).toBe(written);
  });
});

describe("maskedDocumentMarkdown", () => {
  const person = placeholderFor("PERSON", 1);
  const postal = placeholderFor("POSTAL_CODE", 22);
  const code = { type: "code" };
  const italic = { type: "italic" };
  // [label, the document's blocks]: each written as the escaping export written back gives it.
  it.each<[string, JSONContent[]]>([
    ["placeholders within, around and touching text", [paragraph(text(`a_${person}*${postal}${person}_b [x] ~y~ & <i> \\`))]],
    ["a placeholder opening and closing the paragraph", [paragraph(text(`${person} x ${postal}`))]],
    ["line starts after a placeholder's line", [paragraph(text(`${person}`), { type: "hardBreak" }, text(`# not a heading ${postal}`), { type: "hardBreak" }, text("1. not a list"))]],
    ["a line opening with a list marker, then a placeholder", [paragraph(text(`- ${person}`)), paragraph(text(`12. ${postal}`))]],
    ["placeholders under marks and next to them", [paragraph(text(person, bold), text(`_${postal}_`), text(person, italic), text(`x${person}`, code))]],
    ["placeholders in headings, lists and quotes", [heading(1, text(`${postal} #`)), bulletList([paragraph(text(`_${person}`))]), { type: "blockquote", content: [paragraph(text(`> ${postal}`))] }]],
    ["placeholders in code blocks, escaped and not", [{ type: "codeBlock", content: [text(`${person} &lt;PII type="POSTAL_CODE" id="4"/&gt;`)] }]],
    ["an escaped placeholder typed in code among plain ones", [paragraph(text(`${postal} `), text('&lt;PII type="PERSON" id="5"/&gt;', code))]],
    ["shapes no placeholder has", [paragraph(text('<PII type="PERSON" id="01"/> <PII type="person" id="1"/> <PII type="A" id="1"/> <PII type="PERSON" id="1234567890"/>'))]],
    ["a kind of 32 characters and one of 33", [paragraph(text(`${placeholderFor(`A${"_".repeat(31)}`, 3)} ${placeholderFor(`A${"B".repeat(32)}`, 3)}`))]],
    ["an escaped placeholder typed as text", [paragraph(text(`&lt;PII type="PERSON" id="1"/&gt; ${person}`))]],
    ["a placeholder cut by a tag", [paragraph(text('<PII type="PERSON" '), text("<b>", { type: "inlineHtml" }), text('id="1"/>'))]],
    // The table folds the white space of its cells and escapes their pipes.
    [
      "placeholders in table cells",
      [{ type: "table", content: [{ type: "tableRow", content: [paragraph(text(`${person} | a_b`)), paragraph(text(`x  ${postal}\n${person}`), text("y", bold))].map((cell) => ({ type: "tableHeader", content: [cell] })) }] }],
    ],
  ])("writes %s", (_label, blocks) => {
    const node = makeEditor(doc(...blocks)).state.doc;
    expect(maskedDocumentMarkdown(node)).toBe(unescapePlaceholders(exportMarkdown(node.toJSON() as JSONContent)));
  });

  // [label, the document's blocks, the position of the block changed, the text and formatting of its first character's replacement]
  const tag = { type: "inlineHtml" };
  it.each<[string, JSONContent[], number, string, JSONContent["marks"]]>([
    // A tag in a heading is written as its stand-in, one in a paragraph as it stands.
    ["a tag put before a shared block holding the character it would stand in as", [heading(1, text("a b")), paragraph(text("x \ue000 y"))], 0, "<b>", [tag]],
    ["a tag put after a shared block holding the character it would stand in as", [paragraph(text("x \ue000 y")), heading(1, text("a b"))], 7, "<b>", [tag]],
    ["a tag put in a paragraph beside a shared block holding that character", [paragraph(text("a b")), paragraph(text("x \ue000 y"))], 0, "<b>", [tag]],
    ["a shared block with tags of its own", [paragraph(text("a"), text("<i>", tag), text("b")), paragraph(text("c d"))], 7, "<u>", [tag]],
    ["shared placeholders and escapes, a marked text and a list", [paragraph(text(`_${person}*`)), paragraph(text("a"), text(" b ", bold)), bulletList([paragraph(text(`1. ${postal}`))]), paragraph(text("e f"))], 0, "#", []],
    ["shared blocks cleaned of review marks and insertions", [paragraph(text("a "), text("kept", comment("c1")), text(" b")), paragraph(text("gone", inserted("c2"))), paragraph(text("e f"))], 0, "x", []],
    ["a block in a list changed", [bulletList([paragraph(text("a b")), paragraph(text("c d"))]), paragraph(text(`${person} x`))], 2, person, []],
  ])("writes a tree sharing blocks with one written before as it writes it alone: %s", (_label, blocks, pos, replacement, marks) => {
    const first = makeEditor(doc(...blocks)).state.doc;
    const schema = first.type.schema;
    const second = replaceInBlocks(first, new Map([[pos, [{ start: 0, end: 1, text: replacement, marks: (marks ?? []).map((mark) => schema.mark(mark.type)) }]]]));
    // The paragraphs the writer takes ready-written, which a shared paragraph must still be.
    const shortcuts = (write: () => string) => {
      const before = writerShortcuts.paragraphsWritten;
      const markdown = write();
      return { markdown, shortcuts: writerShortcuts.paragraphsWritten - before };
    };
    for (const [before, after] of [[first, second], [second, first]] as const) {
      const writing = new MaskedWriting();
      for (const tree of [before, after, before]) {
        expect(shortcuts(() => maskedDocumentMarkdown(tree, writing))).toEqual(shortcuts(() => maskedDocumentMarkdown(tree)));
      }
    }
  });

  it("leaves placeholders of plain text unescaped and still escapes what is around them", () => {
    const node = makeEditor(doc(paragraph(text(`*${postal}_`)))).state.doc;
    expect(maskedDocumentMarkdown(node)).toBe(`\\*${postal}\\_`);
  });
});

describe("replaceMaskedSpans", () => {
  /** Every span replaced in one transform of the whole document, last to first. */
  function replacedInWholeDocument(docNode: PmNode, blocks: MaskedBlock[], vault: PrivacyVault): PmNode {
    const replacements = blocks.flatMap((block) =>
      block.spans.map((span) => ({ from: block.pos + 1 + span.start, to: block.pos + 1 + span.end, text: placeholderFor(vault.entry(span.id)!.kind, span.id) })),
    );
    replacements.sort((a, b) => a.from - b.from);
    const tr = new Transform(docNode);
    for (const { from, to, text: placeholder } of replacements.reverse()) {
      tr.replaceWith(from, to, docNode.type.schema.text(placeholder, tr.doc.resolve(from + 1).marks()));
    }
    return tr.doc;
  }

  /** Each block with spans over the given texts, every occurrence of each. */
  function blocksOver(docNode: PmNode, vault: PrivacyVault, values: string[]): MaskedBlock[] {
    const blocks: MaskedBlock[] = [];
    docNode.descendants((node, pos) => {
      if (!node.isTextblock) return true;
      const blockString = blockText(node);
      const spans = values.flatMap((value) => {
        const found = [];
        for (let at = blockString.indexOf(value); at !== -1; at = blockString.indexOf(value, at + value.length)) {
          found.push({ start: at, end: at + value.length, kind: "PERSON", text: value, source: "known" as const, id: vault.idFor(value, "PERSON") });
        }
        return found;
      });
      blocks.push({ pos, text: blockString, spans, candidates: [] });
      return false;
    });
    return blocks;
  }

  const link = (href: string) => ({ type: "link", attrs: { href } });
  const italic = { type: "italic" };
  const table = (...rows: string[][]): JSONContent => ({
    type: "table",
    content: rows.map((cells) => ({ type: "tableRow", content: cells.map((cell) => ({ type: "tableCell", content: [paragraph(text(cell))] })) })),
  });

  it.each([
    ["values under formatting, one character long and side by side", doc(paragraph(text("A", bold), text("nn"), text("B", italic), text("ob met ZZ"))), ["A", "nn", "Bob", "Z"]],
    ["a value starting in a link that ends with its first character", doc(paragraph(text("x", link("https://x.test")), text("yz and "), text("a", link("https://y.test")), text("nd"))), ["xyz", "and"]],
    ["a value next to and after inline leaves", doc(paragraph(text("See "), image("a.png", [bold]), text("Ann "), image("b.png"), text("Ann"))), ["Ann", "\ufffc"]],
    ["blocks inside lists, tables and headings", doc(heading(1, text("Ann")), bulletList([paragraph(text("Ann and Bob"))], [paragraph(text("Bob"))]), table(["Ann", "x"], ["Bob", "Ann Bob"]), paragraph(text("end"))), ["Ann", "Bob"]],
    ["a document with nothing to replace", doc(paragraph(text("nothing here"))), ["Zed"]],
    // Values of two characters or more, whose first two share a text node, are replaced in one pass over the block.
    ["formatted values side by side and at both ends of a block", doc(paragraph(text("Ann", bold), text("Bob"), text(" met "), text("Cy Do", italic))), ["Ann", "Bob", "Cy Do"]],
    ["a value running over two and over three text nodes", doc(paragraph(text("We met Bo"), text("b J", bold), text("ones and Al"), text("ic", italic), text("e too"))), ["Bob Jones", "Alice"]],
    ["a value starting in a link, and values beside inline leaves", doc(paragraph(text("xy", link("https://x.test")), text("z and "), image("a.png"), text("Ann"), image("b.png"))), ["xyz", "Ann"]],
    ["a value covering an inline leaf", doc(paragraph(text("Ann "), image("a.png"), text(" Bob"))), ["Ann \ufffc Bob"]],
    // A block of one text is rebuilt as one text, unless a value of one character could take other formatting.
    ["values at both ends of one formatted text, side by side inside it", doc(paragraph(text("Ann met BobCy, Ann", italic))), ["Ann", "Bob", "Cy"]],
    ["a value of one character ending a block of one commented text", doc(paragraph(text("see Z", comment("c1")))), ["Z", "see"]],
    ["a block of one inline leaf", doc(paragraph(image("a.png")), paragraph(text("Ann"))), ["\ufffc", "Ann"]],
  ])("%s", (_name, content, values) => {
    const editor = makeEditor(content);
    const vault = new PrivacyVault();
    const blocks = blocksOver(editor.state.doc, vault, values);
    const expected = replacedInWholeDocument(editor.state.doc, blocks, vault);
    const replaced = replaceMaskedSpans(editor.state.doc, blocks, vault);
    expect(replaced.toJSON()).toEqual(expected.toJSON());
    expect(replaced.eq(expected)).toBe(true);
  });

  it("refuses overlapping spans", () => {
    const editor = makeEditor(doc(paragraph(text("Ann Smith"))));
    const vault = new PrivacyVault();
    const spans = [
      { start: 0, end: 5, kind: "PERSON", text: "Ann S", source: "known" as const, id: vault.idFor("Ann S", "PERSON") },
      { start: 4, end: 9, kind: "PERSON", text: "Smith", source: "known" as const, id: vault.idFor("Smith", "PERSON") },
    ];
    expect(() => replaceMaskedSpans(editor.state.doc, [{ pos: 0, text: "Ann Smith", spans, candidates: [] }], vault)).toThrow();
  });
});

describe("replaceInBlocks with the formatting given", () => {
  type Case = { block: number; start: number; end: number; text: string; marks: { type: string; attrs?: Record<string, unknown> }[] };
  const link = { type: "link", attrs: { href: "https://x.test" } };
  const code = { type: "code" };

  it.each<[string, JSONContent, Case[]]>([
    ["one character at the end of a link and at a block's start", doc(paragraph(text("x", link), text("y and z"))), [{ block: 0, start: 0, end: 1, text: "M1", marks: [link] }, { block: 0, start: 6, end: 7, text: "M2", marks: [] }]],
    ["a range over three text nodes given one formatting", doc(paragraph(text("We met Bo"), text("b J", bold), text("ones too"))), [{ block: 0, start: 7, end: 15, text: "P", marks: [bold] }]],
    ["pieces in code and beside it, in two blocks", doc(paragraph(text("a "), text("b`c", code), text(" d")), paragraph(text("Ann", bold))), [{ block: 0, start: 2, end: 5, text: "Q", marks: [code] }, { block: 0, start: 5, end: 7, text: "R", marks: [] }, { block: 9, start: 0, end: 3, text: "S", marks: [] }]],
    ["a range covering an inline leaf", doc(paragraph(text("Ann "), image("a.png"), text(" Bob"))), [{ block: 0, start: 0, end: 9, text: "T", marks: [] }]],
    ["formatting the block does not allow", doc(heading(1, text("Ann Bob"))), [{ block: 0, start: 0, end: 3, text: "U", marks: [code, bold] }]],
  ])("%s: the same document as one transform of the whole", (_name, content, cases) => {
    const editor = makeEditor(content);
    const docNode = editor.state.doc;
    const schema = docNode.type.schema;
    const withMarks = cases.map((c) => ({ ...c, marks: c.marks.map((m) => Mark.fromJSON(schema, m)) }));
    const tr = new Transform(docNode);
    for (const c of [...withMarks].sort((a, b) => b.block + b.start - (a.block + a.start))) tr.replaceWith(c.block + 1 + c.start, c.block + 1 + c.end, schema.text(c.text, c.marks));
    const changes = new Map<number, Replacement[]>();
    for (const c of withMarks) changes.set(c.block, [...(changes.get(c.block) ?? []), { start: c.start, end: c.end, text: c.text, marks: c.marks }]);
    const replaced = replaceInBlocks(docNode, changes);
    expect(replaced.toJSON()).toEqual(tr.doc.toJSON());
    expect(replaced.eq(tr.doc)).toBe(true);
  });
});
