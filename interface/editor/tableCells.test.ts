import { TableCell, TableHeader } from "@tiptap/extension-table";
import { describe, expect, it } from "vitest";
import { cellWidth, isBlankCell, MeasuredTableCell, MeasuredTableHeader } from "./tableCells";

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

describe("a cell read from HTML as empty", () => {
  type Rule = { tag: string; getAttrs?: (node: HTMLElement) => unknown; getContent?: unknown };
  const rules = (extension: { config: { parseHTML?: unknown } }, parent?: { config: { parseHTML?: unknown } }): Rule[] =>
    (extension.config.parseHTML as (this: unknown) => Rule[]).call({ name: "cell", parent: parent && (() => rules(parent)) });
  // [label, cell's inner HTML, whether it is empty]
  const cells: [string, string, boolean][] = [
    ["nothing", "", true],
    ["collapsible white space of each kind", " \t\r\n\f", true],
    ["white space that does not collapse", "\u00a0", false],
    ["a comment beside white space", " <!-- x --> ", true],
    ["texts parted by a comment", "\n<!---->a", false],
    ["an element of nothing", "<br>", false],
    ["a letter", "a", false],
    ["a letter after white space", "\n  x", false],
  ];
  it.each(cells)("%s", (_label, inner, empty) => {
    const holder = document.createElement("div");
    holder.innerHTML = `<table><tr><td>${inner}</td><th>${inner}</th></tr></table>`;
    const [td, th] = Array.from(holder.querySelectorAll<HTMLElement>("td, th"));
    expect(isBlankCell(td!)).toBe(empty);
    // Each extension's own rules and those the cells read by ask the same of each cell, rule by rule.
    for (const [own, library, cell] of [[MeasuredTableCell, TableCell, td!], [MeasuredTableHeader, TableHeader, th!]] as const) {
      const ours = rules(own, library);
      const theirs = rules(library);
      expect(ours.map((rule) => rule.tag)).toEqual(theirs.map((rule) => rule.tag));
      expect(ours.map((rule) => rule.getAttrs?.(cell))).toEqual(theirs.map((rule) => rule.getAttrs?.(cell)));
    }
  });
});
