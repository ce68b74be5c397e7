import type { JSONContent } from "@tiptap/core";
import { assetSrc, type AssetRecord } from "../../editor/assets";
import { checkDocumentLimits } from "../../editor/limits";
import type { ReviewComment } from "../../changes/records";
import { ImportWarnings, type ImportWarning } from "./importWarnings";
import {
  bytesToBase64, partXml, readOfficePackageSync, readRelationships, relatedPart, relationshipKind, resolveTarget,
  type OfficePackage, type Relationship,
} from "./officePackage";
import { IMPORTER_VERSION, PackageImages, emuToPixels, type WordSource } from "./officeSource";
import {
  paragraphProps, readStyles, resolveStyle, runProps, WordNumbering, type ParagraphProps, type RunProps, type WordStyle,
} from "./wordStyles";
import {
  attr, childNamed, childPath, childrenNamed, descendantsNamed, elementChildren, firstDescendant, isElement, numberAttr, onOff, storedFragment,
} from "./xml";

// A .docx package as an editable document. What the editor does not model stays
// in node attributes (properties as XML text) and in the source record, so the
// export can write the edited document back into a copy of the same package.

export const NO_DOCUMENT_PART = "Not a Word document: word/document.xml is missing";
export const NO_BODY = "Not a Word document: the document has no body";

const WARNINGS = {
  trackedChanges: "Tracked changes were flattened to the final text.",
  fields: "Field codes were replaced by their current text.",
  symbols: "Symbol-font characters could not be represented as text.",
  passthrough: "Some Word-only content is preserved as non-editable chips.",
  linkedDisk: "Images linked from disk were skipped.",
  linkedWeb: "Images linked from the web were skipped.",
  unsupportedDrawing: "Some drawings could not be imported as images.",
  missingImage: "Some images could not be found in the document package.",
  deepHeading: "Headings below level 6 became ordinary paragraphs.",
  unanchoredComment: "Some Word comments covered content that cannot be annotated and were left out.",
};

const CODE_STYLE_NAMES = new Set(["verbatim char", "source code", "code", "html code", "code char"]);
const CODE_PARAGRAPH_STYLE_NAMES = new Set(["source code"]);

/** The main document part: the package's officeDocument target, else word/document.xml. */
export function wordDocumentPart(parts: OfficePackage): string | undefined {
  return relatedPart(parts, "", "officeDocument", "word/document.xml");
}

export interface WordScan {
  trackedChanges: number;
  wordComments: number;
}

export function scanWord(bytes: Uint8Array, parts?: OfficePackage): WordScan {
  const pkg = parts ?? readOfficePackageSync(bytes);
  const part = wordDocumentPart(pkg);
  const doc = part === undefined ? undefined : partXml(pkg, part);
  if (!doc) return { trackedChanges: 0, wordComments: 0 };
  const root = doc.documentElement;
  return {
    trackedChanges: descendantsNamed(root, "w:ins").length + descendantsNamed(root, "w:del").length,
    wordComments: descendantsNamed(root, "w:commentRangeStart").length,
  };
}

export interface WordImportOptions {
  originalName?: string;
  importComments?: boolean;
  parts?: OfficePackage;
  now?: number;
}

export interface WordImport {
  doc: JSONContent;
  assets: Record<string, AssetRecord>;
  source: WordSource;
  comments: ReviewComment[];
  warnings: ImportWarning[];
}

type Mark = NonNullable<JSONContent["marks"]>[number];

function withoutEmpty<T extends object>(value: T): T | null {
  return Object.keys(value).length > 0 ? value : null;
}

interface OpenList {
  level: number;
  numId: number;
  ordered: boolean;
  node: JSONContent;
}

class WordReader {
  readonly warnings = new ImportWarnings();
  readonly images: PackageImages;
  readonly relationships: Map<string, Relationship>;
  readonly styles: Record<string, WordStyle>;
  readonly numbering: WordNumbering;
  private readonly openComments = new Set<string>();
  readonly anchoredComments = new Set<string>();

  constructor(
    readonly parts: OfficePackage,
    readonly documentPart: string,
    styles: Record<string, WordStyle>,
    numbering: WordNumbering,
    private readonly importComments: boolean,
  ) {
    this.images = new PackageImages(parts);
    this.relationships = readRelationships(parts, documentPart);
    this.styles = styles;
    this.numbering = numbering;
  }

  // Blocks.

  blocks(children: Element[]): JSONContent[] {
    const blocks: JSONContent[] = [];
    let stack: OpenList[] = [];
    for (const element of this.flattenContentControls(children)) {
      if (isElement(element, "w:p")) {
        const { node, list } = this.paragraph(element);
        if (list) this.addListItem(blocks, stack, node, list);
        else {
          stack = [];
          blocks.push(node);
        }
        continue;
      }
      stack = [];
      if (isElement(element, "w:tbl")) {
        const table = this.table(element);
        if (table) blocks.push(table);
      } else if (isElement(element, "w:sdt")) {
        blocks.push({ type: "docxPassthrough", attrs: { kind: "toc", xml: storedFragment(element), label: "" } });
        this.warnings.add("passthrough", WARNINGS.passthrough);
      }
    }
    return blocks;
  }

  private flattenContentControls(children: Element[]): Element[] {
    const result: Element[] = [];
    for (const element of children) {
      if (!isElement(element, "w:sdt")) {
        result.push(element);
        continue;
      }
      const gallery = attr(childPath(element, "w:sdtPr", "w:docPartObj", "w:docPartGallery"), "w:val") ?? "";
      if (gallery.toLowerCase().includes("table of contents")) result.push(element);
      else result.push(...this.flattenContentControls(elementChildren(childNamed(element, "w:sdtContent"))));
    }
    return result;
  }

  private addListItem(blocks: JSONContent[], stack: OpenList[], paragraph: JSONContent, list: Omit<OpenList, "node"> & { start?: number }): void {
    const { level, numId, ordered } = list;
    while (stack.length > 0 && stack.at(-1)!.level > level) stack.pop();
    const top = stack.at(-1);
    if (top && top.level === level && (top.ordered !== ordered || top.numId !== numId)) stack.pop();
    if (stack.length === 0 || stack.at(-1)!.level < level) {
      const node: JSONContent = ordered
        ? { type: "orderedList", ...(list.start !== undefined && list.start !== 1 ? { attrs: { start: list.start } } : {}), content: [] }
        : { type: "bulletList", content: [] };
      const below = stack.at(-1);
      if (below) {
        const items = below.node.content!;
        if (items.length === 0) items.push({ type: "listItem", content: [{ type: "paragraph" }] });
        items.at(-1)!.content!.push(node);
      } else blocks.push(node);
      stack.push({ level, numId, ordered, node });
    }
    const item: JSONContent = { type: "listItem", content: [paragraph] };
    if (paragraph.attrs?.docx) item.attrs = { docx: paragraph.attrs.docx };
    stack.at(-1)!.node.content!.push(item);
  }

  private paragraph(p: Element): { node: JSONContent; list?: { level: number; numId: number; ordered: boolean; start?: number } } {
    const pPr = childNamed(p, "w:pPr");
    const styleId = attr(childNamed(pPr, "w:pStyle"), "w:val");
    const style = resolveStyle(this.styles, styleId);
    const direct = paragraphProps(pPr);
    const merged: ParagraphProps = { ...style.para, ...direct };
    const docx: Record<string, unknown> = {};
    if (styleId !== undefined) docx.styleId = styleId;
    if (pPr) docx.pPr = storedFragment(pPr);
    if (Object.keys(direct).length > 0) docx.direct = direct;
    const outline = merged.outlineLvl;
    const level = style.headingLevel ?? (outline !== undefined && outline >= 0 && outline <= 8 ? outline + 1 : undefined);
    const content = this.inline(elementChildren(p), []);
    const attrs: Record<string, unknown> = { docx: withoutEmpty(docx) };
    let node: JSONContent;
    let list: { level: number; numId: number; ordered: boolean; start?: number } | undefined;
    if (level !== undefined && level >= 1 && level <= 6) node = { type: "heading", attrs: { ...attrs, level } };
    else if (style.name !== undefined && CODE_PARAGRAPH_STYLE_NAMES.has(style.name) && !(merged.numId !== undefined && merged.numId !== 0)) {
      // A code paragraph (one per block, its lines parted by breaks) is a code block.
      const code = content.map((node) => (node.type === "text" ? node.text : node.type === "hardBreak" ? "\n" : "")).join("");
      return { node: { type: "codeBlock", attrs: { language: null }, ...(code === "" ? {} : { content: [{ type: "text", text: code }] }) } };
    } else {
      if (level !== undefined && level > 6) this.warnings.add("deepHeading", WARNINGS.deepHeading);
      node = { type: "paragraph", attrs };
      if (merged.numId !== undefined && merged.numId !== 0) {
        const ilvl = merged.ilvl ?? 0;
        const ordered = this.numbering.present && !this.numbering.isBullet(merged.numId, ilvl);
        list = { level: ilvl, numId: merged.numId, ordered };
        const start = this.numbering.level(merged.numId, ilvl)?.start;
        if (start !== undefined) list.start = start;
      }
    }
    if (content.length > 0) node.content = content;
    return list ? { node, list } : { node };
  }

  private table(tbl: Element): JSONContent | undefined {
    const rows: JSONContent[] = [];
    const merges = new Map<number, JSONContent>();
    childrenNamed(tbl, "w:tr").forEach((tr, rowIndex) => {
      const trPr = childNamed(tr, "w:trPr");
      const header = rowIndex === 0 || childNamed(trPr, "w:tblHeader") !== undefined;
      const cells: JSONContent[] = [];
      const extended: JSONContent[] = [];
      let column = 0;
      for (const tc of childrenNamed(tr, "w:tc")) {
        const tcPr = childNamed(tc, "w:tcPr");
        const colspan = Math.max(1, Math.floor(numberAttr(childNamed(tcPr, "w:gridSpan"), "w:val") ?? 1));
        const vMerge = childNamed(tcPr, "w:vMerge");
        const mergeValue = vMerge ? (attr(vMerge, "w:val") ?? "continue") : undefined;
        const above = merges.get(column);
        if (mergeValue !== undefined && mergeValue !== "restart" && above) {
          above.attrs!.rowspan = (above.attrs!.rowspan as number) + 1;
          extended.push(above);
          column += colspan;
          continue;
        }
        const blocks = this.blocks(elementChildren(tc).filter((e) => !isElement(e, "w:tcPr")));
        const cell: JSONContent = {
          type: header ? "tableHeader" : "tableCell",
          attrs: { colspan, rowspan: 1, colwidth: null, docx: tcPr ? { props: storedFragment(tcPr) } : null },
          content: blocks.length > 0 ? blocks : [{ type: "paragraph" }],
        };
        for (let c = column; c < column + colspan; c++) {
          if (mergeValue === "restart") merges.set(c, cell);
          else merges.delete(c);
        }
        cells.push(cell);
        column += colspan;
      }
      if (cells.length === 0) {
        for (const cell of extended) cell.attrs!.rowspan = (cell.attrs!.rowspan as number) - 1;
        return;
      }
      rows.push({ type: "tableRow", attrs: { docx: trPr ? { props: storedFragment(trPr) } : null }, content: cells });
    });
    if (rows.length === 0) return undefined;
    const docx: Record<string, string> = {};
    const tblPr = childNamed(tbl, "w:tblPr");
    const grid = childNamed(tbl, "w:tblGrid");
    if (tblPr) docx.props = storedFragment(tblPr);
    if (grid) docx.grid = storedFragment(grid);
    return { type: "table", attrs: { docx: withoutEmpty(docx) }, content: rows };
  }

  // Inline content.

  inline(children: Element[], links: Mark[]): JSONContent[] {
    const out: JSONContent[] = [];
    for (const element of children) this.inlineElement(element, links, out);
    return out;
  }

  private inlineElement(element: Element, links: Mark[], out: JSONContent[]): void {
    if (isElement(element, "w:r")) return this.run(element, links, out);
    if (isElement(element, "w:hyperlink")) {
      const id = attr(element, "r:id");
      const rel = id === undefined ? undefined : this.relationships.get(id);
      const anchor = attr(element, "w:anchor");
      const href = rel ? rel.target : anchor !== undefined ? `#${anchor}` : undefined;
      // A hyperlink inside another leads where the inner one says.
      const inner = href === undefined ? links : [...links.filter((mark) => mark.type !== "link"), { type: "link", attrs: { href } }];
      for (const child of elementChildren(element)) this.inlineElement(child, inner, out);
      return;
    }
    if (isElement(element, "w:ins")) {
      this.warnings.add("trackedChanges", WARNINGS.trackedChanges);
      for (const child of elementChildren(element)) this.inlineElement(child, links, out);
      return;
    }
    if (isElement(element, "w:del")) return this.warnings.add("trackedChanges", WARNINGS.trackedChanges);
    if (isElement(element, "w:smartTag") || isElement(element, "w:sdt") || isElement(element, "w:sdtContent")) {
      for (const child of elementChildren(element)) {
        if (!isElement(child, "w:sdtPr") && !isElement(child, "w:smartTagPr")) this.inlineElement(child, links, out);
      }
      return;
    }
    if (isElement(element, "w:commentRangeStart")) {
      const id = attr(element, "w:id");
      if (id !== undefined) this.openComments.add(id);
      return;
    }
    if (isElement(element, "w:commentRangeEnd")) {
      const id = attr(element, "w:id");
      if (id !== undefined) this.openComments.delete(id);
      return;
    }
    if (isElement(element, "m:oMath") || isElement(element, "m:oMathPara")) return this.chip(out, "equation", element, "block");
    if (isElement(element, "mc:AlternateContent")) return this.chip(out, "textBox", element, "block");
    if (isElement(element, "w:fldSimple")) {
      this.warnings.add("fields", WARNINGS.fields);
      for (const child of elementChildren(element)) this.inlineElement(child, links, out);
    }
  }

  private chip(out: JSONContent[], kind: string, element: Element, wrap: "block" | "run"): void {
    out.push({ type: "docxPassthroughInline", attrs: { kind, xml: storedFragment(element), label: "", wrap } });
    this.warnings.add("passthrough", WARNINGS.passthrough);
  }

  private run(r: Element, links: Mark[], out: JSONContent[]): void {
    const rPr = childNamed(r, "w:rPr");
    const direct = runProps(rPr);
    const styleId = attr(childNamed(rPr, "w:rStyle"), "w:val");
    const style = resolveStyle(this.styles, styleId);
    const merged: RunProps = { ...style.run, ...direct };
    const marks: Mark[] = [...links];
    if (this.importComments) for (const id of this.openComments) marks.push({ type: "comment", attrs: { commentId: `docx-${id}` } });
    if (style.name !== undefined && CODE_STYLE_NAMES.has(style.name)) marks.push({ type: "code" });
    else {
      if (merged.bold) marks.push({ type: "bold" });
      if (merged.italic) marks.push({ type: "italic" });
      if (merged.strike) marks.push({ type: "strike" });
    }
    const plainFormatting = (e: Element) => (isElement(e, "w:b") || isElement(e, "w:i") || isElement(e, "w:strike")) && onOff(e) === true;
    if (rPr && elementChildren(rPr).some((e) => !plainFormatting(e))) {
      const { bold: _b, italic: _i, strike: _s, ...rest } = direct;
      const docx: Record<string, unknown> = { rPr: storedFragment(rPr) };
      if (styleId !== undefined) docx.styleId = styleId;
      if (Object.keys(rest).length > 0) docx.direct = rest;
      marks.push({ type: "docxRun", attrs: { docx } });
    }
    const addText = (text: string) => {
      if (text === "") return;
      for (const id of this.openComments) this.anchoredComments.add(id);
      const last = out.at(-1);
      if (last?.type === "text" && sameMarks(last.marks, marks)) last.text += text;
      else out.push(marks.length > 0 ? { type: "text", text, marks } : { type: "text", text });
    };
    for (const child of elementChildren(r)) {
      if (isElement(child, "w:t")) addText(child.textContent ?? "");
      else if (isElement(child, "w:tab")) addText(" ");
      else if (isElement(child, "w:noBreakHyphen")) addText("-");
      else if (isElement(child, "w:sym")) {
        const code = parseInt(attr(child, "w:char") ?? "", 16);
        if (Number.isFinite(code) && code >= 32 && code < 0xf000) addText(String.fromCodePoint(code));
        else this.warnings.add("symbols", WARNINGS.symbols);
      } else if (isElement(child, "w:br")) {
        const type = attr(child, "w:type");
        if (type === "page") this.chip(out, "pageBreak", child, "run");
        else if (type === "column") this.chip(out, "columnBreak", child, "run");
        else out.push({ type: "hardBreak" });
      } else if (isElement(child, "w:drawing")) this.drawing(child, out, links);
      else if (isElement(child, "w:pict") || isElement(child, "w:object")) {
        if (!this.vmlImage(child, out, links)) this.chip(out, firstDescendant(child, "v:textbox") ? "textBox" : "content", child, "run");
      } else if (isElement(child, "w:footnoteReference")) this.chip(out, "footnote", child, "run");
      else if (isElement(child, "w:endnoteReference")) this.chip(out, "endnote", child, "run");
      else if (isElement(child, "m:oMath") || isElement(child, "m:oMathPara")) this.chip(out, "equation", child, "run");
      else if (isElement(child, "mc:AlternateContent")) this.chip(out, "textBox", child, "run");
    }
  }

  // Images.

  private drawing(drawing: Element, out: JSONContent[], links: Mark[]): void {
    const blip = firstDescendant(drawing, "a:blip");
    const embed = attr(blip, "r:embed");
    if (embed === undefined) {
      if (attr(blip, "r:link") !== undefined) this.warnings.add("linkedImage", WARNINGS.linkedDisk);
      else this.warnings.add("unsupportedDrawing", WARNINGS.unsupportedDrawing);
      return;
    }
    const extent = firstDescendant(drawing, "wp:extent");
    const docPr = firstDescendant(drawing, "wp:docPr");
    const alt = attr(docPr, "descr") || attr(docPr, "title") || undefined;
    this.image(embed, drawing, { width: emuToPixels(numberAttr(extent, "cx")), height: emuToPixels(numberAttr(extent, "cy")), alt }, out, links);
  }

  private vmlImage(element: Element, out: JSONContent[], links: Mark[]): boolean {
    const id = attr(firstDescendant(element, "v:imagedata"), "r:id");
    if (id === undefined) return false;
    const alt = attr(firstDescendant(element, "v:shape"), "alt") || undefined;
    this.image(id, element, { alt }, out, links);
    return true;
  }

  // A picture inside a hyperlink keeps the link.
  private image(relId: string, element: Element, meta: { width?: number; height?: number; alt?: string }, out: JSONContent[], links: Mark[]): void {
    const rel = this.relationships.get(relId);
    if (!rel || relationshipKind(rel.type) !== "image") return this.warnings.add("missingImage", WARNINGS.missingImage);
    if (rel.external) return this.warnings.add("linkedImage", WARNINGS.linkedWeb);
    const part = resolveTarget(this.documentPart, rel.target);
    if (!this.parts.has(part)) return this.warnings.add("missingImage", WARNINGS.missingImage);
    const id = this.images.add(part, meta);
    const attrs: Record<string, unknown> = { src: assetSrc(id) };
    if (meta.alt) attrs.alt = meta.alt;
    attrs.docx = { drawing: storedFragment(element) };
    out.push(links.length > 0 ? { type: "image", attrs, marks: [...links] } : { type: "image", attrs });
  }

  // Comments.

  comments(): ReviewComment[] {
    const part = relatedPart(this.parts, this.documentPart, "comments", "word/comments.xml");
    const doc = part === undefined ? undefined : partXml(this.parts, part);
    const result: ReviewComment[] = [];
    for (const comment of elementChildren(doc?.documentElement)) {
      if (!isElement(comment, "w:comment")) continue;
      const id = attr(comment, "w:id");
      if (id === undefined) continue;
      if (!this.anchoredComments.has(id)) {
        this.warnings.add("unanchoredComment", WARNINGS.unanchoredComment);
        continue;
      }
      const author = attr(comment, "w:author") || "Word";
      const text = elementChildren(comment)
        .filter((e) => isElement(e, "w:p"))
        .map((p) => descendantsNamed(p, "w:t").map((t) => t.textContent ?? "").join(""))
        .join("\n")
        .trim();
      const date = Date.parse(attr(comment, "w:date") ?? "");
      result.push({
        id: `docx-${id}`,
        mode: "thread",
        status: "pending",
        messages: [{ role: "user", text: text === "" ? author : `${author}: ${text}`, ts: Number.isFinite(date) ? date : 0 }],
      });
    }
    return result;
  }
}

function sameMarks(a: JSONContent["marks"], b: JSONContent["marks"]): boolean {
  return JSON.stringify(a ?? []) === JSON.stringify(b ?? []);
}

function documentRoot(parts: OfficePackage, part: string | undefined): Element {
  const doc = part === undefined ? undefined : partXml(parts, part);
  if (!doc) throw new Error(NO_DOCUMENT_PART);
  return doc.documentElement;
}

export function importWord(bytes: Uint8Array, options: WordImportOptions = {}): WordImport {
  const parts = options.parts ?? readOfficePackageSync(bytes);
  const documentPart = wordDocumentPart(parts);
  const root = documentRoot(parts, documentPart);
  const stylesPart = relatedPart(parts, documentPart!, "styles", "word/styles.xml");
  const numberingPart = relatedPart(parts, documentPart!, "numbering", "word/numbering.xml");
  const { styles, defaults } = readStyles(stylesPart === undefined ? undefined : partXml(parts, stylesPart));
  const numbering = new WordNumbering(numberingPart === undefined ? undefined : partXml(parts, numberingPart));
  const reader = new WordReader(parts, documentPart!, styles, numbering, options.importComments === true);

  const body = childNamed(root, "w:body");
  if (!body) throw new Error(NO_BODY);
  const sectPr = childNamed(body, "w:sectPr");
  const blocks = reader.blocks(elementChildren(body).filter((e) => e !== sectPr));
  const doc: JSONContent = { type: "doc", content: blocks.length > 0 ? blocks : [{ type: "paragraph" }] };
  const assets = reader.images.assets;
  checkDocumentLimits({ doc, assets });

  const now = options.now ?? Date.now();
  const source: WordSource = {
    kind: "docx",
    originalName: options.originalName ?? "document.docx",
    package: bytesToBase64(bytes),
    styles,
    defaults,
    ...(sectPr ? { sectPr: storedFragment(sectPr) } : {}),
    importedAt: now,
    importerVersion: IMPORTER_VERSION,
  };
  const comments = options.importComments === true ? reader.comments() : [];
  return { doc, assets, source, comments, warnings: reader.warnings.list() };
}
