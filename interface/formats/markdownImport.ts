import type { JSONContent } from "@tiptap/core";
import { assetSrc, type AssetRecord } from "../editor/assets";
import { checkDocumentLimits, checkImageBase64 } from "../editor/limits";
import { documentSchema } from "../editor/extensions";
import { parseMarkdownDocument } from "../editor/markdown";
import { Fragment, Mark, type NodeType, Node as PmNode } from "@tiptap/pm/model";
import { countingShownHtmlBlocks, noticingOwnInline } from "../editor/inlineHtml";
import { checkedAttributes, ContentSteps, noAttributes, plainMarksKey, TextNodes, textAttributesKey, validateAttributes, type Attributes } from "../editor/schemaReading";
import { contentHash } from "./contentHash";

// Markdown coming in: the framework's parser under the document extensions, then
// images embedded as base64 data URLs become assets named by their content hash,
// so the same picture in two files is one asset.

/** One kind of thing the import could not keep, shown as the Word import's warnings are. */
export interface MarkdownWarning {
  kind: string;
  message: string;
  count: number;
}

export interface ImportedMarkdown {
  doc: JSONContent;
  assets?: Record<string, AssetRecord>;
  /** What the import could not keep, when anything. */
  warnings?: MarkdownWarning[];
}

const HTML_BLOCKS_SHOWN = "Some HTML blocks were opened as the text they show; their HTML is not kept.";

// "data:" type ";param"* "," payload, with the last parameter "base64".
const DATA_URL = /^data:([^,;]*)((?:;[^,;]*)*),([\s\S]*)$/;

interface DataImage {
  mime: string;
  payload: string;
}

function base64DataImage(src: unknown): DataImage | undefined {
  if (typeof src !== "string") return undefined;
  const match = DATA_URL.exec(src);
  if (!match || !/;base64$/i.test(match[2]!)) return undefined;
  return { mime: match[1]!, payload: match[3]!.replace(/\s+/g, "") };
}

function decodeBase64(payload: string): Uint8Array | undefined {
  let binary: string;
  try {
    binary = atob(payload);
  } catch {
    return undefined;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The tree with base64 data-URL images turned into assets; other sources stay as they are. */
export function extractDataImages(doc: JSONContent): ImportedMarkdown {
  const imported = withImageAssets(doc);
  checkDocumentLimits(imported);
  return imported;
}

// The images' part of `extractDataImages`, the limits left to the caller. An
// image's node keeps its place: the tree has the nodes it had.
function withImageAssets(doc: JSONContent): ImportedMarkdown {
  const assets: Record<string, AssetRecord> = {};
  const visit = (node: JSONContent): JSONContent => {
    if (node.type === "image") {
      const image = base64DataImage(node.attrs?.src);
      if (!image) return node;
      checkImageBase64(image.payload);
      const bytes = decodeBase64(image.payload);
      if (!bytes) return node;
      const id = contentHash(bytes);
      if (!Object.hasOwn(assets, id)) {
        const asset: AssetRecord = { mime: image.mime === "" ? "application/octet-stream" : image.mime, data: image.payload };
        const alt = node.attrs?.alt;
        if (typeof alt === "string" && alt !== "") asset.alt = alt;
        assets[id] = asset;
      }
      return { ...node, attrs: { ...node.attrs, src: assetSrc(id) } };
    }
    if (!node.content) return node;
    // Copied from the first child that changed, as most blocks have none.
    let content: JSONContent[] | undefined;
    for (let i = 0; i < node.content.length; i++) {
      const child = node.content[i]!;
      const next = child.type === "text" ? child : visit(child);
      if (next !== child) (content ??= node.content.slice(0, i))[i] = next;
      else if (content) content[i] = child;
    }
    return content ? { ...node, content } : node;
  };
  const result = visit(doc);
  const imported: ImportedMarkdown = { doc: result };
  if (Object.keys(assets).length > 0) imported.assets = assets;
  return imported;
}

// The parser can nest a mark inside itself ("*(*a*)*") or leave a container
// without the block it needs ("> " alone); such a tree is no document the editor
// can hold, so marks are merged as the schema allows and missing blocks filled in.
// The tree comes back as the schema writes it. Most of a tree is already as the
// schema writes it: such a node is checked as the model checks it and kept,
// without making a model node of it (a text dense with tags has one for every
// tag, each kept until the whole tree is read). A node the schema would write
// otherwise is read into the model, which repairs and writes it.
class Repair {
  private readonly schema = documentSchema();
  // Each list of marks read once: a link's, say, is read again wherever its target is linked again.
  private readonly plainSets = new Map<string, readonly Mark[]>();
  // The sets of marks whose attributes passed the model's check.
  private readonly validSets = new WeakSet<readonly Mark[]>();
  private readonly texts = new TextNodes(this.schema);
  // The JSON of the node last read, as the schema writes it, and its type and marks.
  private written: JSONContent = {};
  private type: NodeType | undefined;
  private set: readonly Mark[] = Mark.none;
  // The subtrees read into the model, in the order of the document, checked once all is read.
  private readonly modelled: PmNode[] = [];
  // Frozen text nodes found written as they stand, and their marks.
  private readonly frozenTexts = new Map<JSONContent, readonly Mark[]>();
  /** Whether the tree holds an image: every node but a text is read here, as it stands or into the model. */
  sawImage = false;
  // The JSON of the text last taken by `textMarks`, as the schema writes it.
  private textWritten: JSONContent = {};

  /** `own`: arrays of texts and tags of two kinds alternating, as the Markdown parser's own inline reading makes them (`noticingOwnInline`). */
  constructor(private readonly own?: (nodes: JSONContent[]) => boolean) {}

  private marks(list: JSONContent["marks"]): readonly Mark[] {
    if (!list || list.length === 0) return Mark.none;
    const key = plainMarksKey(list) ?? textAttributesKey(list);
    const known = key === undefined ? undefined : this.plainSets.get(key);
    if (known) return known;
    const set = list.reduce<readonly Mark[]>((marks, mark) => this.schema.markFromJSON(mark).addToSet(marks), Mark.none);
    if (key !== undefined) this.plainSets.set(key, set);
    return set;
  }

  /** The tree as the schema writes it; throws as the model's check of it would. */
  tree(json: JSONContent): JSONContent {
    this.read(json);
    for (const node of this.modelled) node.check();
    return this.written;
  }

  /** Whether the tree came back node for node as it was given: nothing read into the model, so nothing added, joined or dropped. */
  get keptEveryNode(): boolean {
    return this.modelled.length === 0;
  }

  private read(json: JSONContent): void {
    if (json.type === "image") this.sawImage = true;
    const modelled = this.modelled.length;
    if (this.asItStands(json)) return;
    // What was read of it into the model is read again with it.
    this.modelled.length = modelled;
    const node = this.node(json);
    this.modelled.push(node);
    this.type = node.type;
    this.set = node.marks;
  }

  // Whether the schema writes the node as it stands and its check would pass:
  // its attributes computed and valid, no marks on a block, each child taken by
  // the content expression with its marks allowed, no two neighbouring texts
  // the model would join.
  private asItStands(json: JSONContent): boolean {
    if (json.type === "text") {
      const marks = this.textMarks(json);
      if (marks === undefined) return false;
      this.written = this.textWritten;
      this.type = this.schema.nodes.text;
      this.set = marks;
      return true;
    }
    const type = this.schema.nodes[json.type ?? ""];
    if (!type || (json.marks !== undefined && json.marks.length > 0)) return false;
    const source = json.content ?? [];
    if (!Array.isArray(source)) return false;
    let attrs: Record<string, unknown>;
    try {
      attrs = checkedAttributes(type, json.attrs ?? null)!;
    } catch {
      return false;
    }
    // The children as the schema writes them, copied from the first that is written otherwise:
    // most blocks' children are all written as they stand, and the array they came in is kept.
    let jsons: JSONContent[] | undefined;
    const steps = new ContentSteps(type);
    let textBefore: readonly Mark[] | undefined;
    const textType = this.schema.nodes.text!;
    // Past its first two, a child of an array of two kinds alternating is written as the one of its kind was and takes the step it took.
    const alternating = this.own !== undefined && this.own(source);
    for (let i = 0; i < source.length; i++) {
      const child = source[i]!;
      // Most children of a paragraph are texts written as they stand: no step into the recursion.
      const textMarks = child.type === "text" ? this.textMarks(child) : undefined;
      if (textMarks === undefined) this.read(child);
      const json = textMarks === undefined ? this.written : this.textWritten;
      if (jsons !== undefined) jsons[i] = json;
      else if (json !== child) (jsons = source.slice(0, i))[i] = json;
      const childType = textMarks === undefined ? this.type! : textType;
      const marks = textMarks ?? this.set;
      if (childType.isText && textBefore !== undefined && Mark.sameSet(textBefore, marks)) return false;
      if (!steps.take(childType) || !type.allowsMarks(marks)) return false;
      textBefore = childType.isText ? marks : undefined;
      if (alternating && i === 1 && jsons === undefined && steps.repeats) break;
    }
    if (!steps.validEnd) return false;
    // The schema's own JSON form: type, attributes, content.
    const written: JSONContent = { type: type.name };
    if (!noAttributes(attrs)) written.attrs = attrs;
    if (source.length > 0) written.content = jsons ?? source;
    this.written = written;
    this.type = type;
    this.set = Mark.none;
    return true;
  }

  // The marks of a text node the model takes, or undefined for any other, with
  // its JSON as the schema writes it in `textWritten`: the node itself when
  // written as it stands, else what the model's text node writes (a link's
  // attributes all given, say), so that its paragraph is not read into the
  // model for it. Not a step of the recursion, so that the engine can inline
  // it in the loop over a paragraph's texts.
  private textMarks(json: JSONContent): readonly Mark[] | undefined {
    // Most texts have no marks: what `writtenAsIs` asks of them is their keys alone.
    if (json.marks === undefined) {
      if (typeof json.text !== "string" || json.text === "" || !onlyTextKeys(json)) return undefined;
      this.textWritten = json;
      return Mark.none;
    }
    // A frozen node (a tag written many times is one) cannot change once checked.
    // Only frozen nodes are kept, so one found needs no asking whether it is;
    // looking up costs more than checking a text without marks, so only a marked one is looked up.
    const checked = this.frozenTexts.get(json);
    if (checked !== undefined) {
      this.textWritten = json;
      return checked;
    }
    let marks: readonly Mark[];
    try {
      marks = this.marks(json.marks);
    } catch {
      return undefined;
    }
    if (typeof json.text !== "string" || json.text === "") return undefined;
    if (writtenAsIs(json, marks)) {
      if (Object.isFrozen(json)) this.frozenTexts.set(json, marks);
      this.textWritten = json;
      return marks;
    }
    // The model's check of the node asks each mark's attributes again, defaults too.
    if (!this.validSets.has(marks)) {
      try {
        for (const mark of marks) validateAttributes((mark.type as unknown as { attrs: Attributes }).attrs, mark.attrs);
      } catch {
        return undefined;
      }
      this.validSets.add(marks);
    }
    this.textWritten = textJson(json.text, marks);
    return marks;
  }

  // The node read into the model, repaired, and its JSON as the schema writes it.
  private node(json: JSONContent): PmNode {
    if (json.type === "image") this.sawImage = true;
    const marks = this.marks(json.marks);
    if (json.type === "text") {
      const node = this.texts.text(json.text ?? "", marks);
      this.written = writtenAsIs(json, marks) ? json : (node.toJSON() as JSONContent);
      return node;
    }
    const type = this.schema.nodes[json.type ?? ""];
    if (!type) throw new Error(`Unknown node type: ${json.type}`);
    const source = json.content ?? [];
    const nodes: PmNode[] = new Array(source.length);
    const jsons: JSONContent[] = new Array(source.length);
    for (let i = 0; i < source.length; i++) {
      nodes[i] = this.node(source[i]!);
      jsons[i] = this.written;
    }
    let content = Fragment.fromArray(nodes);
    // Neighbours whose marks came out the same are one text now.
    let anew = content.childCount !== nodes.length;
    if (!type.validContent(content)) {
      const before = type.contentMatch.fillBefore(content, true);
      if (before) (content = before.append(content)), (anew ||= before.size > 0);
    }
    const node = type.create(json.attrs ?? null, content, marks);
    if (anew) {
      this.written = node.toJSON() as JSONContent;
      return node;
    }
    // The schema's own JSON form: type, attributes, content, marks.
    const written: JSONContent = { type: node.type.name };
    if (!noAttributes(node.attrs)) written.attrs = node.attrs;
    if (jsons.length > 0) written.content = jsons;
    if (node.marks.length > 0) written.marks = node.marks.map((mark) => mark.toJSON() as NonNullable<JSONContent["marks"]>[number]);
    this.written = written;
    return node;
  }
}

const NO_MARKS: NonNullable<JSONContent["marks"]> = [];

/** What the model's text node of this text and marks writes. */
function textJson(text: string, marks: readonly Mark[]): JSONContent {
  if (marks.length === 0) return { type: "text", text };
  return { type: "text", marks: marks.map((mark) => mark.toJSON() as NonNullable<JSONContent["marks"]>[number]), text };
}

/** Whether the node has no key but those of a text node. */
function onlyTextKeys(json: JSONContent): boolean {
  for (const key in json) if (key !== "type" && key !== "text" && key !== "marks") return false;
  return true;
}

// Whether the schema writes this text node as it stands: its marks, none with
// attributes, in the schema's order, and nothing else on it.
function writtenAsIs(json: JSONContent, marks: readonly Mark[]): boolean {
  const given = json.marks ?? NO_MARKS;
  if (given.length !== marks.length || (json.marks !== undefined && given.length === 0) || !onlyTextKeys(json)) return false;
  for (let i = 0; i < given.length; i++) {
    const mark = given[i]!;
    if (mark.attrs !== undefined || mark.type !== marks[i]!.type.name || !noAttributes(marks[i]!.attrs)) return false;
  }
  return true;
}

/** The tree as the schema holds it, repaired where it can be; throws where it cannot. */
export function repairedTree(doc: JSONContent): JSONContent {
  return new Repair().tree(doc);
}

/** `extractDataImages(repairedTree(doc))` for a tree that already passed the document limits. */
function repairedWithAssets(doc: JSONContent, own?: (nodes: JSONContent[]) => boolean): ImportedMarkdown {
  const repair = new Repair(own);
  const tree = repair.tree(doc);
  // Without images there is nothing to turn into assets, and no need to walk the tree for them.
  const imported = repair.sawImage ? withImageAssets(tree) : { doc: tree };
  // A repair that kept every node leaves the nodes that were counted: only the assets are new.
  checkDocumentLimits(repair.keptEveryNode ? { assets: imported.assets } : imported);
  return imported;
}

// The block parser's patterns exhaust the engine's stack on a line of several
// million characters, which an embedded image easily is. Long base64 payloads
// wait outside the parse behind a marker the text does not hold.
const LONG_PAYLOAD_CHARS = 65_536;
const BASE64_HEAD = /;base64,/gi;

function isBase64Char(code: number): boolean {
  return (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || (code >= 48 && code <= 57) || code === 43 || code === 47 || code === 61;
}

interface SetAside {
  text: string;
  restore: (value: string) => string;
}

// A scan by hand: the engine's own patterns overflow on runs this long too.
function setAsidePayloads(text: string): SetAside {
  let marker = "\ue000";
  while (text.includes(marker)) marker += "\ue000";
  const payloads: string[] = [];
  const pieces: string[] = [];
  let copied = 0;
  for (const head of text.matchAll(BASE64_HEAD)) {
    const start = head.index + head[0].length;
    if (start < copied) continue;
    let end = start;
    while (end < text.length && isBase64Char(text.charCodeAt(end))) end++;
    if (end - start < LONG_PAYLOAD_CHARS) continue;
    pieces.push(text.slice(copied, start), `${marker}${payloads.length}${marker}`);
    payloads.push(text.slice(start, end));
    copied = end;
  }
  if (payloads.length === 0) return { text, restore: (value) => value };
  pieces.push(text.slice(copied));
  const placeholder = new RegExp(`${marker}(\\d+)${marker}`, "g");
  return { text: pieces.join(""), restore: (value) => value.replace(placeholder, (_match, index: string) => payloads[Number(index)]!) };
}

function restoreStrings(value: unknown, restore: (text: string) => string): unknown {
  if (typeof value === "string") return restore(value);
  if (Array.isArray(value)) return value.map((entry) => restoreStrings(entry, restore));
  if (typeof value === "object" && value !== null) {
    return Object.fromEntries(Object.entries(value).map(([key, entry]) => [key, restoreStrings(entry, restore)]));
  }
  return value;
}

/** A Markdown text as a document tree and its assets. Throws with the user's message on a limit. */
export function importMarkdown(text: string): ImportedMarkdown {
  const aside = setAsidePayloads(text);
  const read = countingShownHtmlBlocks(() => noticingOwnInline(() => parseMarkdownDocument(aside.text)));
  let doc = read.result.result;
  // Payloads brought back make new arrays, which the repair reads child by child.
  if (aside.text !== text) doc = restoreStrings(doc, aside.restore) as JSONContent;
  // The parser's tree was checked against the limits as it was read, and keeps its nodes when its long payloads come back.
  const imported = repairedWithAssets(doc, read.result.own);
  if (read.shown > 0) imported.warnings = [{ kind: "htmlBlocks", message: HTML_BLOCKS_SHOWN, count: read.shown }];
  return imported;
}
