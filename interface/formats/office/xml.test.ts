import { describe, expect, it } from "vitest";
import { ImportWarnings } from "./importWarnings";
import "./testPackages";
import { NO_DOCTYPE, StoredFragments, declaredPrefixes, parseRootElement, parseXml, serializeXml } from "./xml";

const W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

describe("a part's root element alone", () => {
  const root = (doc: Document) => {
    const element = doc.documentElement;
    return { name: element.nodeName, attributes: Array.from(element.attributes).map((a) => `${a.name}=${a.value}`), children: element.childNodes.length };
  };
  it.each([
    ["a prolog, a comment and a processing instruction", `<?xml version="1.0"?>\n<!-- made elsewhere --><?mso-application progid="Word.Document"?><w:document xmlns:w="${W}" a="1"><w:body><w:p/></w:body></w:document>`],
    ["a quoted > and quotes of either kind in attributes", `<w:document xmlns:w="${W}" a="x > y" b='say "hi"'><w:body/></w:document>`],
    ["a root that closes itself", `<w:document xmlns:w="${W}" a="1"/>`],
    ["attributes over several lines", `<w:document\n  xmlns:w="${W}"\n  xmlns:r="urn:r"\n  r:x="2"\n><w:body>text</w:body></w:document>`],
  ])("has the whole parse's root attributes and no content: %s", (_, text) => {
    const whole = root(parseXml(text));
    const alone = root(parseRootElement(text));
    expect(alone).toEqual({ ...whole, children: 0 });
    expect(declaredPrefixes(parseRootElement(text).documentElement)).toEqual(declaredPrefixes(parseXml(text).documentElement));
  });

  it("refuses a document type declaration as a whole parse does", () => {
    expect(() => parseRootElement(`<!DOCTYPE w [<!ENTITY e "x">]><w:document xmlns:w="${W}"/>`)).toThrow(NO_DOCTYPE);
  });
});

describe("stored fragments of one export", () => {
  it("answers a fresh copy each time, so a change made for one run never reaches the next", () => {
    const fragments = new StoredFragments(new ImportWarnings());
    const first = fragments.slot(`<w:rPr><w:b/></w:rPr>`, ["w:rPr"])!;
    first.appendChild(first.ownerDocument.createElementNS(W, "w:i"));
    const second = fragments.slot(`<w:rPr><w:b/></w:rPr>`, ["w:rPr"])!;
    expect(serializeXml(second)).toBe(`<w:rPr xmlns:w="${W}"><w:b/></w:rPr>`);
    const made = fragments.fresh("<w:pPr/>");
    made.appendChild(made.ownerDocument.createElementNS(W, "w:jc"));
    expect(fragments.fresh("<w:pPr/>").childNodes.length).toBe(0);
  });

  it("warns at every use of a damaged fragment, and checks the slot's names for each", () => {
    const warnings = new ImportWarnings();
    const fragments = new StoredFragments(warnings);
    expect(fragments.slot("<w:pPr/><w:pPr/>", ["w:pPr"])).toBeUndefined();
    expect(fragments.slot("<w:pPr/><w:pPr/>", ["w:pPr"])).toBeUndefined();
    expect(fragments.slot("<w:rPr/>", ["w:rPr"])).toBeDefined();
    expect(fragments.slot("<w:rPr/>", ["w:pPr"])).toBeUndefined();
    expect(warnings.list().map((w) => [w.kind, w.count])).toEqual([["storedXml", 3]]);
  });
});
