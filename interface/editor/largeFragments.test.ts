import type { JSONContent } from "@tiptap/core";
import { Fragment, fragmentChildWindow, Schema, type ContentMatch, type NodeType, type Node as PmNode } from "@tiptap/pm/model";
import { afterEach, describe, expect, it } from "vitest";
import { bulletList, destroyTestEditors, doc, heading, makeEditor, paragraph, text } from "./testDocs";

// A long document's top level answers position lookups, content matches and
// cuts from tables kept per fragment (and carried from one document to the
// next after an edit). Every answer must be the one a walk over the children
// gives, before and after edits of every kind.

const blocks = (count: number): JSONContent[] =>
  Array.from({ length: count }, (_, i) => {
    switch (i % 6) {
      case 0: return paragraph(text(`para ${i}`));
      case 1: return heading(1 + (i % 3), text(`head ${i}`));
      case 2: return bulletList([paragraph(text(`item ${i}`))], [paragraph(text("next"))]);
      case 3: return { type: "blockquote", content: [paragraph(text(`quote ${i}`))] };
      case 4: return { type: "codeBlock", content: [text(`code ${i}`)] };
      default: return i % 12 === 5 ? { type: "horizontalRule" } : paragraph();
    }
  });

type Visit = (node: PmNode, pos: number, parent: PmNode | null, index: number) => boolean | void;

function walkBetween(frag: Fragment, from: number, to: number, f: Visit, nodeStart = 0, parent: PmNode | null = null): void {
  for (let i = 0, pos = 0; pos < to; i++) {
    const child = frag.content[i]!;
    const end = pos + child.nodeSize;
    if (end > from && f(child, nodeStart + pos, parent, i) !== false && child.content.size) {
      const start = pos + 1;
      walkBetween(child.content, Math.max(0, from - start), Math.min(child.content.size, to - start), f, nodeStart + start, child);
    }
    pos = end;
  }
}

function walkIndex(frag: Fragment, pos: number): [number, number] {
  for (let i = 0, start = 0; i < frag.childCount; i++) {
    const end = start + frag.content[i]!.nodeSize;
    if (end >= pos) return end === pos ? [i + 1, end] : [i, start];
    start = end;
  }
  return [frag.childCount, pos];
}

function walkMatch(match: ContentMatch | null, frag: Fragment, start: number, end: number): ContentMatch | null {
  for (let i = start; match && i < end; i++) match = match.matchType(frag.content[i]!.type);
  return match;
}

function walkCut(frag: Fragment, from: number, to: number): PmNode[] {
  const result: PmNode[] = [];
  for (let i = 0, pos = 0; pos < to && to > from; i++) {
    let child = frag.content[i]!;
    const end = pos + child.nodeSize;
    if (end > from) {
      if (pos < from || end > to)
        child = child.isText ? child.cut(Math.max(0, from - pos), Math.min(child.text!.length, to - pos)) : child.cut(Math.max(0, from - pos - 1), Math.min(child.content.size, to - pos - 1));
      result.push(child);
    }
    pos = end;
  }
  return result;
}

const findIndex = (frag: Fragment, pos: number): [number, number] => {
  const found = (frag as unknown as { findIndex(pos: number): { index: number; offset: number } }).findIndex(pos);
  return [found.index, found.offset];
};

function checkAgainstWalks(root: PmNode): void {
  const size = root.content.size;
  const cuts = [0, 1, 2, 37, 38, 39, Math.floor(size / 3), Math.floor(size / 2), size - 3, size - 1, size];
  const visits = (run: (f: Visit) => void) => {
    const seen: string[] = [];
    run((node, pos, parent, index) => {
      seen.push(`${node.type.name}@${pos}/${parent?.type.name}#${index}`);
      return !node.isTextblock || pos % 2 === 0;
    });
    return seen;
  };
  for (const from of cuts)
    for (const to of cuts.filter((to) => to >= from)) {
      expect(visits((f) => root.nodesBetween(from, to, f))).toEqual(visits((f) => walkBetween(root.content, from, to, f, 0, root)));
      expect(root.content.cut(from, to).eq(Fragment.fromArray(walkCut(root.content, from, to)))).toBe(true);
    }
  for (let pos = 0; pos <= size; pos += 13) expect(findIndex(root.content, pos)).toEqual(walkIndex(root.content, pos));
  const start = root.type.contentMatch;
  for (let index = 0; index <= root.childCount; index += 3) {
    expect(root.contentMatchAt(index)).toBe(walkMatch(start, root.content, 0, index));
    for (const end of [index + 1, root.childCount]) if (end <= root.childCount) expect(start.matchFragment(root.content, index, end)).toBe(walkMatch(start, root.content, index, end));
  }
  for (const type of Object.values(root.type.schema.nodes))
    for (let index = 0; index < root.childCount; index += 11) {
      const expected = (from: number, to: number) => {
        const after = walkMatch(walkMatch(start, root.content, 0, from)?.matchType(type) ?? null, root.content, to, root.childCount);
        return after ? after.validEnd : false;
      };
      expect(root.canReplaceWith(index, index + 1, type)).toBe(expected(index, index + 1));
      expect(root.canReplaceWith(index, index, type)).toBe(expected(index, index));
    }
  expect(root.eq(root.copy(Fragment.fromArray(root.content.content.slice())))).toBe(true);
}

/** The children read from fragments of `like`'s kinds (plain, and made by replacing children) while `work` runs. */
function childReads(like: Fragment, work: () => void): number {
  let reads = 0;
  const protos = new Set<object>([Fragment.prototype, Object.getPrototypeOf(like)]);
  const originals = [...protos].map((proto) => [proto, Object.getOwnPropertyDescriptor(proto, "child")!] as const);
  for (const [proto, own] of originals) Object.defineProperty(proto, "child", { ...own, value(this: Fragment, index: number) { reads++; return own.value.call(this, index); } });
  try {
    work();
  } finally {
    for (const [proto, own] of originals) Object.defineProperty(proto, "child", own);
  }
  return reads;
}

afterEach(destroyTestEditors);

describe("a long document's top level", () => {
  it("answers as the walks do, before and after edits of every kind", () => {
    const editor = makeEditor(doc(...blocks(200)));
    const middle = () => {
      let pos = 0;
      for (let i = 0; i < 100; i++) pos += editor.state.doc.child(i).nodeSize;
      return pos;
    };
    const edits: [string, () => void][] = [
      ["typing in a block", () => editor.view.dispatch(editor.state.tr.insertText("typed", middle() + 3))],
      ["a block split", () => editor.view.dispatch(editor.state.tr.split(middle() + 2))],
      ["a block inserted", () => editor.view.dispatch(editor.state.tr.insert(middle(), editor.schema.nodes.paragraph!.create(null, editor.schema.text("new"))))],
      ["a range over blocks deleted", () => editor.view.dispatch(editor.state.tr.delete(middle() - 40, middle() + 60))],
      ["the first block replaced", () => editor.view.dispatch(editor.state.tr.replaceWith(0, editor.state.doc.child(0).nodeSize, editor.schema.nodes.horizontalRule!.create()))],
      ["typing at the end", () => editor.view.dispatch(editor.state.tr.insertText("end", editor.state.doc.content.size - 3))],
      // More edits in a row than the tables carry as shifts before making a new one.
      ["forty keystrokes across the document", () => {
        for (let i = 0; i < 40; i++) editor.view.dispatch(editor.state.tr.insertText("k", Math.max(3, middle() + (i % 2 ? 3 : -40 * i))));
      }],
    ];
    checkAgainstWalks(editor.state.doc);
    for (const [name, edit] of edits) {
      const before = editor.state.doc;
      edit();
      expect(editor.state.doc.eq(before), name).toBe(false);
      checkAgainstWalks(editor.state.doc);
    }
  });

  it("still has a table repaired where an edit leaves it broken, before the end and at it", () => {
    const editor = makeEditor(doc(...blocks(120)));
    const { schema } = editor;
    const cell = (value: string) => schema.nodes.tableCell!.create(null, schema.nodes.paragraph!.create(null, schema.text(value)));
    // The second row lacks a cell.
    const broken = () => schema.nodes.table!.create(null, [schema.nodes.tableRow!.create(null, [cell("a"), cell("b")]), schema.nodes.tableRow!.create(null, [cell("c")])]);
    const rowLengths = () => {
      const tables: number[][] = [];
      editor.state.doc.forEach((node) => {
        if (node.type.name === "table") tables.push(node.content.content.map((row) => row.childCount));
      });
      return tables;
    };
    let pos = 0;
    for (let i = 0; i < 60; i++) pos += editor.state.doc.child(i).nodeSize;
    editor.view.dispatch(editor.state.tr.insert(pos, broken()));
    expect(rowLengths()).toEqual([[2, 2]]);
    editor.view.dispatch(editor.state.tr.insert(editor.state.doc.content.size, broken()));
    expect(rowLengths()).toEqual([[2, 2], [2, 2]]);
  });

  it("matches content carried from one fragment to the next as a walk does, where the order of children matters", () => {
    const schema = new Schema({
      nodes: {
        doc: { content: "title (paragraph | rule)+ end?" },
        title: { content: "text*" },
        paragraph: { content: "text*" },
        rule: {},
        end: {},
        text: {},
      },
    });
    const { title, paragraph, rule, end } = schema.nodes as Record<string, NodeType>;
    let frag = Fragment.fromArray([title!.create(), ...Array.from({ length: 150 }, (_, i) => (i % 7 ? paragraph!.create() : rule!.create())), end!.create()]);
    const start = schema.nodes.doc!.contentMatch;
    // Each step makes the next fragment from the last, as an edit does: valid, then not, then valid again.
    const steps: [number, PmNode][] = [[80, rule!.create()], [40, title!.create()], [40, paragraph!.create()], [0, paragraph!.create()], [0, title!.create()], [151, paragraph!.create()], [151, end!.create()]];
    for (const [index, node] of steps) {
      frag = frag.replaceChild(index, node);
      for (const at of [0, 1, 39, 40, 41, 79, 80, 81, 150, 151, 152]) {
        expect(start.matchFragment(frag, 0, at)).toBe(walkMatch(start, frag, 0, at));
        expect(start.matchFragment(frag, 0, at)).toBe(walkMatch(start, frag, 0, at));
      }
      expect(findIndex(frag, frag.size - 1)).toEqual(walkIndex(frag, frag.size - 1));
    }
  });

  it("matches spans and prefixes of versions made one from another as a walk does, when a changed child changes its type", () => {
    const schema = new Schema({ nodes: { doc: { content: "title paragraph* rule? paragraph*" }, title: {}, paragraph: {}, rule: {}, text: {} } });
    const { title, paragraph, rule } = schema.nodes as Record<string, NodeType>;
    let frag = Fragment.fromArray([title!.create(), ...Array.from({ length: 199 }, (_, i) => (i === 100 ? rule! : paragraph!).create())]);
    const start = schema.nodes.doc!.contentMatch;
    const ask = (f: Fragment) => {
      for (const [from, to] of [[0, 200], [0, 150], [1, 200], [60, 200], [120, 200], [150, 200]] as const) expect(start.matchFragment(f, from, to), `${from} to ${to}`).toBe(walkMatch(start, f, from, to));
      // What follows a paragraph, asked of the rest, as a replacement's check asks it.
      const afterParagraph = start.matchType(title!)!.matchType(paragraph!);
      for (const from of [1, 60, 101, 150]) expect(afterParagraph!.matchFragment(f, from)).toBe(walkMatch(afterParagraph, f, from, f.childCount));
    };
    ask(frag);
    // Typing-like edits keep each child's type; then a second rule (no match
    // after it), that rule made a paragraph again, the first rule moved.
    const edits: [number, NodeType][] = [[50, paragraph!], [50, paragraph!], [120, paragraph!], [130, rule!], [130, paragraph!], [100, paragraph!], [40, rule!], [180, paragraph!]];
    for (const [index, type] of edits) {
      frag = frag.replaceChild(index, type.create());
      ask(frag);
    }
  });

  it("keeps positions right through a long run of edits inside blocks", () => {
    const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
    let frag = Fragment.fromArray(Array.from({ length: 200 }, (_, i) => schema.node("paragraph", null, [schema.text(`Line ${i}.`)])));
    findIndex(frag, 5);
    for (let k = 0; k < 100; k++) {
      // A block grows or shrinks, as typing and deleting do.
      frag = frag.replaceChild((k * 37) % 200, schema.node("paragraph", null, [schema.text("x".repeat((k % 7) + 1))]));
      for (let pos = 1; pos < frag.size; pos += 17) expect(findIndex(frag, pos)).toEqual(walkIndex(frag, pos));
    }
  });

  it("finds the changed children between versions as a scan does, over runs of single-block edits", () => {
    const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
    const line = (t: string) => schema.node("paragraph", null, [schema.text(t)]);
    const scan = (a: Fragment, b: Fragment) => {
      let start = 0;
      while (start < Math.min(a.childCount, b.childCount) && a.child(start) === b.child(start)) start++;
      let endBefore = a.childCount;
      let endAfter = b.childCount;
      while (endBefore > start && endAfter > start && a.child(endBefore - 1) === b.child(endAfter - 1)) [endBefore, endAfter] = [endBefore - 1, endAfter - 1];
      return endBefore === start && endAfter === start ? "none" : { start, endBefore, endAfter };
    };
    const found = (a: Fragment, b: Fragment) => {
      const w = fragmentChildWindow(a, b);
      return w.endBefore === w.start && w.endAfter === w.start ? "none" : w;
    };
    const first = Fragment.fromArray(Array.from({ length: 300 }, (_, i) => line(`Line ${i}.`)));
    const versions = [first];
    let frag = first;
    // Edits here and there; two put back the blocks replaced before (the
    // fourth version equals the first child for child), and a block is
    // appended (the list grows), so windows of every shape come up.
    const edits: [number, PmNode | "original" | "append"][] = [[10, line("a")], [250, line("b")], [10, "original"], [250, "original"], [40, line("c")], [299, "append"], [0, line("d")]];
    for (const [index, node] of edits) {
      frag = node === "append" ? frag.append(Fragment.from(line("end"))) : frag.replaceChild(index, node === "original" ? first.child(index) : node);
      versions.push(frag);
    }
    for (let i = 0; i < versions.length; i++)
      for (let j = i; j < versions.length; j++) expect(found(versions[i]!, versions[j]!), `versions ${i} to ${j}`).toEqual(scan(versions[i]!, versions[j]!));
  });

  it("finds the changed children between versions many edits apart without a scan of the children", () => {
    const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
    const line = (t: string) => schema.node("paragraph", null, [schema.text(t)]);
    const COUNT = 3_000;
    const first = Fragment.fromArray(Array.from({ length: COUNT }, (_, i) => line(`Line ${i}.`)));
    const versions = [first];
    let frag = first;
    // Typing in two nearby blocks, far more keystrokes than a version's chain of edits reaches back.
    for (let k = 0; k < 300; k++) versions.push((frag = frag.replaceChild(k % 40 ? 1_500 : 1_530, line(`typed ${k}`))));
    const scan = (a: Fragment, b: Fragment) => {
      let start = 0;
      while (start < a.childCount && a.child(start) === b.child(start)) start++;
      let end = a.childCount;
      while (end > start && a.child(end - 1) === b.child(end - 1)) end--;
      return { start, endBefore: end, endAfter: end };
    };
    // Two versions made apart from one (an undo, then other typing) differ where either was edited.
    versions.push(versions[200]!.replaceChild(1_400, line("elsewhere")).replaceChild(1_401, line("and here")));
    const pairs: [number, number][] = [[0, 300], [10, 290], [100, 101], [299, 300], [150, 150], [5, 39], [250, 301], [301, 250]];
    const expected = pairs.map(([i, j]) => scan(versions[i]!, versions[j]!));
    const reads = childReads(frag, () => expect(pairs.map(([i, j]) => fragmentChildWindow(versions[i]!, versions[j]!))).toEqual(expected));
    // A few children round each window's ends, not the thousands before it.
    expect(reads).toBeLessThan(20 * pairs.length);
  });

  it("matches the content of a version typed into as the one before it, without a walk of the children", () => {
    const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
    const line = (t: string) => schema.node("paragraph", null, [schema.text(t)]);
    const doc = schema.nodes.doc!;
    let frag = Fragment.fromArray(Array.from({ length: 3_000 }, (_, i) => line(`Line ${i}.`)));
    // Asked as a toolbar's checks ask at the caret: the match before its block and after it.
    const ask = (f: Fragment) => [doc.contentMatch.matchFragment(f, 0, 1_500), doc.contentMatch.matchFragment(f, 1_501)];
    const before = ask(frag);
    // Typed in, a hundred keystrokes at a time between two looks.
    for (let look = 0; look < 3; look++) {
      for (let k = 0; k < 100; k++) frag = frag.replaceChild(1_500, line(`typed ${look} ${k}`));
      const reads = childReads(frag, () => expect(ask(frag)).toEqual(before));
      expect(reads).toBeLessThan(50);
    }
  });

  it("reads a version made by replacing children as the list it stands for, however it was made", () => {
    const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
    const line = (t: string) => schema.node("paragraph", null, t ? [schema.text(t)] : []);
    const COUNT = 2_500;
    // The same nodes, by identity: a version shares its children with the one it was made from.
    const sameNodes = (a: readonly PmNode[], b: readonly PmNode[]) => a.length === b.length && a.every((node, i) => node === b[i]);
    const start = schema.nodes.doc!.contentMatch;
    let frag = Fragment.fromArray(Array.from({ length: COUNT }, (_, i) => line(`Line ${i}.`)));
    let expected = frag.content.slice();
    const versions: [Fragment, PmNode[]][] = [[frag, expected]];
    // Typing in one block, then in more blocks than a version keeps apart
    // from its list, a block emptied, the list read in between, and the
    // first and last blocks.
    const edits: (number | "read")[] = [1_200, 1_200, 1_200, ...Array.from({ length: 20 }, (_, k) => 100 + k * 97), "read", 1_201, 1_201, 0, COUNT - 1, 7];
    edits.forEach((edit, k) => {
      if (edit === "read") {
        expect(sameNodes(frag.content, expected)).toBe(true);
        return;
      }
      const node = line(k % 5 === 4 ? "" : `edit ${k} `.repeat(1 + (k % 3)));
      frag = frag.replaceChild(edit, node);
      expected = expected.slice();
      expected[edit] = node;
      versions.push([frag, expected]);
    });
    for (const [version, list] of versions) {
      expect(version.childCount).toBe(list.length);
      expect(version.size).toBe(list.reduce((size, node) => size + node.nodeSize, 0));
      expect(sameNodes([version.firstChild!, version.lastChild!], [list[0]!, list[list.length - 1]!])).toBe(true);
      expect(version.maybeChild(list.length)).toBeNull();
      expect(() => version.child(list.length)).toThrow(RangeError);
      const visited: PmNode[] = [];
      version.forEach((node) => visited.push(node));
      expect(sameNodes(visited, list)).toBe(true);
      const reference = Fragment.fromArray(list);
      expect(version.eq(reference)).toBe(true);
      for (let pos = 1; pos < version.size; pos += 101) expect(findIndex(version, pos)).toEqual(walkIndex(reference, pos));
      const from = Math.floor(version.size / 3);
      expect(version.cut(from, from + 500).eq(reference.cut(from, from + 500))).toBe(true);
      expect(sameNodes((version as unknown as { cutByIndex(from: number, to: number): Fragment }).cutByIndex(1_190, 1_210).content, list.slice(1_190, 1_210))).toBe(true);
      const seen = (walk: (f: Visit) => void) => {
        const out: string[] = [];
        walk((node, pos, _parent, index) => void out.push(`${node.type.name}@${pos}#${index}`));
        return out;
      };
      expect(seen((f) => version.nodesBetween(from, from + 300, f))).toEqual(seen((f) => walkBetween(reference, from, from + 300, f)));
      for (const end of [0, 1_199, 1_201, list.length]) expect(start.matchFragment(version, 0, end)).toBe(walkMatch(start, reference, 0, end));
      expect(sameNodes(version.content, list)).toBe(true);
    }
  });

  it("makes a version by replacing children with a plain fragment's shape, before and after its list is read", () => {
    // The model's hot paths stay monomorphic only while every fragment has one
    // hidden class: the same prototype and the same own fields, added in the same order.
    const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
    const line = (t: string) => schema.node("paragraph", null, [schema.text(t)]);
    const shape = (frag: Fragment) => [Object.getPrototypeOf(frag), Object.getOwnPropertyNames(frag)];
    const plain = Fragment.fromArray([line("a"), line("b")]);
    const large = Fragment.fromArray(Array.from({ length: 2_500 }, (_, i) => line(`Line ${i}.`)));
    const typed = large.replaceChild(1_200, line("typed")).replaceChild(1_200, line("typed more"));
    for (const frag of [large, typed]) expect(shape(frag)).toEqual(shape(plain));
    expect(typed.content[1_200]!.textContent).toBe("typed more");
    expect(shape(typed)).toEqual(shape(plain));
  });
});
