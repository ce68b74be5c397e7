import { elementFromString } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { htmlBody } from "./htmlBody";

// The tree as markup, with each text's value shown whole, so that a text dropped or kept shows.
function shape(node: Node): string {
  if (node.nodeType === 3) return JSON.stringify((node as Text).data);
  if (node.nodeType === 8) return `<!--${(node as Comment).data}-->`;
  const element = node as Element;
  const attributes = Array.from(element.attributes ?? [], (attribute) => ` ${attribute.name}=${JSON.stringify(attribute.value)}`).join("");
  return `<${element.localName}${attributes}>${Array.from(node.childNodes, shape).join("")}</${element.localName}>`;
}

describe("an HTML token's body", () => {
  it.each<[string, string]>([
    ["a table indented by two and four spaces", "<table>\n  <tr>\n    <td>a</td>\n    <td>\n</td>\n  </tr>\n</table>"],
    ["line breaks with two white-space characters of each kind", "<p>\n\t\t</p><p>\n \u00a0</p><p>\n\u3000\ufeff</p><p>\n\u2028 </p><p>\n\r\n</p>"],
    ["texts of one or three units that are no line break", "<p> </p><p>a</p><p>\nab</p><p>  \n</p><p>\n \n</p><p>\n\n</p>"],
    ["texts of two and four units", "<p>\n </p><p>\n   </p><i>\n</i><b>\n  </b>"],
    ["line breaks deep in the tree and beside text", "<div><ul>\n<li>\n<em>x</em>\n</li>\n</ul>y\n</div>\n"],
    ["a preformatted block and a comment", "<pre>\n</pre><pre>\n  code</pre><!--\n-->\n<!---->"],
    ["a template's content", "<template>\n<p>\n</p></template>\n"],
    ["a text of a reference", "<p>&#10;</p><p>&#10;&#32;&#32;</p>"],
    ["text outside any element, and markup the body closes", "\n<p>a</p>\n</body>\n<p>\n</p>"],
  ])("%s", (_label, html) => {
    const body = htmlBody(html);
    expect(shape(body)).toBe(shape(elementFromString(html)));
    // A document of its own, not the page's, whose elements would load.
    expect(body.ownerDocument).not.toBe(document);
  });
});
