import type { JSONContent } from "@tiptap/core";
import { textContentHash } from "../contentHash";
import { attr, childNamed, childPath, descendantsNamed, elementChildren, firstDescendant, isElement } from "./xml";

// What both directions of the PowerPoint round trip agree on: which shapes hold
// editable text, which ids they claim, and the fingerprint that tells an edited
// paragraph from one left as imported.

export const TABLE_URI = "http://schemas.openxmlformats.org/drawingml/2006/table";
const HIDDEN_PLACEHOLDERS = new Set(["sldNum", "dt", "ftr", "hdr"]);

export const placeholderType = (sp: Element) => attr(childPath(sp, "p:nvSpPr", "p:nvPr", "p:ph"), "type");
export const shapeId = (element: Element) => attr(firstDescendant(element, "p:cNvPr"), "id");

/** The shape tree's members in document order, group shapes opened. */
export function openedShapes(spTree: Element): Element[] {
  const result: Element[] = [];
  for (const element of elementChildren(spTree)) {
    if (isElement(element, "p:grpSp")) result.push(...openedShapes(element));
    else result.push(element);
  }
  return result;
}

const hasText = (sp: Element) => descendantsNamed(childNamed(sp, "p:txBody"), "a:t").some((t) => (t.textContent ?? "") !== "");

export interface TextShape {
  element: Element;
  id: string;
  title: boolean;
}

function candidates(shapes: Element[], notes: boolean): TextShape[] {
  const found: TextShape[] = [];
  for (const element of shapes) {
    if (!isElement(element, "p:sp") || !childNamed(element, "p:txBody")) continue;
    const id = shapeId(element);
    if (id === undefined) continue;
    const type = placeholderType(element);
    if (notes ? type !== "body" : (type !== undefined && HIDDEN_PLACEHOLDERS.has(type)) || !hasText(element)) continue;
    found.push({ element, id, title: !notes && (type === "title" || type === "ctrTitle") });
  }
  return found;
}

/** The text shapes that claim their id: the first title first, then the rest in order; a repeated id is left out. */
export function claimTextShapes(spTree: Element, notes: boolean): { shapes: TextShape[]; duplicate: boolean } {
  const all = candidates(openedShapes(spTree), notes);
  const title = all.find((shape) => shape.title);
  const claimed = new Map<string, TextShape>();
  let duplicate = false;
  for (const shape of title ? [title, ...all.filter((s) => s !== title)] : all) {
    if (claimed.has(shape.id)) duplicate = true;
    else claimed.set(shape.id, shape);
  }
  const kept = new Set(claimed.values());
  return { shapes: all.filter((shape) => kept.has(shape)), duplicate };
}

export function isTableFrame(element: Element): boolean {
  if (!isElement(element, "p:graphicFrame") || shapeId(element) === undefined) return false;
  const data = firstDescendant(element, "a:graphicData");
  return attr(data, "uri") === TABLE_URI && childNamed(data, "a:tbl") !== undefined;
}

export const truthy = (value: string | undefined) => value === "1" || value === "true";

/** The real cells of a table by "row,col": every a:tc counts a column, merged-away ones are not cells. */
export function tableCells(tbl: Element): Map<string, Element> {
  const cells = new Map<string, Element>();
  elementChildren(tbl)
    .filter((e) => isElement(e, "a:tr"))
    .forEach((tr, row) => {
      elementChildren(tr)
        .filter((e) => isElement(e, "a:tc"))
        .forEach((tc, col) => {
          if (!truthy(attr(tc, "hMerge")) && !truthy(attr(tc, "vMerge"))) cells.set(`${row},${col}`, tc);
        });
    });
  return cells;
}

// The fingerprint of a paragraph: its inline content as a list of flagged text
// items, breaks and fields, hashed as JSON.

type Item = { t: string; b?: 1; i?: 1; s?: 1; c?: 1; l?: string } | { br: 1 } | { fld: string };
type Mark = NonNullable<JSONContent["marks"]>[number];

function collect(nodes: readonly JSONContent[], inherited: readonly Mark[], items: Item[]): void {
  for (const node of nodes) {
    const marks = [...inherited, ...(node.marks ?? [])];
    if (node.type === "text") {
      if (!node.text) continue;
      const item: Item = { t: node.text };
      if (marks.some((m) => m.type === "bold")) item.b = 1;
      if (marks.some((m) => m.type === "italic")) item.i = 1;
      if (marks.some((m) => m.type === "strike")) item.s = 1;
      if (marks.some((m) => m.type === "code")) item.c = 1;
      const href = marks.find((m) => m.type === "link")?.attrs?.href;
      if (typeof href === "string") item.l = href;
      const last = items.at(-1);
      if (last && "t" in last && last.b === item.b && last.i === item.i && last.s === item.s && last.c === item.c && last.l === item.l) last.t += item.t;
      else items.push(item);
    } else if (node.type === "hardBreak") items.push({ br: 1 });
    else if (node.type === "pptxChipInline") items.push({ fld: String(node.attrs?.xml ?? "") });
    else collect(node.content ?? [], marks, items);
  }
}

export function paragraphFingerprint(paragraph: JSONContent): string {
  const items: Item[] = [];
  collect(paragraph.content ?? [], [], items);
  return textContentHash(JSON.stringify(items));
}
