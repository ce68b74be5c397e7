import type { JSONContent } from "@tiptap/core";
import { assetSrc, type AssetRecord } from "../../editor/assets";
import { checkDocumentLimits } from "../../editor/limits";
import { ImportWarnings, type ImportWarning } from "./importWarnings";
import {
  bytesToBase64, partXml, readOfficePackageSync, readRelationships, relatedPart, relationshipKind, resolveTarget,
  type OfficePackage, type Relationship,
} from "./officePackage";
import { IMPORTER_VERSION, PackageImages, emuToPixels, type SlideSource } from "./officeSource";
import { claimTextShapes, isTableFrame, openedShapes, paragraphFingerprint, shapeId, truthy, type TextShape } from "./slideShapes";
import { attr, childNamed, childPath, elementChildren, firstDescendant, isElement, numberAttr, storedFragment } from "./xml";

// A presentation as a document whose blocks follow the slides: a title heading
// per slide, the text of its shapes, its tables and pictures, chips for what the
// editor cannot hold, and the speaker notes. Every paragraph remembers the shape
// and paragraph it came from, and a fingerprint of what it said.

const WARNINGS = {
  pptxComments:
    "PowerPoint comments are pinned to a point on the slide rather than to a range of text, so they stay in the file but were not brought in as cards.",
  duplicateShapeId: "Some shapes share an id with another shape on the same slide and were left read-only.",
  fields: "Slide fields such as page numbers are shown as read-only chips.",
  missingImage: "Some pictures could not be found in the presentation package.",
  readOnlyObjects: "Charts, diagrams and media are shown as read-only chips.",
};

const CHIP_KINDS: Record<string, [string, string]> = {
  "http://schemas.openxmlformats.org/drawingml/2006/chart": ["chart", "Chart"],
  "http://schemas.openxmlformats.org/drawingml/2006/diagram": ["smartArt", "SmartArt"],
  "http://schemas.openxmlformats.org/presentationml/2006/ole": ["oleObject", "Embedded object"],
};

export interface SlideImportOptions {
  originalName?: string;
  parts?: OfficePackage;
  now?: number;
}

export interface SlideImport {
  doc: JSONContent;
  assets: Record<string, AssetRecord>;
  source: SlideSource;
  warnings: ImportWarning[];
}

type Mark = NonNullable<JSONContent["marks"]>[number];
const on = (value: string | undefined) => value === "1" || value === "true" || value === "on";

interface Place {
  slide: string;
  notes?: string;
}

export function presentationPart(parts: OfficePackage): string | undefined {
  return relatedPart(parts, "", "officeDocument", "ppt/presentation.xml");
}

export function presentationSlides(parts: OfficePackage): { path: string; notesPath?: string }[] {
  const part = presentationPart(parts);
  const presentation = part === undefined ? undefined : partXml(parts, part);
  const list = childNamed(presentation?.documentElement, "p:sldIdLst");
  if (!part || !list) return [];
  const rels = readRelationships(parts, part);
  const slides: { path: string; notesPath?: string }[] = [];
  for (const sldId of elementChildren(list).filter((e) => isElement(e, "p:sldId"))) {
    const rel = rels.get(attr(sldId, "r:id") ?? "");
    if (!rel || relationshipKind(rel.type) !== "slide" || rel.external) continue;
    const path = resolveTarget(part, rel.target);
    if (!parts.has(path)) continue;
    const notesRel = [...readRelationships(parts, path).values()].find((r) => relationshipKind(r.type) === "notesSlide");
    const notesPath = notesRel && !notesRel.external ? resolveTarget(path, notesRel.target) : undefined;
    slides.push(notesPath !== undefined && parts.has(notesPath) ? { path, notesPath } : { path });
  }
  return slides;
}

class SlideReader {
  readonly warnings = new ImportWarnings();
  readonly images: PackageImages;

  constructor(private readonly parts: OfficePackage) {
    this.images = new PackageImages(parts);
  }

  slide(number: number, path: string, notesPath: string | undefined): JSONContent[] {
    const spTree = firstDescendant(partXml(this.parts, path)?.documentElement, "p:spTree");
    if (!spTree) return [];
    const rels = readRelationships(this.parts, path);
    const place: Place = { slide: path };
    const { shapes, duplicate } = claimTextShapes(spTree, false);
    if (duplicate) this.warnings.add("duplicateShapeId", WARNINGS.duplicateShapeId);
    const blocks: JSONContent[] = [];
    const used = new Set<TextShape>();
    const title = shapes.find((shape) => shape.title);
    if (title) {
      used.add(title);
      const paragraphs = this.shapeParagraphs(title.element, title.id, place, rels);
      if (paragraphs[0]) paragraphs[0] = { ...paragraphs[0], type: "heading", attrs: { ...paragraphs[0].attrs, level: 1 } };
      blocks.push(...paragraphs);
    } else {
      const text = `Slide ${number}`;
      blocks.push({ type: "heading", attrs: { level: 1, pptx: { slide: path, synthetic: "slideTitle", srcText: text } }, content: [{ type: "text", text }] });
    }
    for (const element of openedShapes(spTree)) {
      const shape = shapes.find((s) => s.element === element);
      if (shape && !used.has(shape)) {
        used.add(shape);
        blocks.push(...this.shapeParagraphs(shape.element, shape.id, place, rels));
      } else if (isElement(element, "p:pic")) blocks.push(...this.picture(element, path, rels));
      else if (isElement(element, "p:graphicFrame")) blocks.push(isTableFrame(element) ? this.table(element, place, rels) : this.chip(element));
    }
    if (notesPath !== undefined) blocks.push(...this.notes(path, notesPath));
    return blocks;
  }

  private notes(slide: string, notes: string): JSONContent[] {
    const spTree = firstDescendant(partXml(this.parts, notes)?.documentElement, "p:spTree");
    if (!spTree) return [];
    const { shapes } = claimTextShapes(spTree, true);
    if (shapes.length === 0) return [];
    const rels = readRelationships(this.parts, notes);
    const place: Place = { slide, notes };
    const label: JSONContent = {
      type: "heading",
      attrs: { level: 3, pptx: { slide, notes, synthetic: "notesLabel", srcText: "Notes" } },
      content: [{ type: "text", text: "Notes" }],
    };
    return [label, ...shapes.flatMap((shape) => this.shapeParagraphs(shape.element, shape.id, place, rels))];
  }

  private shapeParagraphs(sp: Element, id: string, place: Place, rels: Map<string, Relationship>): JSONContent[] {
    return childrenOf(childNamed(sp, "p:txBody"), "a:p").map((p, index) => this.paragraph(p, { ...place, shapeId: id, paraIdx: index }, rels));
  }

  private paragraph(p: Element, base: Record<string, unknown>, rels: Map<string, Relationship>): JSONContent {
    const pptx: Record<string, unknown> = { ...base };
    const pPr = childNamed(p, "a:pPr");
    const endPr = childNamed(p, "a:endParaRPr");
    if (pPr) pptx.pPr = storedFragment(pPr);
    if (endPr) pptx.endPr = storedFragment(endPr);
    const node: JSONContent = { type: "paragraph", attrs: { pptx } };
    const content = this.inline(p, rels);
    if (content.length > 0) node.content = content;
    pptx.fp = paragraphFingerprint(node);
    return node;
  }

  private inline(p: Element, rels: Map<string, Relationship>): JSONContent[] {
    const out: JSONContent[] = [];
    for (const element of elementChildren(p)) {
      if (isElement(element, "a:r")) {
        const text = childrenOf(element, "a:t").map((t) => t.textContent ?? "").join("");
        if (text === "") continue;
        const rPr = childNamed(element, "a:rPr");
        const marks: Mark[] = [];
        if (on(attr(rPr, "b"))) marks.push({ type: "bold" });
        if (on(attr(rPr, "i"))) marks.push({ type: "italic" });
        const strike = attr(rPr, "strike");
        if (strike === "sngStrike" || strike === "dblStrike") marks.push({ type: "strike" });
        const link = rels.get(attr(childNamed(rPr, "a:hlinkClick"), "r:id") ?? "");
        if (link?.external) marks.push({ type: "link", attrs: { href: link.target } });
        if (rPr) marks.push({ type: "pptxRun", attrs: { pptx: { rPr: storedFragment(rPr) } } });
        const last = out.at(-1);
        if (last?.type === "text" && JSON.stringify(last.marks ?? []) === JSON.stringify(marks)) last.text += text;
        else out.push(marks.length > 0 ? { type: "text", text, marks } : { type: "text", text });
      } else if (isElement(element, "a:br")) {
        const rPr = childNamed(element, "a:rPr");
        out.push(rPr ? { type: "hardBreak", attrs: { pptx: { rPr: storedFragment(rPr) } } } : { type: "hardBreak" });
      } else if (isElement(element, "a:fld")) {
        const type = attr(element, "type") ?? "";
        const own = childrenOf(element, "a:t").map((t) => t.textContent ?? "").join("");
        const label = type === "slidenum" ? "Slide number" : type.startsWith("datetime") ? "Date" : own !== "" ? own : "Field";
        out.push({ type: "pptxChipInline", attrs: { kind: "field", label, xml: storedFragment(element) } });
        this.warnings.add("fields", WARNINGS.fields);
      }
    }
    return out;
  }

  private picture(pic: Element, slide: string, rels: Map<string, Relationship>): JSONContent[] {
    const nvPr = childPath(pic, "p:nvPicPr", "p:nvPr");
    const blip = firstDescendant(pic, "a:blip");
    const embed = attr(blip, "r:embed");
    if (childNamed(nvPr, "a:videoFile") || childNamed(nvPr, "a:audioFile") || embed === undefined) return [this.chipOf("media", "Media")];
    const rel = rels.get(embed);
    const part = rel && !rel.external && relationshipKind(rel.type) === "image" ? resolveTarget(slide, rel.target) : undefined;
    if (part === undefined || !this.parts.has(part)) {
      this.warnings.add("missingImage", WARNINGS.missingImage);
      return [];
    }
    const ext = firstDescendant(firstDescendant(pic, "a:xfrm"), "a:ext");
    const cNvPr = firstDescendant(pic, "p:cNvPr");
    const alt = attr(cNvPr, "descr") || undefined;
    const id = this.images.add(part, { width: emuToPixels(numberAttr(ext, "cx")), height: emuToPixels(numberAttr(ext, "cy")), alt });
    const attrs: Record<string, unknown> = { src: assetSrc(id) };
    if (alt) attrs.alt = alt;
    const picId = shapeId(pic);
    if (picId !== undefined) attrs.pptx = { slide, shapeId: picId };
    // A picture that is a link keeps it; the picture itself is never rewritten on export.
    const link = rels.get(attr(childNamed(cNvPr, "a:hlinkClick"), "r:id") ?? "");
    const image: JSONContent = link?.external ? { type: "image", attrs, marks: [{ type: "link", attrs: { href: link.target } }] } : { type: "image", attrs };
    return [{ type: "paragraph", content: [image] }];
  }

  private chipOf(kind: string, label: string): JSONContent {
    this.warnings.add("readOnlyObjects", WARNINGS.readOnlyObjects);
    return { type: "pptxChip", attrs: { kind, label } };
  }

  private chip(frame: Element): JSONContent {
    const uri = attr(firstDescendant(frame, "a:graphicData"), "uri") ?? "";
    const [kind, label] = CHIP_KINDS[uri] ?? ["content", "Slide content"];
    return this.chipOf(kind, label);
  }

  private table(frame: Element, place: Place, rels: Map<string, Relationship>): JSONContent {
    const id = shapeId(frame)!;
    const tbl = childNamed(firstDescendant(frame, "a:graphicData"), "a:tbl")!;
    const rows: JSONContent[] = [];
    childrenOf(tbl, "a:tr").forEach((tr, row) => {
      const cells: JSONContent[] = [];
      childrenOf(tr, "a:tc").forEach((tc, col) => {
        if (truthy(attr(tc, "hMerge")) || truthy(attr(tc, "vMerge"))) return;
        const base = { slide: place.slide, shapeId: id };
        const paragraphs = childrenOf(childNamed(tc, "a:txBody"), "a:p").map((p, index) => this.paragraph(p, { ...base, paraIdx: index, row, col }, rels));
        cells.push({
          type: row === 0 ? "tableHeader" : "tableCell",
          attrs: {
            colspan: Math.max(1, Math.floor(numberAttr(tc, "gridSpan") ?? 1)),
            rowspan: Math.max(1, Math.floor(numberAttr(tc, "rowSpan") ?? 1)),
            colwidth: null,
          },
          content: paragraphs.length > 0 ? paragraphs : [{ type: "paragraph", attrs: { pptx: { ...base, row, col } } }],
        });
      });
      if (cells.length > 0) rows.push({ type: "tableRow", content: cells });
    });
    if (rows.length === 0) return this.chipOf("content", "Slide content");
    return { type: "table", attrs: { pptx: { slide: place.slide, shapeId: id } }, content: rows };
  }
}

const childrenOf = (parent: Element | undefined, name: string) => elementChildren(parent).filter((e) => isElement(e, name));

function commentCount(parts: OfficePackage): number {
  let total = 0;
  for (const name of parts.keys()) {
    if (!name.startsWith("ppt/comments/") || !name.endsWith(".xml")) continue;
    try {
      const root = partXml(parts, name)?.documentElement;
      total += (root?.localName === "cm" ? 1 : 0) + descendantsNamedLocal(root, "cm");
    } catch {
      // A comments part that does not parse counts none.
    }
  }
  return total;
}

function descendantsNamedLocal(root: Element | undefined, local: string): number {
  return root ? Array.from(root.getElementsByTagName("*")).filter((e) => e.localName === local).length : 0;
}

export function importPowerPoint(bytes: Uint8Array, options: SlideImportOptions = {}): SlideImport {
  const parts = options.parts ?? readOfficePackageSync(bytes);
  const slides = presentationSlides(parts);
  const reader = new SlideReader(parts);
  const comments = commentCount(parts);
  if (comments > 0) reader.warnings.add("pptxComments", WARNINGS.pptxComments, comments);
  const blocks = slides.flatMap((slide, index) => reader.slide(index + 1, slide.path, slide.notesPath));
  const doc: JSONContent = { type: "doc", content: blocks.length > 0 ? blocks : [{ type: "paragraph" }] };
  const assets = reader.images.assets;
  checkDocumentLimits({ doc, assets });
  const source: SlideSource = {
    kind: "pptx",
    originalName: options.originalName ?? "presentation.pptx",
    package: bytesToBase64(bytes),
    slides,
    importedAt: options.now ?? Date.now(),
    importerVersion: IMPORTER_VERSION,
  };
  return { doc, assets, source, warnings: reader.warnings.list() };
}
