import type { JSONContent } from "@tiptap/core";
import { Node as PmNode } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { importMarkdown } from "../formats/markdownImport";
import { documentSchema } from "./extensions";
import { JsonReader } from "./schemaReading";

const schema = documentSchema();
const paragraph = (...content: unknown[]) => ({ type: "doc", content: [{ type: "paragraph", content }] }) as JSONContent;
const text = (value: unknown, marks?: unknown) => (marks === undefined ? { type: "text", text: value } : { type: "text", text: value, marks });
const thrown = (read: () => unknown) => {
  try {
    read();
  } catch (error) {
    return String(error);
  }
  return "no error";
};

describe("reading a document's JSON", () => {
  it("makes the nodes the schema's model makes, marks in the schema's order", () => {
    const json = paragraph(
      text("a", [{ type: "italic" }, { type: "bold" }]),
      text("b", [{ type: "inlineHtml" }]),
      text("c"),
      text("d", [{ type: "inlineHtml" }]),
      text("e", [{ type: "link", attrs: { href: "https://example.com" } }, { type: "bold" }]),
      text("f", [{ type: "bold" }, { type: "italic" }]),
      text("g", null),
      text("h", []),
    );
    const node = new JsonReader(schema).node(json);
    expect(node.eq(PmNode.fromJSON(schema, json))).toBe(true);
    expect(node.toJSON()).toEqual(PmNode.fromJSON(schema, json).toJSON());
  });

  it.each<[string, unknown]>([
    ["no node", null],
    ["marks that are no list", paragraph(text("a", { type: "bold" }))],
    ["a mark the schema lacks", paragraph(text("a", [{ type: "shout" }]))],
    ["a missing mark", paragraph(text("a", [null]))],
    ["a text that is no string", paragraph(text(5, [{ type: "bold" }]))],
    ["an empty text", paragraph(text("", [{ type: "bold" }]))],
    ["an empty text after one with its marks", paragraph(text("a", [{ type: "bold" }]), text("", [{ type: "bold" }]))],
    ["a node type the schema lacks", { type: "doc", content: [{ type: "shout" }] }],
    ["content that is no list", { type: "doc", content: { type: "paragraph" } }],
  ])("fails as the schema's model fails on %s", (_name, json) => {
    const expected = thrown(() => PmNode.fromJSON(schema, json as JSONContent));
    expect(expected).not.toBe("no error");
    expect(thrown(() => new JsonReader(schema).node(json as JSONContent))).toBe(expected);
  });

  it("does not take a mark named like a list of marks for that list", () => {
    const json = paragraph(text("a", [{ type: "bold" }, { type: "italic" }]), text("b", [{ type: "bold italic" }]));
    expect(thrown(() => new JsonReader(schema).node(json))).toBe(thrown(() => PmNode.fromJSON(schema, json)));
  });
});

describe("the Markdown import's tree", () => {
  it("is the JSON the schema writes for it", () => {
    const { doc } = importMarkdown(
      "A *b* <kbd>C</kbd> [d](https://e.org \"t\") **f <sup>2</sup>** `g` https://h.org\n\n- i <br> j\n- `k` **l**\n\n| m | n |\n|---|---|\n| <i>o</i> | p |\n",
    );
    expect(doc).toEqual(PmNode.fromJSON(schema, doc).toJSON());
  });
});
