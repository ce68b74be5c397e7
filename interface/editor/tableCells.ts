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

const withCellWidth = (attributes: Record<string, Record<string, unknown>>) => ({ ...attributes, colwidth: { ...attributes.colwidth, parseHTML: cellWidth } });

export const MeasuredTableCell = TableCell.extend({
  addAttributes() {
    return withCellWidth(this.parent?.() ?? {});
  },
});

export const MeasuredTableHeader = TableHeader.extend({
  addAttributes() {
    return withCellWidth(this.parent?.() ?? {});
  },
});
