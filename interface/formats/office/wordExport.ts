import type { JSONContent } from "@tiptap/core";
import { assetIdOf, extensionForMediaType, isAssetSrc, mediaTypeForName, type AssetRecord } from "../../editor/assets";
import { cleanForExport } from "../../changes/exportCleaning";
import { ImportWarnings, type ImportWarning } from "./importWarnings";
import {
  RELATIONSHIP_TYPES, RelationshipIds, base64ToBytes, partText, partXml, readOfficePackage, readRelationships, relatedPart,
  relationshipsPartOf, relationshipsXml, textBytes, writeOfficePackage, type OfficePackage,
} from "./officePackage";
import type { WordSource } from "./officeSource";
import { controlCharactersMessage, stripControlCharacters } from "./textRuns";
import { wordDocumentPart } from "./wordImport";
import { contentTypesWithStyles, STYLES_RELATIONSHIP, stylesWithHeadings, newHeadingStyleId } from "./wordHeadingStyles";
import { WordNumbering } from "./wordStyles";
import {
  NS, attr, childNamed, descendantsNamed, elementChildren, escapeXml, isElement, onOff, parseFragments, parseRootElement, parseXml, declaredPrefixes, removeElement, serializeInScope, serializeXml,
  StoredFragments,
} from "./xml";

// The edited document written back into a copy of the Word package it came from.
// Parts the editor does not model are carried over as they were; the document
// part and its relationships are written anew.

export const NO_EXPORT_DOCUMENT_PART = "The embedded Word package has no document part";

const WARNINGS = {
  externalImage: "Images linked to a web address were left out of the Word file.",
  missingAsset: "An image was missing from the document and was skipped.",
  newListItem: "Some list items were written as plain paragraphs.",
};

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const CODE_FONT = '<w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/></w:rPr>';

// What a pass-through chip may hold, by kind; block-wrapped ones stand directly in the paragraph.
const INLINE_CHIP_ELEMENTS: Record<string, string[]> = {
  equation: ["m:oMath", "m:oMathPara"],
  textBox: ["mc:AlternateContent", "w:pict", "w:object"],
  content: ["w:pict", "w:object", "mc:AlternateContent"],
  pageBreak: ["w:br"],
  columnBreak: ["w:br"],
  footnote: ["w:footnoteReference"],
  endnote: ["w:endnoteReference"],
};
const PARAGRAPH_LEVEL = new Set(["m:oMath", "m:oMathPara", "mc:AlternateContent"]);

interface ListContext {
  depth: number;
  ordered: boolean;
  template?: string;
}

const markOf = (node: JSONContent, type: string) => node.marks?.find((mark) => mark.type === type);
const hasMark = (node: JSONContent, type: string) => markOf(node, type) !== undefined;
const docxOf = (node: JSONContent) => (node.attrs?.docx ?? {}) as Record<string, unknown>;

class WordWriter {
  readonly warnings = new ImportWarnings();
  readonly relationships: RelationshipIds;
  readonly addedParts: OfficePackage = new Map();
  readonly usedImageParts = new Set<string>();
  /** Heading levels the package had no style for, with the ids given to them. */
  readonly newHeadingStyles = new Map<number, string>();
  private drawingNumber = 1;
  private readonly fragments = new StoredFragments(this.warnings);
  private readonly folder: string;

  constructor(
    private readonly parts: OfficePackage,
    documentPart: string,
    private readonly source: WordSource,
    private readonly assets: Record<string, AssetRecord>,
    private readonly numbering: WordNumbering,
    private readonly scope: Record<string, string>,
  ) {
    this.relationships = new RelationshipIds(readRelationships(parts, documentPart));
    this.folder = documentPart.includes("/") ? documentPart.slice(0, documentPart.lastIndexOf("/") + 1) : "";
  }

  /** A fragment as the part writes it: declarations the root makes are not repeated. */
  private xml(element: Element): string {
    return serializeInScope(element, this.scope);
  }

  private slot(text: unknown, names: readonly string[]): string {
    const element = this.fragments.slot(text, names);
    return element ? this.xml(element) : "";
  }

  blocks(nodes: readonly JSONContent[], list?: ListContext): string {
    return nodes.map((node) => this.block(node, list)).join("");
  }

  private block(node: JSONContent, list?: ListContext): string {
    switch (node.type) {
      case "paragraph":
      case "heading":
        return `<w:p>${this.paragraphProperties(node, list)}${this.inline(node.content ?? [])}</w:p>`;
      case "bulletList":
      case "orderedList":
        return this.list(node, list);
      case "listItem":
        return (node.content ?? []).map((child) => (child.type === "paragraph" ? this.block(child, list) : this.block(child, child.type?.endsWith("List") ? list : undefined))).join("");
      case "table":
        return this.table(node);
      case "codeBlock": {
        const lines = ((node.content ?? []).map((t) => t.text ?? "").join("") || "").split("\n");
        // A package with a code paragraph style (pandoc's) gets the block as one such paragraph, which reads back as code.
        const style = this.codeParagraphStyle();
        if (style !== undefined) {
          const runs = lines.map((line) => `<w:r><w:t xml:space="preserve">${this.text(line)}</w:t></w:r>`).join("<w:r><w:br/></w:r>");
          return `<w:p><w:pPr><w:pStyle w:val="${escapeXml(style)}"/></w:pPr>${runs}</w:p>`;
        }
        return lines.map((line) => `<w:p><w:pPr>${CODE_FONT}</w:pPr><w:r>${CODE_FONT}<w:t xml:space="preserve">${this.text(line)}</w:t></w:r></w:p>`).join("");
      }
      case "horizontalRule":
        return '<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="auto"/></w:pBdr></w:pPr></w:p>';
      case "docxPassthrough":
        return this.slot(node.attrs?.xml, ["w:sdt"]);
      default:
        return this.blocks(node.content ?? [], undefined);
    }
  }

  sectionProperties(stored: unknown): string {
    return this.slot(stored, ["w:sectPr"]);
  }

  private list(node: JSONContent, outer?: ListContext): string {
    const items = node.content ?? [];
    const template = items
      .flatMap((item) => (item.content ?? []).filter((child) => child.type === "paragraph"))
      .map((p) => docxOf(p).pPr)
      .find((pPr): pPr is string => typeof pPr === "string" && pPr.includes("numPr"));
    const context: ListContext = { depth: outer ? outer.depth + 1 : 0, ordered: node.type === "orderedList" };
    if (template) context.template = template;
    return items.map((item) => this.block(item, context)).join("");
  }

  // Paragraph properties.

  /** The package's style for the level, else a new one that the export adds to the styles part. */
  private headingStyle(level: number): string {
    const styles = this.source.styles ?? {};
    const existing = Object.values(styles).find((style) => style.type === "paragraph" && style.headingLevel === level)?.id;
    if (existing !== undefined) return existing;
    let id = this.newHeadingStyles.get(level);
    if (id === undefined) {
      id = newHeadingStyleId(styles, level);
      this.newHeadingStyles.set(level, id);
    }
    return id;
  }

  private codeParagraphStyle(): string | undefined {
    return Object.values(this.source.styles ?? {}).find((style) => style.type === "paragraph" && style.name === "source code")?.id;
  }

  private paragraphProperties(node: JSONContent, list?: ListContext): string {
    const docx = docxOf(node);
    const level = node.type === "heading" ? Number(node.attrs?.level ?? 1) : undefined;
    let pPr = this.fragments.slot(docx.pPr, ["w:pPr"]);
    const templateElement = list?.template ? this.fragments.template(list.template) : undefined;
    if (!pPr) {
      pPr = this.fragments.fresh("<w:pPr/>");
      const styleId =
        (level !== undefined ? this.headingStyle(level) : (docx.styleId as string | undefined)) ??
        attr(childNamed(templateElement, "w:pStyle"), "w:val");
      if (styleId !== undefined) setStyle(pPr, styleId);
    }
    if (level !== undefined) {
      const wanted = this.headingStyle(level);
      const present = attr(childNamed(pPr, "w:pStyle"), "w:val");
      const presentStyle = present === undefined ? undefined : this.source.styles?.[present];
      if (present !== wanted && presentStyle?.headingLevel !== level) setStyle(pPr, wanted);
    }
    this.numberingProperties(pPr, list, templateElement);
    if (elementChildren(pPr).length === 0) return "";
    return this.xml(pPr);
  }

  private suits(numId: string | undefined, depth: number, ordered: boolean): boolean {
    const id = Number(numId);
    if (numId === undefined || !Number.isFinite(id)) return true;
    return this.numbering.isBullet(id, depth) === !ordered;
  }

  private numberingProperties(pPr: Element, list: ListContext | undefined, template: Element | undefined): void {
    const present = childNamed(pPr, "w:numPr");
    if (!list) {
      removeElement(present);
      return;
    }
    const depthText = String(list.depth);
    if (present && this.suits(attr(childNamed(present, "w:numId"), "w:val"), list.depth, list.ordered)) {
      setLevel(present, depthText);
      return;
    }
    removeElement(present);
    const templateNumPr = childNamed(template, "w:numPr");
    let numPr: Element | undefined;
    if (templateNumPr && this.suits(attr(childNamed(templateNumPr, "w:numId"), "w:val"), list.depth, list.ordered)) {
      numPr = pPr.ownerDocument.importNode(templateNumPr, true) as Element;
      setLevel(numPr, depthText);
    } else {
      for (let id = 1; id <= 64 && !numPr; id++) {
        if (!this.numbering.hasNum(id) || this.numbering.isBullet(id, 0) === list.ordered) continue;
        numPr = pPr.ownerDocument.importNode(this.fragments.fresh(`<w:numPr><w:ilvl w:val="${depthText}"/><w:numId w:val="${id}"/></w:numPr>`), true) as Element;
      }
    }
    if (!numPr) {
      this.warnings.add("newListItem", WARNINGS.newListItem);
      return;
    }
    const anchors = ["w:pStyle", "w:keepNext", "w:keepLines", "w:pageBreakBefore", "w:framePr", "w:widowControl"];
    const last = elementChildren(pPr).filter((e) => anchors.some((name) => isElement(e, name))).at(-1);
    pPr.insertBefore(numPr, last ? last.nextSibling : pPr.firstChild);
  }

  // Inline content.

  private inline(nodes: readonly JSONContent[]): string {
    return nodes.map((node) => this.inlineNode(node)).join("");
  }

  private inlineNode(node: JSONContent): string {
    const link = markOf(node, "link");
    const href = typeof link?.attrs?.href === "string" ? link.attrs.href : undefined;
    const body = this.inlineBody(node);
    if (href === undefined || href === "" || href === "#" || body === "") return body;
    // A link within the document goes to its bookmark, so its target is kept.
    if (href.startsWith("#")) return `<w:hyperlink w:anchor="${escapeXml(href.slice(1))}">${body}</w:hyperlink>`;
    const id = this.relationships.idFor(RELATIONSHIP_TYPES.hyperlink, href, true);
    return `<w:hyperlink r:id="${escapeXml(id)}">${body}</w:hyperlink>`;
  }

  private inlineBody(node: JSONContent): string {
    switch (node.type) {
      case "text": {
        // HTML kept from Markdown is markup, not words: Word shows what it marks up.
        if (markOf(node, "inlineHtml")) return "";
        const text = this.text(node.text ?? "");
        return text === "" ? "" : `<w:r>${this.runProperties(node)}<w:t xml:space="preserve">${text}</w:t></w:r>`;
      }
      case "hardBreak":
        return "<w:r><w:br/></w:r>";
      case "docxPassthroughInline": {
        const block = node.attrs?.wrap === "block";
        const names = (INLINE_CHIP_ELEMENTS[String(node.attrs?.kind)] ?? INLINE_CHIP_ELEMENTS.content!).filter((name) => !block || PARAGRAPH_LEVEL.has(name));
        const xml = this.slot(node.attrs?.xml, names);
        return xml === "" || block ? xml : `<w:r>${xml}</w:r>`;
      }
      case "image":
        return this.image(node);
      default:
        return this.inline(node.content ?? []);
    }
  }

  private text(text: string): string {
    const { text: kept, removed } = stripControlCharacters(text);
    if (removed) this.warnings.add("controlCharacters", controlCharactersMessage("Word"));
    return escapeXml(kept);
  }

  private runProperties(node: JSONContent): string {
    const docx = (markOf(node, "docxRun")?.attrs?.docx ?? {}) as Record<string, unknown>;
    const bold = hasMark(node, "bold");
    const italic = hasMark(node, "italic");
    const strike = hasMark(node, "strike");
    const rPr = this.fragments.slot(docx.rPr, ["w:rPr"]);
    if (!rPr) {
      const style = typeof docx.styleId === "string" ? `<w:rStyle w:val="${escapeXml(docx.styleId)}"/>` : "";
      const inner = `${style}${bold ? "<w:b/>" : ""}${italic ? "<w:i/>" : ""}${strike ? "<w:strike/>" : ""}`;
      return inner === "" ? "" : `<w:rPr>${inner}</w:rPr>`;
    }
    matchToggle(rPr, "w:b", bold);
    matchToggle(rPr, "w:i", italic);
    const dstrike = childNamed(rPr, "w:dstrike");
    if (strike) {
      if (!(dstrike && onOff(dstrike))) {
        removeElement(dstrike);
        matchToggle(rPr, "w:strike", true);
      }
    } else {
      removeElement(dstrike);
      removeElement(childNamed(rPr, "w:strike"));
    }
    return this.xml(rPr);
  }

  // Images.

  private image(node: JSONContent): string {
    const src = node.attrs?.src;
    if (!isAssetSrc(src)) {
      this.warnings.add("externalImage", WARNINGS.externalImage);
      return "";
    }
    const id = assetIdOf(src);
    const asset = Object.hasOwn(this.assets, id) ? this.assets[id] : undefined;
    if (!asset) {
      this.warnings.add("missingAsset", WARNINGS.missingAsset);
      return "";
    }
    let part = asset.originalPart;
    if (part === undefined || !this.parts.has(part)) {
      part = `word/media/annot-${id}.${extensionForMediaType(asset.mime)}`;
      if (!this.addedParts.has(part)) this.addedParts.set(part, base64ToBytes(asset.data));
    }
    this.usedImageParts.add(part);
    const target = part.startsWith(this.folder) ? part.slice(this.folder.length) : `/${part}`;
    const relId = this.relationships.idFor(RELATIONSHIP_TYPES.image, target, false);
    const drawing = this.fragments.slot(docxOf(node).drawing, ["w:drawing", "w:pict", "w:object"]);
    if (drawing) {
      for (const blip of descendantsNamed(drawing, "a:blip")) if (blip.hasAttributeNS(NS.r, "embed")) blip.setAttributeNS(NS.r, "r:embed", relId);
      for (const data of descendantsNamed(drawing, "v:imagedata")) data.setAttributeNS(NS.r, "r:id", relId);
      return `<w:r>${this.xml(drawing)}</w:r>`;
    }
    const n = this.drawingNumber++;
    const cx = Math.round((asset.width ?? 400) * 9_525);
    const cy = Math.round((asset.height ?? 300) * 9_525);
    const alt = escapeXml(String(node.attrs?.alt ?? asset.alt ?? ""));
    return (
      `<w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0"><wp:extent cx="${cx}" cy="${cy}"/>` +
      `<wp:docPr id="${n}" name="Picture ${n}" descr="${alt}"/>` +
      `<a:graphic xmlns:a="${NS.a}"><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">` +
      `<pic:pic xmlns:pic="${NS.pic}"><pic:nvPicPr><pic:cNvPr id="${n}" name="Picture ${n}" descr="${alt}"/><pic:cNvPicPr/></pic:nvPicPr>` +
      `<pic:blipFill><a:blip r:embed="${relId}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>` +
      `<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>` +
      `</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>`
    );
  }

  // Tables.

  private table(node: JSONContent): string {
    const docx = docxOf(node);
    const rows = node.content ?? [];
    let grid = this.slot(docx.grid, ["w:tblGrid"]);
    if (grid === "") {
      const columns = (rows[0]?.content ?? []).reduce((sum, cell) => sum + Math.max(1, Number(cell.attrs?.colspan ?? 1)), 0);
      if (columns > 0) grid = `<w:tblGrid>${`<w:gridCol w:w="${Math.floor(9_360 / columns)}"/>`.repeat(columns)}</w:tblGrid>`;
    }
    const reserved = new Map<number, { remaining: number; colspan: number }>();
    const body = rows.map((row) => this.row(row, reserved)).join("");
    return `<w:tbl>${this.slot(docx.props, ["w:tblPr"]) || "<w:tblPr/>"}${grid}${body}</w:tbl>`;
  }

  private row(row: JSONContent, reserved: Map<number, { remaining: number; colspan: number }>): string {
    let column = 0;
    let out = `<w:tr>${this.slot(docxOf(row).props, ["w:trPr"])}`;
    const continuations = () => {
      for (let held = reserved.get(column); held && held.remaining > 0; held = reserved.get(column)) {
        out += `<w:tc><w:tcPr>${held.colspan > 1 ? `<w:gridSpan w:val="${held.colspan}"/>` : ""}<w:vMerge/></w:tcPr><w:p/></w:tc>`;
        held.remaining--;
        if (held.remaining === 0) reserved.delete(column);
        column += held.colspan;
      }
    };
    for (const cell of row.content ?? []) {
      continuations();
      const colspan = Math.max(1, Math.floor(Number(cell.attrs?.colspan ?? 1)));
      const rowspan = Math.max(1, Math.floor(Number(cell.attrs?.rowspan ?? 1)));
      out += `<w:tc>${this.cellProperties(cell, colspan, rowspan)}${this.cellBlocks(cell)}</w:tc>`;
      if (rowspan > 1) reserved.set(column, { remaining: rowspan - 1, colspan });
      column += colspan;
    }
    continuations();
    return `${out}</w:tr>`;
  }

  private cellProperties(cell: JSONContent, colspan: number, rowspan: number): string {
    const tcPr = this.fragments.slot(docxOf(cell).props, ["w:tcPr"]);
    const span = colspan > 1 ? `<w:gridSpan w:val="${colspan}"/>` : "";
    const merge = rowspan > 1 ? '<w:vMerge w:val="restart"/>' : "";
    if (!tcPr) return span + merge === "" ? "" : `<w:tcPr>${span}${merge}</w:tcPr>`;
    if (span !== "" && !childNamed(tcPr, "w:gridSpan")) appendFragment(tcPr, span);
    if (merge !== "" && !childNamed(tcPr, "w:vMerge")) appendFragment(tcPr, merge);
    return this.xml(tcPr);
  }

  // A cell must end with a paragraph; a nested table as its last block gets one after it.
  private cellBlocks(cell: JSONContent): string {
    const blocks = this.blocks(cell.content ?? []);
    if (blocks === "") return "<w:p/>";
    return /(<\/w:p>|<w:p\/>)$/.test(blocks) ? blocks : `${blocks}<w:p/>`;
  }
}

/** Sets the w:val of a child that Word wants first (w:pStyle in w:pPr, w:ilvl in w:numPr), adding it when missing. */
function setFirstChildValue(parent: Element, name: string, value: string): void {
  let child = childNamed(parent, name);
  if (!child) {
    child = parent.ownerDocument.createElementNS(NS.w, name);
    parent.insertBefore(child, parent.firstChild);
  }
  child.setAttributeNS(NS.w, "w:val", value);
}

const setStyle = (pPr: Element, styleId: string) => setFirstChildValue(pPr, "w:pStyle", styleId);
const setLevel = (numPr: Element, depth: string) => setFirstChildValue(numPr, "w:ilvl", depth);

function appendFragment(parent: Element, xml: string): void {
  for (const element of parseFragments(xml) ?? []) parent.appendChild(parent.ownerDocument.importNode(element, true));
}

/** Makes an on/off run property match a mark: present without a value when on, gone when off. */
function matchToggle(rPr: Element, name: string, on: boolean): void {
  const existing = childNamed(rPr, name);
  if (!on) {
    removeElement(existing);
    return;
  }
  if (existing) {
    existing.removeAttributeNS(NS.w, "val");
    return;
  }
  const element = rPr.ownerDocument.createElementNS(NS.w, name);
  const after = elementChildren(rPr).filter((e) => isElement(e, "w:rStyle") || isElement(e, "w:rFonts")).at(-1);
  rPr.insertBefore(element, after ? after.nextSibling : rPr.firstChild);
}

function rootTags(root: Element): { open: string; close: string } {
  const shell = root.cloneNode(false) as Element;
  const marker = "korvel-body-placeholder-4f1c";
  shell.appendChild(root.ownerDocument.createTextNode(marker));
  const text = serializeXml(shell);
  const at = text.indexOf(marker);
  return { open: text.slice(0, at), close: text.slice(at + marker.length) };
}

/** Adds a Default for each new image extension the content types lack, before the first Override. */
function contentTypesWith(text: string, parts: Iterable<string>): string {
  const named = new Set([...text.matchAll(/<Default\b[^>]*\bExtension="([^"]*)"/g)].map((m) => m[1]!.toLowerCase()));
  const overridden = new Set([...text.matchAll(/<Override\b[^>]*\bPartName="([^"]*)"/g)].map((m) => m[1]!.replace(/^\//, "")));
  const added: string[] = [];
  for (const part of parts) {
    if (overridden.has(part)) continue;
    const extension = part.slice(part.lastIndexOf(".") + 1).toLowerCase();
    const mime = mediaTypeForName(part);
    if (named.has(extension) || mime === "application/octet-stream") continue;
    named.add(extension);
    added.push(`<Default Extension="${escapeXml(extension)}" ContentType="${mime}"/>`);
  }
  if (added.length === 0) return text;
  const override = text.indexOf("<Override");
  const close = text.indexOf("</Types>");
  const at = override >= 0 && (close < 0 || override < close) ? override : close;
  if (at < 0) return text;
  return text.slice(0, at) + added.join("") + text.slice(at);
}

export interface WordExport {
  bytes: Uint8Array;
  warnings: ImportWarning[];
}

export async function exportWord(doc: JSONContent, source: WordSource, assets: Record<string, AssetRecord> = {}): Promise<WordExport> {
  const parts = await readOfficePackage(base64ToBytes(source.package));
  const documentPart = wordDocumentPart(parts);
  const originalText = documentPart === undefined ? undefined : partText(parts, documentPart);
  if (!documentPart || originalText === undefined) throw new Error(NO_EXPORT_DOCUMENT_PART);
  const original = parseRootElement(originalText);
  const numberingPart = relatedPart(parts, documentPart, "numbering", "word/numbering.xml");
  const numbering = new WordNumbering(numberingPart === undefined ? undefined : partXml(parts, numberingPart));
  const root = original.documentElement;
  const writer = new WordWriter(parts, documentPart, source, assets, numbering, declaredPrefixes(root));

  const cleaned = cleanForExport(doc);
  const blocks = writer.blocks(cleaned.content ?? []) || "<w:p/>";
  const sectPr = writer.sectionProperties(source.sectPr);
  const { open, close } = rootTags(root);
  const text = `${DECL}${open}<w:body>${blocks}${sectPr}</w:body>${close}`;
  // A part that does not parse would be a file Word refuses; better to fail here.
  parseXml(text);

  const out: OfficePackage = new Map(parts);
  for (const [name, data] of writer.addedParts) out.set(name, data);
  out.set(documentPart, textBytes(text));
  let contentTypes = partText(parts, "[Content_Types].xml");
  if (writer.newHeadingStyles.size > 0) {
    const stylesPart = relatedPart(parts, documentPart, "styles", "word/styles.xml");
    const styles = stylesWithHeadings(stylesPart === undefined ? undefined : partText(parts, stylesPart), writer.newHeadingStyles, source.styles ?? {});
    const part = stylesPart ?? `${documentPart.slice(0, documentPart.lastIndexOf("/") + 1)}styles.xml`;
    out.set(part, textBytes(styles));
    if (stylesPart === undefined) {
      writer.relationships.idFor(STYLES_RELATIONSHIP, part.slice(part.lastIndexOf("/") + 1), false);
      if (contentTypes !== undefined) {
        contentTypes = contentTypesWithStyles(contentTypes, part);
        out.set("[Content_Types].xml", textBytes(contentTypes));
      }
    }
  }
  out.set(
    relationshipsPartOf(documentPart),
    textBytes(relationshipsXml([...readRelationships(parts, documentPart).values(), ...writer.relationships.added])),
  );
  if (writer.usedImageParts.size > 0 && contentTypes !== undefined) {
    const next = contentTypesWith(contentTypes, writer.usedImageParts);
    if (next !== contentTypes) out.set("[Content_Types].xml", textBytes(next));
  }
  return { bytes: await writeOfficePackage(out), warnings: writer.warnings.list() };
}
