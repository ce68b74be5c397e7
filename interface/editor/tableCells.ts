import { TableCell, TableHeader } from "@tiptap/extension-table";

// A cell's width read from HTML: its own "colwidth", else the width of the
// table's <col> at its place. The table extension looks for the <col>s of the
// whole table at every cell, which for an HTML table of many rows is most of
// reading it; a table without any <col> has none to look for, which the
// engine's count of them (kept until the table changes) tells at once.

/** The width the table extension reads for a cell, looking for <col>s only in a table that has any. */
export function cellWidth(element: HTMLElement): number[] | null {
  const colwidth = element.getAttribute("colwidth");
  if (colwidth) return colwidth.split(",").map((width) => parseInt(width, 10));
  const row = element.parentElement;
  const table = element.closest("table");
  if (!row || !table || table.getElementsByTagName("col").length === 0) return null;
  const width = table.querySelectorAll("colgroup > col")[Array.from(row.children).indexOf(element)]?.getAttribute("width");
  return width ? [parseInt(width, 10)] : null;
}

// The table extension reads a cell of no element and only collapsible white
// space as an empty one, by its first rule, which builds the cell's whole text
// and a copy of it without that white space for every cell it reads. The texts
// of such a cell are its children, each read where it stands.
const COLLAPSIBLE_ONLY = /^[ \t\r\n\f]*$/;

/** Whether the cell element has no element and only collapsible white space, as the table extension tells its empty cells. */
export function isBlankCell(element: HTMLElement): boolean {
  if (element.firstElementChild !== null) return false;
  for (let child = element.firstChild; child !== null; child = child.nextSibling) {
    if (child.nodeType === 3 && !COLLAPSIBLE_ONLY.test((child as Text).data)) return false;
  }
  return true;
}

interface CellRule {
  tag: string;
  getAttrs?: (node: HTMLElement) => Record<string, unknown> | false | null;
  getContent?: unknown;
}

// The extension's rule for an empty cell (the one that fills its content) asks `isBlankCell`.
const withBlankCells = (rules: readonly CellRule[]) => rules.map((rule) => (rule.getAttrs && rule.getContent ? { ...rule, getAttrs: (node: HTMLElement) => (isBlankCell(node) ? {} : false) } : rule));

const withCellWidth = (attributes: Record<string, Record<string, unknown>>) => ({ ...attributes, colwidth: { ...attributes.colwidth, parseHTML: cellWidth } });

export const MeasuredTableCell = TableCell.extend({
  addAttributes() {
    return withCellWidth(this.parent?.() ?? {});
  },
  parseHTML() {
    return withBlankCells(this.parent?.() ?? []) as ReturnType<NonNullable<typeof this.parent>>;
  },
});

export const MeasuredTableHeader = TableHeader.extend({
  addAttributes() {
    return withCellWidth(this.parent?.() ?? {});
  },
  parseHTML() {
    return withBlankCells(this.parent?.() ?? []) as ReturnType<NonNullable<typeof this.parent>>;
  },
});
