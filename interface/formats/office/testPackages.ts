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

// PowerPoint.

const P_NS = `xmlns:a="${NS.a}" xmlns:r="${NS.r}" xmlns:p="${NS.p}"`;

export interface SlideFixture {
  shapes: string;
  notes?: string;
  rels?: { id: string; type: string; target: string; external?: boolean }[];
}

export const slideXml = (shapes: string) =>
  `${DECL}<p:sld ${P_NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>${shapes}</p:spTree></p:cSld></p:sld>`;

export function textShape(id: number | string, paragraphs: string[], ph?: string): string {
  const phXml = ph === undefined ? "" : ph === "" ? "<p:ph/>" : `<p:ph type="${ph}"/>`;
  return `<p:sp><p:nvSpPr><p:cNvPr id="${id}" name="Shape ${id}"/><p:cNvSpPr/><p:nvPr>${phXml}</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="457200" y="${(Number(id) % 5) * 1_200_000}"/><a:ext cx="8229600" cy="1100000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>${paragraphs.join("")}</p:txBody></p:sp>`;
}

export const slidePara = (...runs: string[]) => `<a:p>${runs.join("")}</a:p>`;
export const slideRun = (text: string, rPr = "") => `<a:r>${rPr}<a:t>${text}</a:t></a:r>`;

export function slidePicture(id: number, relId: string): string {
  return `<p:pic><p:nvPicPr><p:cNvPr id="${id}" name="Picture ${id}" descr="Logo"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="${relId}"/></p:blipFill><p:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="952500" cy="952500"/></a:xfrm></p:spPr></p:pic>`;
}

export function slideTable(id: number, rows: string[][]): string {
  const tr = rows.map((cells) => `<a:tr h="370840">${cells.map((c) => `<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US"/><a:t>${c}</a:t></a:r></a:p></a:txBody><a:tcPr/></a:tc>`).join("")}</a:tr>`).join("");
  const grid = `<a:tblGrid>${rows[0]!.map(() => '<a:gridCol w="3000000"/>').join("")}</a:tblGrid>`;
  return `<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="${id}" name="Table ${id}"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x="457200" y="4000000"/><a:ext cx="6000000" cy="1000000"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblPr/>${grid}${tr}</a:tbl></a:graphicData></a:graphic></p:graphicFrame>`;
}

/** A presentation of the given slides, with the parts PowerPoint and LibreOffice need to open it. */
export function slidePackage(slides: SlideFixture[], media: Record<string, Uint8Array> = {}, extra: Record<string, string> = {}): Uint8Array {
  const parts: Record<string, string | Uint8Array> = {};
  const overrides = [
    '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>',
    '<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>',
    '<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>',
    '<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>',
  ];
  const presRels = [
    { id: "rId1", type: "slideMaster", target: "slideMasters/slideMaster1.xml" },
    { id: "rId2", type: "theme", target: "theme/theme1.xml" },
  ];
  const sldIds: string[] = [];
  slides.forEach((slide, i) => {
    const n = i + 1;
    parts[`ppt/slides/slide${n}.xml`] = slideXml(slide.shapes);
    overrides.push(`<Override PartName="/ppt/slides/slide${n}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>`);
    const rels = [{ id: "rIdLayout", type: "slideLayout", target: "../slideLayouts/slideLayout1.xml" }, ...(slide.rels ?? [])];
    if (slide.notes !== undefined) {
      parts[`ppt/notesSlides/notesSlide${n}.xml`] = `${DECL}<p:notes ${P_NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>${slide.notes}</p:spTree></p:cSld></p:notes>`;
      parts[`ppt/notesSlides/_rels/notesSlide${n}.xml.rels`] = relsXml([{ id: "rId1", type: "slide", target: `../slides/slide${n}.xml` }]);
      overrides.push(`<Override PartName="/ppt/notesSlides/notesSlide${n}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml"/>`);
      rels.push({ id: "rIdNotes", type: "notesSlide", target: `../notesSlides/notesSlide${n}.xml` });
    }
    parts[`ppt/slides/_rels/slide${n}.xml.rels`] = relsXml(rels);
    presRels.push({ id: `rId${10 + n}`, type: "slide", target: `slides/slide${n}.xml` });
    sldIds.push(`<p:sldId id="${255 + n}" r:id="rId${10 + n}"/>`);
  });
  parts["[Content_Types].xml"] = `${DECL}<Types xmlns="${NS.ct}"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>${overrides.join("")}</Types>`;
  parts["_rels/.rels"] = relsXml([{ id: "rId1", type: "officeDocument", target: "ppt/presentation.xml" }]);
  parts["ppt/presentation.xml"] = `${DECL}<p:presentation ${P_NS}><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>${sldIds.join("")}</p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>`;
  parts["ppt/_rels/presentation.xml.rels"] = relsXml(presRels);
  parts["ppt/slideMasters/slideMaster1.xml"] = `${DECL}<p:sldMaster ${P_NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>`;
  parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = relsXml([
    { id: "rId1", type: "slideLayout", target: "../slideLayouts/slideLayout1.xml" },
    { id: "rId2", type: "theme", target: "../theme/theme1.xml" },
  ]);
  parts["ppt/slideLayouts/slideLayout1.xml"] = `${DECL}<p:sldLayout ${P_NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld></p:sldLayout>`;
  parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] = relsXml([{ id: "rId1", type: "slideMaster", target: "../slideMasters/slideMaster1.xml" }]);
  parts["ppt/theme/theme1.xml"] = THEME;
  for (const [name, data] of Object.entries(media)) parts[name] = data;
  for (const [name, data] of Object.entries(extra)) parts[name] = data;
  return zipParts(parts);
}

const colour = (name: string, rgb: string) => `<a:${name}><a:srgbClr val="${rgb}"/></a:${name}>`;
const fontScheme = '<a:latin typeface="Liberation Sans"/><a:ea typeface=""/><a:cs typeface=""/>';
const THEME = `${DECL}<a:theme xmlns:a="${NS.a}" name="Korvel"><a:themeElements><a:clrScheme name="Korvel">${colour("dk1", "000000")}${colour("lt1", "FFFFFF")}${colour("dk2", "1F1F1F")}${colour("lt2", "EEEEEE")}${["accent1", "accent2", "accent3", "accent4", "accent5", "accent6"].map((a) => colour(a, "4472C4")).join("")}${colour("hlink", "0563C1")}${colour("folHlink", "954F72")}</a:clrScheme><a:fontScheme name="Korvel"><a:majorFont>${fontScheme}</a:majorFont><a:minorFont>${fontScheme}</a:minorFont></a:fontScheme><a:fmtScheme name="Korvel"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="12700"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="19050"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>`;
