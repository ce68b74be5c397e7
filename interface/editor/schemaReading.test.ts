import type { JSONContent } from "@tiptap/core";
import { Fragment, type NodeType, Node as PmNode, Schema } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { importMarkdown } from "../formats/markdownImport";
import { documentSchema } from "./extensions";
import { type Attributes, checkedAttributes, ContentSteps, JsonReader, SchemaFit, validateAttributes } from "./schemaReading";
import { thrown } from "./testDocs";

const schema = documentSchema();
const paragraph = (...content: unknown[]) => ({ type: "doc", content: [{ type: "paragraph", content }] }) as JSONContent;
const text = (value: unknown, marks?: unknown) => (marks === undefined ? { type: "text", text: value } : { type: "text", text: value, marks });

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

describe("a document's JSON fitted to the schema without its nodes", () => {
  const checked = (json: unknown) => thrown(() => PmNode.fromJSON(schema, json as JSONContent).check()) === "no error";
  const block = (...content: unknown[]) => ({ type: "doc", content }) as JSONContent;
  const item = (...content: unknown[]) => ({ type: "listItem", content });
  const link = (href: string) => ({ type: "link", attrs: { href } });
  const tagMarks = Object.freeze([{ type: "inlineHtml" }]);
  const refused = [{ type: "code" }, { type: "inlineHtml" }];
  // [case, JSON, whether the model reads and checks it]
  const cases: [string, unknown, boolean][] = [
    ["text, tags and marks the schema takes", paragraph(text("a ", null), text("<b>", [{ type: "inlineHtml" }]), text("b", [{ type: "italic" }, { type: "bold" }]), text("c", [])), true],
    ["texts with the same marks side by side", paragraph(text("a", [{ type: "bold" }]), text("b", [{ type: "bold" }]), text("c")), true],
    ["a link on a picture and on text", paragraph({ type: "image", attrs: { src: "x.png" }, marks: [link("https://e.org")] }, text("t", [link("https://f.org"), { type: "bold" }])), true],
    ["a heading with its attributes defaulted", block({ type: "heading", content: [text("h")] }), true],
    ["lists of items", block({ type: "bulletList", content: [item({ type: "paragraph", content: [text("i")] }, { type: "orderedList", attrs: { start: 3 }, content: [item({ type: "paragraph" })] })] }), true],
    ["a document without blocks", block(), false],
    ["no node", null, false],
    ["an empty text", paragraph(text("a"), text("")), false],
    ["a text that is no string", paragraph(text(5)), false],
    ["a mark the schema lacks", paragraph(text("a", [{ type: "shout" }])), false],
    ["marks that are no list", paragraph(text("a", { type: "bold" })), false],
    // one mark alone, which is looked up by its type
    ["a mark that is no object", paragraph(text("a", [null])), false],
    ["a mark without a type", paragraph(text("a", [{}])), false],
    ["a mark whose type is no name", paragraph(text("a", [{ type: 5 }])), false],
    ["a mark with empty attributes", paragraph(text("a", [{ type: "bold", attrs: {} }]), text("b", [{ type: "bold" }])), true],
    ["a mark with attributes it lacks", paragraph(text("a", [{ type: "bold", attrs: { level: 2 } }])), true],
    ["a mark after a mark of another type", paragraph(text("a", [{ type: "bold" }]), text("b", [{ type: "italic" }]), text("c", [{ type: "bold" }])), true],
    ["a mark twice", paragraph(text("a", [{ type: "bold" }, { type: "bold" }])), false],
    ["a link twice, to two places", paragraph(text("a", [link("https://e.org"), link("https://f.org")])), false],
    ["marks that exclude each other", paragraph(text("a", [{ type: "code" }, { type: "inlineHtml" }])), false],
    ["a mark in code", block({ type: "codeBlock", content: [text("x", [{ type: "bold" }])] }), false],
    ["a mark on a block", block({ type: "paragraph", marks: [{ type: "bold" }], content: [text("a")] }), false],
    ["a block in a paragraph", paragraph({ type: "paragraph" }), false],
    ["text straight in the document", block(text("a")), false],
    ["an item outside a list", block(item({ type: "paragraph" })), false],
    ["an item opened by a list", block({ type: "bulletList", content: [item({ type: "bulletList", content: [item({ type: "paragraph" })] })] }), false],
    ["a list without items", block({ type: "bulletList", content: [] }), false],
    ["a node type the schema lacks", block({ type: "shout" }), false],
    ["content that is no list", { type: "doc", content: { type: "paragraph" } }, false],
    // one list of marks shared by many texts, as the tags of an import share theirs
    ["a shared list, then another of its length", paragraph(text("<b>", tagMarks), text("a"), text("</b>", tagMarks), text("c", [{ type: "shout" }])), false],
    ["a shared list the schema refuses, met twice", paragraph(text("a", refused), text("b"), text("c", refused)), false],
    ["a shared list between texts with their own", paragraph(text("<b>", tagMarks), text("a", [{ type: "bold" }]), text("</b>", tagMarks)), true],
  ];
  it.each(cases)("%s", (_name, json, reads) => {
    expect(checked(json)).toBe(reads);
    expect(new SchemaFit(schema).fits(json as JSONContent)).toBe(reads);
  });

  // The paragraphs' content left to the caller, who fits each afterwards: the same answer in all.
  it.each(cases)("%s, paragraphs' content fitted later", (_name, json, reads) => {
    const passed: JSONContent[] = [];
    const fit = new SchemaFit(schema, (_parent, child) => child.type === "paragraph" && passed.push(child) > 0);
    const fits = fit.fits(json as JSONContent);
    expect(fit.unfitted).toBe(passed.length);
    // A paragraph's content may pass over more paragraphs, fitted in turn.
    const contents: boolean[] = [];
    for (let i = 0; i < passed.length; i++) contents.push(fit.fitsContent(passed[i]!));
    expect(fits && contents.every(Boolean)).toBe(reads);
    expect(fit.unfitted).toBe(0);
  });

  // Texts one after another where the expression takes any number of them, then what must still be refused.
  const lines = new Schema({
    nodes: {
      doc: { content: "block+" },
      free: { content: "text*", group: "block" },
      plain: { content: "text*", marks: "em", group: "block" },
      pair: { content: "text? text?", group: "block" },
      around: { content: "text* pic text?", group: "block" },
      pic: { inline: true },
      text: { group: "inline" },
    },
    marks: {
      em: {},
      note: { attrs: { n: { default: 1, validate: "number" } } },
      // A text attribute some of whose values are refused, as a link's target may be.
      ref: {
        attrs: {
          to: {
            default: "d",
            validate: (value: unknown) => {
              if (typeof value !== "string" || value.startsWith("!")) throw new RangeError("refused target");
            },
          },
        },
      },
    },
  });
  const em = [{ type: "em" }];
  const ref = (to: string) => [{ type: "ref", attrs: { to } }];
  // A mark whose attributes its prototype holds, which its JSON leaves out.
  const inherited = (to: string) => [Object.assign(Object.create({ attrs: { to } }) as object, { type: "ref" })];
  const within = (type: string, ...content: unknown[]) => ({ type: "doc", content: [{ type, content }] });
  // [case, JSON, whether the model reads and checks it]
  it.each<[string, unknown, boolean]>([
    ["texts and marked texts in a row", within("free", text("a"), text("b", em), text("c"), text("d", [{ type: "note" }]), text("e", em)), true],
    ["a mark the block refuses after texts it takes", within("plain", text("a"), text("b", em), text("c"), text("d", [{ type: "note" }])), false],
    ["an empty text after texts", within("free", text("a"), text("b", em), text("")), false],
    ["a text that is no string after texts", within("free", text("a"), text("b"), text(5)), false],
    ["a block after texts", within("free", text("a"), text("b"), { type: "free" }), false],
    ["a mark read again with attributes it refuses", within("free", text("a", [{ type: "note" }]), text("b"), text("c", [{ type: "note", attrs: { n: "x" } }])), false],
    ["a mark read again with attributes it takes", within("free", text("a", [{ type: "note" }]), text("b"), text("c", [{ type: "note", attrs: { n: 2 } }])), true],
    ["two marks after the first of them alone", within("free", text("a", em), text("b"), text("c", [{ type: "em" }, { type: "note", attrs: { n: "x" } }])), false],
    ["a mark of another type after one read again", within("free", text("a", em), text("b"), text("c", em), text("d", [{ type: "shout" }])), false],
    ["a mark of text attributes, then the same mark with a refused value", within("free", text("a", ref("x")), text("b"), text("c", ref("!x"))), false],
    ["a mark of text attributes twice, then another value", within("free", text("a", ref("x")), text("b", ref("x")), text("c", ref("y"))), true],
    ["marks whose prototypes hold the attributes, one refused", within("free", text("a", inherited("y")), text("b"), text("c", inherited("!x"))), false],
    ["three texts where two are taken", within("pair", text("a", em), text("b"), text("c", em)), false],
    ["three texts joining into two", within("pair", text("a"), text("b"), text("c", em)), true],
    ["texts, a picture and texts joining into one", within("around", text("a"), text("b", em), { type: "pic" }, text("c"), text("d")), true],
    ["texts, a picture and two texts", within("around", text("a"), text("b", em), { type: "pic" }, text("c"), text("d", em)), false],
  ])("%s", (_name, json, reads) => {
    expect(thrown(() => PmNode.fromJSON(lines, json as JSONContent).check()) === "no error").toBe(reads);
    expect(new SchemaFit(lines).fits(json as JSONContent)).toBe(reads);
  });

  it("fits the Markdown import's trees", () => {
    const { doc } = importMarkdown("# T\n\nA *b* <kbd>C</kbd> [d](https://e.org) `g`\n\n- i\n  1. j\n\n> q\n\n| m | n |\n|---|---|\n| o | p |\n\n```js\nx\n```\n");
    expect(new SchemaFit(schema).fits(doc)).toBe(true);
  });
});

describe("a node's children stepped through its content expression", () => {
  // Expressions in which a child's step depends on where it stands, not on its type alone.
  const tiny = new Schema({
    nodes: {
      doc: { content: "pair" },
      pair: { content: "word{2}" },
      lead: { content: "head word* head?" },
      word: {},
      head: {},
      text: {},
    },
  });
  it.each<[string, string, string[]]>([
    ["two of a kind", "pair", ["word", "word"]],
    ["one short", "pair", ["word"]],
    ["one too many", "pair", ["word", "word", "word"]],
    ["a type the expression lacks", "pair", ["head"]],
    ["a head, words and a head", "lead", ["head", "word", "word", "head"]],
    ["a head after the closing head", "lead", ["head", "word", "head", "head"]],
    ["heads alone", "lead", ["head", "head"]],
    ["no head first", "lead", ["word", "head"]],
  ])("takes them as the model does: %s", (_name, parent, children) => {
    const type = tiny.nodes[parent]!;
    const steps = new ContentSteps(type);
    const taken = children.every((name) => steps.take(tiny.nodes[name]!)) && steps.validEnd;
    expect(taken).toBe(type.validContent(Fragment.fromArray(children.map((name) => tiny.nodes[name]!.create()))));
  });

  // Where the last step is said to repeat, more children of its type change nothing of what the model takes.
  it.each<[string, string, string[], boolean]>([
    ["the first of two", "pair", ["word"], false],
    ["the second of two", "pair", ["word", "word"], false],
    ["a head before words", "lead", ["head"], false],
    ["words after a head", "lead", ["head", "word"], true],
    ["more words", "lead", ["head", "word", "word"], true],
    ["the closing head", "lead", ["head", "word", "head"], false],
  ])("tells whether the last step repeats: %s", (_name, parent, children, repeats) => {
    const type = tiny.nodes[parent]!;
    const steps = new ContentSteps(type);
    for (const name of children) expect(steps.take(tiny.nodes[name]!)).toBe(true);
    expect(steps.repeats).toBe(repeats);
    const valid = (names: string[]) => type.validContent(Fragment.fromArray(names.map((name) => tiny.nodes[name]!.create())));
    if (repeats) for (let more = 1; more <= 3; more++) expect(valid([...children, ...Array<string>(more).fill(children.at(-1)!)])).toBe(valid(children));
  });
});

describe("a node's attributes computed and checked in one walk", () => {
  // Types with a required attribute, checked ones, and a default its own check refuses.
  const checked = new Schema({
    nodes: {
      doc: { content: "block+" },
      text: { group: "inline" },
      plain: { group: "block", content: "inline*" },
      sized: { group: "block", content: "inline*", attrs: { size: { default: 1, validate: "number" }, label: { default: null, validate: "string|null" }, note: { default: "" } } },
      named: { group: "block", content: "inline*", attrs: { name: { validate: "string" }, size: { default: 2, validate: "number" } } },
      odd: { group: "block", content: "inline*", attrs: { size: { default: "big", validate: "number" }, other: { default: 0 } } },
    },
  });
  const model = (type: NodeType, given: unknown) => {
    const attrs = (type as unknown as { computeAttrs(attrs: unknown): Record<string, unknown> }).computeAttrs(given);
    validateAttributes((type as unknown as { attrs: Attributes }).attrs, attrs);
    return attrs;
  };
  const outcome = (read: () => Record<string, unknown> | undefined) => {
    try {
      const attrs = read();
      return attrs === undefined ? "passed" : { keys: Object.keys(attrs), attrs: { ...attrs }, prototype: Object.getPrototypeOf(attrs) };
    } catch {
      return "threw";
    }
  };
  const givens: unknown[] = [undefined, null, 0, "", {}, { size: 3 }, { size: "3" }, { size: undefined, label: "x" }, { label: 5 }, { name: "n" }, { name: 1 }, { name: null, extra: 1 }, { other: 1, size: 4 }, "text", 7];
  const types = [...Object.values(checked.nodes), ...Object.values(documentSchema().nodes)].filter((type) => !type.isText);
  it.each(types.map((type) => [`${type.name} of ${type.schema === checked ? "the checked schema" : "the document's"}`, type] as const))("%s", (_label, type) => {
    for (const given of givens) {
      expect(outcome(() => checkedAttributes(type, given)), JSON.stringify(given) ?? "undefined").toEqual(outcome(() => model(type, given)));
      expect(outcome(() => checkedAttributes(type, given, false)) === "threw").toBe(outcome(() => model(type, given)) === "threw");
    }
    // The type's own defaults, shared as the model shares them.
    if (outcome(() => model(type, null)) !== "threw") expect(checkedAttributes(type, null)).toBe(model(type, null));
  });
});
