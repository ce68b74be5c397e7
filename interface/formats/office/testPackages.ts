import { DOMParser as XmldomParser, XMLSerializer as XmldomSerializer } from "@xmldom/xmldom";
import { zipSync } from "fflate";
import { NS, useXmlPlatform, type XmlPlatform } from "./xml";

// Office packages built inside the tests, and the namespace-aware XML platform
// the tests run on (the DOM of the test environment has none).

class StrictParser {
  parseFromString(text: string, type: "application/xml"): Document {
    const parser = new XmldomParser({
      onError: (level: string, message: string) => {
        if (level !== "warning") throw new Error(message);
      },
    });
    return parser.parseFromString(text, type) as unknown as Document;
  }
}

export const testXmlPlatform = { DOMParser: StrictParser, XMLSerializer: XmldomSerializer } as unknown as XmlPlatform;
useXmlPlatform(testXmlPlatform);

const encoder = new TextEncoder();

export function zipParts(parts: Record<string, string | Uint8Array>): Uint8Array {
  const files: Record<string, Uint8Array> = {};
  for (const [name, data] of Object.entries(parts)) files[name] = typeof data === "string" ? encoder.encode(data) : data;
  return zipSync(files);
}

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

export function relsXml(rels: { id: string; type: string; target: string; external?: boolean }[]): string {
  return `${DECL}<Relationships xmlns="${NS.rel}">${rels
    .map((r) => `<Relationship Id="${r.id}" Type="${REL}/${r.type}" Target="${r.target}"${r.external ? ' TargetMode="External"' : ""}/>`)
    .join("")}</Relationships>`;
}

/** A tiny valid PNG (1 x 1), with one byte varied so tests can make distinct images. */
export function pngBytes(variant = 0): Uint8Array {
  const bytes = Uint8Array.from(
    atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="),
    (c) => c.charCodeAt(0),
  );
  if (variant !== 0) {
    const copy = new Uint8Array(bytes.length + 1);
    copy.set(bytes);
    copy[bytes.length] = variant;
    return copy;
  }
  return bytes;
}

// Word.

export const W_ROOT = `<w:document xmlns:w="${NS.w}" xmlns:r="${NS.r}" xmlns:wp="${NS.wp}" xmlns:a="${NS.a}" xmlns:pic="${NS.pic}" xmlns:m="${NS.m}" xmlns:v="${NS.v}" xmlns:mc="${NS.mc}" mc:Ignorable="">`;

export interface WordFixture {
  body: string;
  styles?: string;
  numbering?: string;
  comments?: string;
  rels?: { id: string; type: string; target: string; external?: boolean }[];
  media?: Record<string, Uint8Array>;
  contentTypes?: string;
}

export const HEADING_STYLES = `<w:style w:type="paragraph" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="Heading 3"/><w:basedOn w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Sub3"><w:name w:val="Sub three"/><w:basedOn w:val="Heading3"/></w:style>
<w:style w:type="paragraph" w:styleId="Deep"><w:name w:val="Deep"/><w:pPr><w:outlineLvl w:val="7"/></w:pPr></w:style>
<w:style w:type="character" w:styleId="CodeChar"><w:name w:val="Code Char"/></w:style>`;

export function wordPackage(fixture: WordFixture): Uint8Array {
  const docRels = [...(fixture.rels ?? [])];
  const parts: Record<string, string | Uint8Array> = {
    "[Content_Types].xml":
      fixture.contentTypes ??
      `${DECL}<Types xmlns="${NS.ct}"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="jpeg" ContentType="image/jpeg"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>${fixture.numbering ? '<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/>' : ""}${fixture.comments ? '<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/>' : ""}</Types>`,
    "_rels/.rels": relsXml([{ id: "rId1", type: "officeDocument", target: "word/document.xml" }]),
    "word/document.xml": `${DECL}${W_ROOT}<w:body>${fixture.body}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>`,
    "word/styles.xml": `${DECL}<w:styles xmlns:w="${NS.w}">${fixture.styles ?? HEADING_STYLES}</w:styles>`,
  };
  docRels.push({ id: "rIdStyles", type: "styles", target: "styles.xml" });
  if (fixture.numbering) {
    parts["word/numbering.xml"] = `${DECL}<w:numbering xmlns:w="${NS.w}">${fixture.numbering}</w:numbering>`;
    docRels.push({ id: "rIdNumbering", type: "numbering", target: "numbering.xml" });
  }
  if (fixture.comments) {
    parts["word/comments.xml"] = `${DECL}<w:comments xmlns:w="${NS.w}">${fixture.comments}</w:comments>`;
    docRels.push({ id: "rIdComments", type: "comments", target: "comments.xml" });
  }
  parts["word/_rels/document.xml.rels"] = relsXml(docRels);
  for (const [name, data] of Object.entries(fixture.media ?? {})) parts[name] = data;
  return zipParts(parts);
}

export const para = (text: string, pPr = "") => `<w:p>${pPr === "" ? "" : `<w:pPr>${pPr}</w:pPr>`}<w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;

export function inlinePicture(relId: string, cx = 952_500, cy = 476_250, descr = "A picture"): string {
  return `<w:r><w:drawing><wp:inline><wp:extent cx="${cx}" cy="${cy}"/><wp:docPr id="1" name="Picture 1" descr="${descr}"/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:nvPicPr><pic:cNvPr id="0" name="p"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="${relId}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>`;
}
