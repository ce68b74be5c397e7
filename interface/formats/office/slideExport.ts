import type { JSONContent } from "@tiptap/core";
import { cleanForExport } from "../../changes/exportCleaning";
import { ImportWarnings, type ImportWarning } from "./importWarnings";
import {
  RELATIONSHIP_TYPES, RelationshipIds, base64ToBytes, partText, readOfficePackage, readRelationships, relationshipsPartOf,
  relationshipsXml, textBytes, writeOfficePackage, type OfficePackage,
} from "./officePackage";
import type { SlideSource } from "./officeSource";
import { claimTextShapes, isTableFrame, openedShapes, paragraphFingerprint, shapeId, tableCells } from "./slideShapes";
import { controlCharactersMessage, stripControlCharacters } from "./textRuns";
import {
  NS, attr, childNamed, declaredPrefixes, elementChildren, escapeXml, firstDescendant, isElement, parseFragments, parseXml,
  removeElement, serializeInScope, serializeXml, StoredFragments, storedFragment,
} from "./xml";

// The edited text written back into a copy of the imported presentation. Only
// the text bodies of shapes, table cells and notes whose paragraphs changed are
// rewritten; no shape, picture, row or slide is added, removed or moved, and
// every edit that cannot be carried over is reported.

const WARNINGS = {
  unmappedText: "Some text sat outside every slide shape and could not be placed in the presentation.",
  syntheticHeading: "A slide heading this app invented was edited. PowerPoint has no shape to put it in, so the change was left out.",
  tableAdded: "Rows or columns added to a table could not be written back — this app can change the text in a deck's tables, but not their shape.",
  tableRemoved: "Rows or columns removed from a table could not be written back — this app can change the text in a deck's tables, but not their shape.",
  untouchedSlide:
    "A slide whose text was removed from the document entirely was left as it was — this app can edit the text in a deck's shapes, but not remove the shapes themselves.",
  imageAdded: "Pictures added in the editor were left out — this app can edit the text in a deck's shapes, but not add new ones.",
  imageRemoved: "Pictures deleted in the editor are still in the presentation — this app can edit the text in a deck's shapes, but not remove them.",
  missingSlide: "A slide referenced by the document was missing from the package.",
  duplicateShapeId: "Some shapes share an id with another shape on the same slide; only the first was editable, and the others were left as they were.",
  missingShape: "Some edits pointed at shapes that are no longer in the presentation and were left out.",
  unwritableText: "Some edited text could not be written as valid XML, so that shape was left as it was.",
};

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

type Attrs = Record<string, unknown>;
const pptxOf = (node: JSONContent) => (node.attrs?.pptx ?? null) as Attrs | null;
const textOf = (node: JSONContent): string => (node.type === "text" ? (node.text ?? "") : (node.content ?? []).map(textOf).join(""));

interface PartEdits {
  notes: boolean;
  shapes: Map<string, JSONContent[]>;
  cells: Map<string, Map<string, JSONContent[]>>;
}

/** Walks the document's blocks and files each paragraph under the part and shape it belongs to. */
class EditCollector {
  readonly parts = new Map<string, PartEdits>();
  readonly keptPictures = new Set<string>();
  addedPictures = 0;
  private slide: string | undefined;
  private shape: { part: string; id: string } | undefined;

  constructor(private readonly warnings: ImportWarnings) {}

  private edits(part: string, notes: boolean): PartEdits {
    let edits = this.parts.get(part);
    if (!edits) this.parts.set(part, (edits = { notes, shapes: new Map(), cells: new Map() }));
    return edits;
  }

  private appendToShape(part: string, notes: boolean, id: string, paragraph: JSONContent): void {
    const shapes = this.edits(part, notes).shapes;
    if (!shapes.has(id)) shapes.set(id, []);
    shapes.get(id)!.push(paragraph);
  }

  private appendToCell(part: string, notes: boolean, id: string, row: unknown, col: unknown, paragraph: JSONContent): void {
    const cells = this.edits(part, notes).cells;
    if (!cells.has(id)) cells.set(id, new Map());
    const key = `${row},${col}`;
    const byCell = cells.get(id)!;
    if (!byCell.has(key)) byCell.set(key, []);
    byCell.get(key)!.push(paragraph);
  }

  blocks(nodes: readonly JSONContent[]): void {
    for (const node of nodes) this.block(node);
  }

  private block(node: JSONContent): void {
    if (node.type === "table") return this.table(node);
    if (node.type === "codeBlock") {
      if (textOf(node) !== "") this.warnings.add("unmappedText", WARNINGS.unmappedText);
      return;
    }
    if (node.type !== "paragraph" && node.type !== "heading") return this.blocks(node.content ?? []);
    const pptx = pptxOf(node);
    if (pptx && typeof pptx.synthetic === "string") {
      if (typeof pptx.slide === "string") this.slide = pptx.slide;
      this.shape = undefined;
      if (textOf(node) !== pptx.srcText) this.warnings.add("syntheticHeading", WARNINGS.syntheticHeading);
      return;
    }
    if (pptx && typeof pptx.slide === "string" && typeof pptx.shapeId === "string") {
      this.slide = pptx.slide;
      const notes = typeof pptx.notes === "string";
      const part = notes ? (pptx.notes as string) : pptx.slide;
      if (pptx.row !== undefined && pptx.col !== undefined) this.appendToCell(part, notes, pptx.shapeId, pptx.row, pptx.col, node);
      else {
        this.shape = { part, id: pptx.shapeId };
        this.appendToShape(part, notes, pptx.shapeId, node);
      }
      return;
    }
    this.countPictures(node);
    if (textOf(node) === "") return;
    if (!this.shape || this.slide === undefined) return this.warnings.add("unmappedText", WARNINGS.unmappedText);
    const notes = this.shape.part !== this.slide;
    this.appendToShape(this.shape.part, notes, this.shape.id, { ...node, attrs: { ...node.attrs, pptx: { slide: this.slide, shapeId: this.shape.id } } });
  }

  private countPictures(node: JSONContent): void {
    if (node.type === "image") {
      const pptx = pptxOf(node);
      if (pptx && typeof pptx.slide === "string" && typeof pptx.shapeId === "string") this.keptPictures.add(`${pptx.slide}\u0000${pptx.shapeId}`);
      else this.addedPictures++;
    }
    for (const child of node.content ?? []) this.countPictures(child);
  }

  private table(node: JSONContent): void {
    const tablePptx = pptxOf(node);
    if (tablePptx && typeof tablePptx.slide === "string") this.slide = tablePptx.slide;
    for (const row of node.content ?? []) {
      for (const cell of row.content ?? []) {
        const paragraphs: JSONContent[] = [];
        const gather = (n: JSONContent) => (n.type === "paragraph" || n.type === "heading" ? paragraphs.push(n) : (n.content ?? []).forEach(gather));
        (cell.content ?? []).forEach(gather);
        const cellAddress = paragraphs.map(pptxOf).find((p) => p && p.row !== undefined && p.col !== undefined && typeof p.shapeId === "string");
        for (const paragraph of paragraphs) {
          const own = pptxOf(paragraph);
          const address = own && own.row !== undefined && own.col !== undefined && typeof own.shapeId === "string" ? own : cellAddress;
          if (!address || typeof address.slide !== "string") {
            if (textOf(paragraph) !== "") this.warnings.add("tableStructure", WARNINGS.tableAdded);
            continue;
          }
          const notes = typeof address.notes === "string";
          this.appendToCell(notes ? (address.notes as string) : address.slide, notes, address.shapeId as string, address.row, address.col, paragraph);
        }
      }
    }
  }
}

/** A shape's paragraphs have changed when their count, order or any fingerprint differs from the import. */
function changed(current: number, edited: JSONContent[]): boolean {
  if (current !== edited.length) return true;
  return edited.some((paragraph, i) => {
    const pptx = pptxOf(paragraph);
    return !pptx || pptx.paraIdx !== i || typeof pptx.fp !== "string" || pptx.fp !== paragraphFingerprint(paragraph);
  });
}

const paragraphsOf = (txBody: Element | undefined) => elementChildren(txBody).filter((e) => isElement(e, "a:p"));

class PartWriter {
  private readonly links: RelationshipIds;
  private readonly scope: Record<string, string>;
  readonly replaced: { element: Element; original: string }[] = [];
  private readonly fragments: StoredFragments;

  constructor(
    readonly doc: Document,
    readonly rels: ReturnType<typeof readRelationships>,
    private readonly warnings: ImportWarnings,
  ) {
    this.links = new RelationshipIds(rels);
    this.fragments = new StoredFragments(warnings);
    this.scope = declaredPrefixes(doc.documentElement);
  }

  get addedRelationships() {
    return this.links.added;
  }

  /** Replaces the paragraphs of a text body; false when the new text does not parse. */
  rewrite(txBody: Element, paragraphs: JSONContent[]): boolean {
    const xml = paragraphs.length === 0 ? "<a:p/>" : paragraphs.map((p) => this.paragraph(p)).join("");
    const fresh = parseFragments(xml);
    if (!fresh || fresh.length === 0) {
      this.warnings.add("unwritableText", WARNINGS.unwritableText);
      return false;
    }
    const original = storedFragment(txBody);
    for (const p of paragraphsOf(txBody)) removeElement(p);
    for (const p of fresh) txBody.appendChild(this.doc.importNode(p, true));
    this.replaced.push({ element: txBody, original });
    return true;
  }

  private paragraph(node: JSONContent): string {
    const pptx = pptxOf(node) ?? {};
    const pPr = this.fragments.slot(pptx.pPr, ["a:pPr"]);
    const endPr = this.fragments.slot(pptx.endPr, ["a:endParaRPr"]);
    return `<a:p>${pPr ? storedFragment(pPr) : ""}${this.runs(node.content ?? [])}${endPr ? storedFragment(endPr) : ""}</a:p>`;
  }

  private runs(nodes: readonly JSONContent[]): string {
    return nodes
      .map((node) => {
        if (node.type === "text") {
          const { text, removed } = stripControlCharacters(node.text ?? "");
          if (removed) this.warnings.add("controlCharacters", controlCharactersMessage("PowerPoint"));
          return text === "" ? "" : `<a:r>${this.runProperties(node)}<a:t>${escapeXml(text)}</a:t></a:r>`;
        }
        if (node.type === "hardBreak") {
          const rPr = this.fragments.slot(pptxOf(node)?.rPr, ["a:rPr"]);
          return rPr ? `<a:br>${storedFragment(rPr)}</a:br>` : "<a:br/>";
        }
        if (node.type === "pptxChipInline") {
          const field = this.fragments.slot(node.attrs?.xml, ["a:fld"]);
          return field ? storedFragment(field) : "";
        }
        return this.runs(node.content ?? []);
      })
      .join("");
  }

  private runProperties(node: JSONContent): string {
    const has = (type: string) => (node.marks ?? []).some((mark) => mark.type === type);
    const href = (node.marks ?? []).find((mark) => mark.type === "link")?.attrs?.href;
    const linkId = typeof href === "string" && href !== "" ? this.links.idFor(RELATIONSHIP_TYPES.hyperlink, href, true) : undefined;
    const stored = (node.marks ?? []).find((mark) => mark.type === "pptxRun")?.attrs?.pptx as Attrs | undefined;
    const rPr = this.fragments.slot(stored?.rPr, ["a:rPr"]);
    if (!rPr) {
      const flags = `${has("bold") ? ' b="1"' : ""}${has("italic") ? ' i="1"' : ""}${has("strike") ? ' strike="sngStrike"' : ""}`;
      return linkId === undefined ? `<a:rPr lang="en-US"${flags}/>` : `<a:rPr lang="en-US"${flags}><a:hlinkClick r:id="${escapeXml(linkId)}"/></a:rPr>`;
    }
    for (const [name, mark] of [["b", "bold"], ["i", "italic"]] as const) {
      const value = rPr.getAttribute(name);
      if (has(mark)) rPr.setAttribute(name, "1");
      else if (value !== null && value !== "0" && value !== "false") rPr.setAttribute(name, "0");
    }
    const strike = rPr.getAttribute("strike");
    if (has("strike")) {
      if (strike !== "sngStrike" && strike !== "dblStrike") rPr.setAttribute("strike", "sngStrike");
    } else if (strike !== null && strike !== "noStrike") rPr.setAttribute("strike", "noStrike");
    const click = childNamed(rPr, "a:hlinkClick");
    if (linkId !== undefined) {
      if (click) click.setAttributeNS(NS.r, "r:id", linkId);
      else {
        const element = rPr.ownerDocument.createElementNS(NS.a, "a:hlinkClick");
        element.setAttributeNS(NS.r, "r:id", linkId);
        const before = elementChildren(rPr).find((e) => isElement(e, "a:hlinkMouseOver") || isElement(e, "a:rtl") || isElement(e, "a:extLst"));
        rPr.insertBefore(element, before ?? null);
      }
    } else if (click && this.rels.get(attr(click, "r:id") ?? "")?.external) removeElement(click);
    return storedFragment(rPr);
  }

  /**
   * The part's text: each rewritten text body put in place of its original
   * bytes, so every other shape stays byte for byte as it was. When a body
   * cannot be found in the text, the whole part is serialised instead.
   */
  text(originalText: string): string {
    const spliced = this.spliced(originalText);
    if (spliced !== undefined) return spliced;
    return `${DECL}\n${serializeXml(this.doc.documentElement)}`;
  }

  private spliced(text: string): string | undefined {
    const ranges: { start: number; end: number; xml: string }[] = [];
    for (const { element, original } of this.replaced) {
      const name = element.nodeName;
      const index = Array.from(this.doc.getElementsByTagName(name)).indexOf(element);
      const opening = new RegExp(`<${name.replace(".", "\\.")}(?=[\\s/>])`, "g");
      let match: RegExpExecArray | null = null;
      for (let n = 0; n <= index; n++) match = opening.exec(text);
      if (!match) return undefined;
      const tagEnd = text.indexOf(">", match.index);
      const selfClosing = text[tagEnd - 1] === "/";
      const close = `</${name}>`;
      const end = selfClosing ? tagEnd + 1 : text.indexOf(close, tagEnd) + close.length;
      if (end < match.index || (!selfClosing && end === close.length - 1)) return undefined;
      const found = parseFragments(text.slice(match.index, end));
      if (!found || found.length !== 1 || storedFragment(found[0]!) !== original) return undefined;
      ranges.push({ start: match.index, end, xml: serializeInScope(element, this.scope) });
    }
    ranges.sort((a, b) => b.start - a.start);
    let result = text;
    for (const range of ranges) result = result.slice(0, range.start) + range.xml + result.slice(range.end);
    try {
      parseXml(result);
    } catch {
      return undefined;
    }
    return result;
  }
}

function rewritePart(parts: OfficePackage, out: OfficePackage, name: string, edits: PartEdits, warnings: ImportWarnings): void {
  const originalText = partText(parts, name);
  if (originalText === undefined) return warnings.add("missingSlide", WARNINGS.missingSlide);
  const doc = parseXml(originalText);
  const spTree = firstDescendant(doc.documentElement, "p:spTree");
  if (!spTree) return;
  const writer = new PartWriter(doc, readRelationships(parts, name), warnings);
  const { shapes, duplicate } = claimTextShapes(spTree, edits.notes);
  if (duplicate) warnings.add("duplicateShapeId", WARNINGS.duplicateShapeId);
  const matched = new Set<string>();
  let rewritten = false;
  for (const shape of shapes) {
    matched.add(shape.id);
    const txBody = childNamed(shape.element, "p:txBody")!;
    const edited = edits.shapes.get(shape.id) ?? [];
    if (changed(paragraphsOf(txBody).length, edited) && writer.rewrite(txBody, edited)) rewritten = true;
  }
  if (!edits.notes) {
    for (const frame of openedShapes(spTree).filter(isTableFrame)) {
      const id = shapeId(frame)!;
      const cellEdits = edits.cells.get(id);
      if (!cellEdits) continue;
      matched.add(id);
      const cells = tableCells(childNamed(firstDescendant(frame, "a:graphicData"), "a:tbl")!);
      for (const key of cellEdits.keys()) if (!cells.has(key)) warnings.add("tableStructure", WARNINGS.tableAdded);
      for (const [key, tc] of cells) {
        const txBody = childNamed(tc, "a:txBody");
        const edited = cellEdits.get(key);
        if (!edited) {
          if (paragraphsOf(txBody).length > 0) warnings.add("tableStructure", WARNINGS.tableRemoved);
          continue;
        }
        if (txBody && changed(paragraphsOf(txBody).length, edited) && writer.rewrite(txBody, edited)) rewritten = true;
      }
    }
  }
  const pointed = [...edits.shapes.keys(), ...edits.cells.keys()];
  if (pointed.some((id) => !matched.has(id))) warnings.add("missingShape", WARNINGS.missingShape);
  if (!rewritten) return;
  out.set(name, textBytes(writer.text(originalText)));
  if (writer.addedRelationships.length > 0) {
    out.set(relationshipsPartOf(name), textBytes(relationshipsXml([...writer.rels.values(), ...writer.addedRelationships])));
  }
}

function untouchedWarnings(parts: OfficePackage, source: SlideSource, pointed: Map<string, PartEdits>, keptPictures: Set<string>, warnings: ImportWarnings): void {
  const spTreeOf = (name: string) => {
    try {
      const text = partText(parts, name);
      return text === undefined ? undefined : firstDescendant(parseXml(text).documentElement, "p:spTree");
    } catch {
      return undefined;
    }
  };
  for (const slide of source.slides ?? []) {
    const tree = spTreeOf(slide.path);
    if (tree && !pointed.has(slide.path)) {
      if (claimTextShapes(tree, false).shapes.length > 0 || openedShapes(tree).some(isTableFrame)) warnings.add("untouchedSlide", WARNINGS.untouchedSlide);
    }
    if (slide.notesPath !== undefined && !pointed.has(slide.notesPath)) {
      const notes = spTreeOf(slide.notesPath);
      const withText = notes && claimTextShapes(notes, true).shapes.some((s) => (s.element.textContent ?? "").trim() !== "");
      if (withText) warnings.add("untouchedSlide", WARNINGS.untouchedSlide);
    }
    if (tree) {
      const removed = openedShapes(tree).some((e) => isElement(e, "p:pic") && shapeId(e) !== undefined && !keptPictures.has(`${slide.path}\u0000${shapeId(e)}`));
      if (removed) warnings.add("imageRemoved", WARNINGS.imageRemoved);
    }
  }
}

export interface SlideExport {
  bytes: Uint8Array;
  warnings: ImportWarning[];
}

export async function exportPowerPoint(doc: JSONContent, source: SlideSource): Promise<SlideExport> {
  const parts = await readOfficePackage(base64ToBytes(source.package));
  const warnings = new ImportWarnings();
  const collector = new EditCollector(warnings);
  collector.blocks(cleanForExport(doc).content ?? []);
  const out: OfficePackage = new Map(parts);
  for (const [name, edits] of collector.parts) rewritePart(parts, out, name, edits, warnings);
  if (collector.addedPictures > 0) warnings.add("imageAdded", WARNINGS.imageAdded);
  untouchedWarnings(parts, source, collector.parts, collector.keptPictures, warnings);
  return { bytes: await writeOfficePackage(out), warnings: warnings.list() };
}
