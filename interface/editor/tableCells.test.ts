import { TableCell } from "@tiptap/extension-table";
import { describe, expect, it } from "vitest";
import { cellWidth } from "./tableCells";

// The table extension's own reading of a cell's width, which `cellWidth` gives without its search of tables that have no <col>.
const extensionWidth = (TableCell.config.addAttributes as () => { colwidth: { parseHTML: (element: HTMLElement) => unknown } })().colwidth.parseHTML;

describe("a cell's width read from HTML", () => {
  // [label, table, widths of its cells in document order]
  it.each<[string, string, (number[] | null)[]]>([
    ["a table without <col>", "<table><tr><td>a</td><th>b</th></tr></table>", [null, null]],
    ["the cells' own widths", '<table><tr><td colwidth="10,20">a</td><td>b</td></tr></table>', [[10, 20], null]],
    ["the widths of the <col>s at the cells' places", '<table><colgroup><col width="40"><col><col width="7"></colgroup><tr><td>a</td><td>b</td><td>c</td></tr></table>', [[40], null, [7]]],
    ["an own width before the <col>'s", '<table><colgroup><col width="40"></colgroup><tr><td colwidth="5">a</td></tr></table>', [[5]]],
    // The extension finds the <col>s of a table inside a cell too, for the cells around it.
    ["<col>s of a table inside a cell", '<table><tr><td><table><colgroup><col width="3"></colgroup><tr><td>x</td></tr></table></td><td>b</td></tr></table>', [[3], [3], null]],
  ])("%s", (_label, html, widths) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    const cells = Array.from(holder.querySelectorAll<HTMLElement>("td, th"));
    expect(cells.map(cellWidth)).toEqual(widths);
    expect(cells.map(cellWidth)).toEqual(cells.map(extensionWidth));
  });
});
