import { afterEach, describe, expect, it } from "vitest";
import { bold, destroyTestEditors, doc, heading, image, makeEditor, paragraph, text } from "../editor/testDocs";
import { maskDocumentBlocks, maskDocumentMarkdown, unescapePlaceholders } from "./maskDocument";
import { placeholderFor } from "./placeholders";
import { privacyMasker } from "./privacyMasker";
import { PrivacyVault } from "./privacyVault";
import { tableDetector } from "./testDetector";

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
    for (const other of ["&lt;PII type='PERSON' id=1/&gt;", '&lt;PII type="person" id="1"/&gt;', '&lt;PII type="PERSON" id="01"/&gt;']) {
      expect(unescapePlaceholders(other)).toBe(other);
    }
  });
});
