import type { JSONContent } from "@tiptap/core";
import { type ContentMatch, Fragment, Mark, type NodeType, type Node as PmNode, type Schema } from "@tiptap/pm/model";

// A document read from Markdown holds a text node for every tag of its inline
// HTML and every run between them, most with one of a few lists of marks
// without attributes. Reading such a tree node by node made each text node's
// marks anew from their JSON and copied and sorted them again; here a list of
// marks without attributes is read once per reading, and its text nodes share
// one array of marks, as the schema's text nodes may.

/** Text nodes made with a given set of marks, the set shared by all of them. */
export class TextNodes {
  private readonly made = new Map<readonly Mark[], PmNode>();

  constructor(private readonly schema: Schema) {}

  /** What `schema.text(text, marks)` makes, for a set of marks already in the schema's order. */
  text(text: string, marks: readonly Mark[]): PmNode {
    let model = this.made.get(marks);
    if (!model) this.made.set(marks, (model = this.schema.text(text, marks)));
    // The model's text nodes make their kin with another text this way, keeping attributes and marks.
    return (model as PmNode & { withText(text: string): PmNode }).withText(text);
  }
}

/** The key of a list of marks none of which has attributes, or undefined. */
export function plainMarksKey(list: NonNullable<JSONContent["marks"]>): string | undefined {
  if (list.length === 1) return list[0]!.attrs === undefined ? list[0]!.type : undefined;
  return list.every((mark) => mark.attrs === undefined) ? list.map((mark) => mark.type).join(" ") : undefined;
}

/**
 * The key of a list of plain marks whose attributes are all text or null (a
 * link's), which the JSON of the list tells apart; undefined for any other list.
 */
export function textAttributesKey(list: NonNullable<JSONContent["marks"]>): string | undefined {
  for (const mark of list) {
    // A mark of another prototype could hold what its JSON leaves out.
    if (mark === null || typeof mark !== "object" || Object.getPrototypeOf(mark) !== Object.prototype || typeof mark.type !== "string") return undefined;
    const attrs = mark.attrs as unknown;
    if (attrs === undefined) continue;
    if (attrs === null || typeof attrs !== "object" || Object.getPrototypeOf(attrs) !== Object.prototype) return undefined;
    for (const name in attrs) {
      const value = (attrs as Record<string, unknown>)[name];
      if (value !== null && typeof value !== "string") return undefined;
    }
  }
  return `\u0000${JSON.stringify(list)}`;
}

/** Whether an attribute object holds no attribute. */
export function noAttributes(attrs: Record<string, unknown>): boolean {
  for (const _ in attrs) return false;
  return true;
}

/**
 * `Node.fromJSON` of the schema's model, the same node or the same error,
 * with the marks of text nodes read once for each list of marks without
 * attributes.
 */
export class JsonReader {
  private readonly sets = new Map<string, readonly Mark[]>();
  private readonly texts: TextNodes;

  constructor(private readonly schema: Schema) {
    this.texts = new TextNodes(schema);
  }

  node(json: JSONContent): PmNode {
    if (json?.type !== "text" || typeof json.text !== "string" || !Array.isArray(json.marks ?? [])) return this.general(json);
    const list = json.marks ?? [];
    if (list.length === 0) return this.texts.text(json.text, Mark.none);
    // A mark the schema does not have or a list it cannot read is read as the model reads it, to fail as it fails.
    const key = list.every((mark) => mark !== null && typeof mark === "object" && typeof mark.type === "string" && Object.hasOwn(this.schema.marks, mark.type))
      ? plainMarksKey(list)
      : undefined;
    if (key === undefined) return this.general(json);
    let set = this.sets.get(key);
    if (!set) this.sets.set(key, (set = Mark.setFrom(list.map((mark) => this.schema.markFromJSON(mark)))));
    return this.texts.text(json.text, set);
  }

  // The model's own reading of one node, its children read here.
  private general(json: JSONContent): PmNode {
    if (!json) throw new RangeError("Invalid input for Node.fromJSON");
    let marks: Mark[] | undefined;
    if (json.marks) {
      if (!Array.isArray(json.marks)) throw new RangeError("Invalid mark data for Node.fromJSON");
      marks = json.marks.map((mark) => this.schema.markFromJSON(mark));
    }
    if (json.type === "text") {
      if (typeof json.text !== "string") throw new RangeError("Invalid text node in JSON");
      return this.schema.text(json.text, marks);
    }
    let content = Fragment.empty;
    if (json.content) {
      if (!Array.isArray(json.content)) throw new RangeError("Invalid input for Fragment.fromJSON");
      content = Fragment.fromArray(json.content.map((child) => this.node(child)));
    }
    const type = this.schema.nodes[json.type as string];
    if (!type) throw new RangeError(`Unknown node type: ${json.type}`);
    return type.create(json.attrs, content, marks);
  }
}

// The model's attributes as its types hold them, each with its check if any.
export type Attributes = Record<string, { validate?: (value: unknown) => void }>;

export function validateAttributes(declared: Attributes, values: Record<string, unknown>): void {
  for (const name in declared) declared[name]!.validate?.(values[name]);
}

// The model keeps a type's attributes in an object without prototype, which
// the engine holds as a dictionary: its computation of a node's attributes and
// the check after it each walk the dictionary's names anew, for every node.
// The names are listed once a type, and the two made one walk.
interface Declared {
  name: string;
  hasDefault: boolean;
  default: unknown;
  validate?: (value: unknown) => void;
}

const declaredLists = new WeakMap<NodeType, readonly Declared[]>();

function declaredOf(type: NodeType): readonly Declared[] {
  let list = declaredLists.get(type);
  if (list === undefined) {
    const attrs = (type as unknown as { attrs: Record<string, Declared> }).attrs;
    list = Object.keys(attrs).map((name) => ({ name, hasDefault: attrs[name]!.hasDefault, default: attrs[name]!.default, validate: attrs[name]!.validate }));
    declaredLists.set(type, list);
  }
  return list;
}

/**
 * What `type.computeAttrs(given)` answers, checked with `validateAttributes`
 * as the model's check of the node would: it throws where either would, and
 * each check is made once. With `build` false nothing is built and nothing is
 * answered, for a caller that asks only whether the attributes pass.
 */
export function checkedAttributes(type: NodeType, given: unknown, build = true): Record<string, unknown> | undefined {
  const list = declaredOf(type);
  const defaults = (type as unknown as { defaultAttrs: Record<string, unknown> | null }).defaultAttrs;
  // The model's own reading of the given attributes, falsy ones too: the type's shared defaults when it has them.
  if (!given && defaults) {
    for (const attribute of list) attribute.validate?.(attribute.default);
    return defaults;
  }
  const built: Record<string, unknown> | undefined = build ? Object.create(null) : undefined;
  for (const attribute of list) {
    let value = given && (given as Record<string, unknown>)[attribute.name];
    if (value === undefined) {
      if (!attribute.hasDefault) throw new RangeError(`No value supplied for attribute ${attribute.name}`);
      value = attribute.default;
    }
    attribute.validate?.(value);
    if (built !== undefined) built[attribute.name] = value;
  }
  return built;
}

/**
 * A node's children matched against its content expression one by one, as
 * `match.matchType` would: the step taken for the child before is taken again
 * without a search when this child is of its type at the same place, as most
 * children of a paragraph (texts, one after another) are.
 */
export class ContentSteps {
  private match: ContentMatch;
  private from: ContentMatch | undefined;
  private stepType: NodeType | undefined;
  private step: ContentMatch | null = null;

  constructor(type: NodeType) {
    this.match = type.contentMatch;
  }

  /** Whether the expression takes a child of this type here; the match moves past it when it does. */
  take(type: NodeType): boolean {
    if (type !== this.stepType || this.match !== this.from) {
      this.from = this.match;
      this.stepType = type;
      this.step = this.match.matchType(type);
    }
    if (!this.step) return false;
    this.match = this.step;
    return true;
  }

  /** Whether the last child taken left the match where it was, so that any number more of its type would be taken too. */
  get repeats(): boolean {
    return this.match === this.from;
  }

  /** Whether the children taken are a whole content. */
  get validEnd(): boolean {
    return this.match.validEnd;
  }
}

/**
 * Whether `new JsonReader(schema).node(json).check()` succeeds, answered without
 * making the nodes: a document written out is checked against the schema on
 * every export, and reading it into the model made a node of every text and
 * tag. Attributes are computed and checked, marks read and checked as the
 * model does, and each node's children matched against its content
 * expression as the model's fragment of them would be, neighbouring texts with
 * the same marks joined. False for whatever it finds wrong or cannot read;
 * the caller then reads the JSON the model's way, for the model's error.
 */
const isMarkLike = (mark: unknown): mark is NonNullable<JSONContent["marks"]>[number] =>
  mark !== null && typeof mark === "object" && typeof (mark as { type?: unknown }).type === "string";
const isTextNode = (json: unknown): json is JSONContent => json !== null && typeof json === "object" && (json as JSONContent).type === "text";
/** What `plainMarksKey` answers for a list of this mark alone. */
const oneMarkKey = (mark: unknown) => (isMarkLike(mark) && mark.attrs === undefined ? mark.type : undefined);

export class SchemaFit {
  private readonly sets = new Map<string, readonly Mark[] | null>();
  // The marks of the node last fitted.
  private marks: readonly Mark[] = Mark.none;
  // The list of marks last read and what it read as: the texts of a tag share one list.
  private lastList: unknown = undefined;
  private lastSet: readonly Mark[] | undefined;
  // The type of the last list of one mark without attributes read, and what it read as:
  // the texts of an editor's tags each carry their own copy of one such list. (Before
  // any is read it matches a mark without a type, which is refused either way.)
  private oneType: string | undefined;
  private oneSet: readonly Mark[] | undefined;

  // The nodes passed over whose content `fitsContent` has not fitted yet.
  private passed = 0;

  /**
   * `later` names the children whose content the caller fits itself with
   * `fitsContent` (the rest of each such node is fitted here): a writer that
   * fits each paragraph as it writes it reads its texts once while they are
   * at hand, not once here and again after the whole document.
   */
  constructor(
    private readonly schema: Schema,
    private readonly later?: (parent: NodeType, child: JSONContent) => boolean,
  ) {}

  fits(json: JSONContent): boolean {
    try {
      return this.node(json) !== undefined;
    } catch {
      return false;
    }
  }

  /** Whether the content of a node `fits` passed over fits, as `fits` would have answered for it. */
  fitsContent(json: JSONContent): boolean {
    this.passed--;
    try {
      return this.content(this.schema.nodes[json.type as string]!, json);
    } catch {
      return false;
    }
  }

  /** The number of nodes passed over whose content was not fitted since. */
  get unfitted(): number {
    return this.passed;
  }

  // The node's type when it fits; `parent` is given when the caller may fit its content later.
  private node(json: JSONContent, parent?: NodeType): NodeType | undefined {
    if (json === null || typeof json !== "object" || typeof json.type !== "string") return undefined;
    if (json.type === "text") {
      const set = this.textMarks(json);
      if (set === undefined) return undefined;
      this.marks = set;
      return this.schema.nodes.text;
    }
    const set = this.markSet(json.marks);
    if (set === undefined) return undefined;
    const type = this.schema.nodes[json.type];
    if (!type || type.isText) return undefined;
    checkedAttributes(type, json.attrs ?? null, false);
    if (parent !== undefined && this.later!(parent, json)) this.passed++;
    else if (!this.content(type, json)) return undefined;
    this.marks = set;
    return type;
  }

  // Whether the node's children fit its type's content expression.
  private content(type: NodeType, json: JSONContent): boolean {
    const steps = new ContentSteps(type);
    const parent = this.later === undefined ? undefined : type;
    if (json.content !== undefined) {
      if (!Array.isArray(json.content)) return false;
      let textBefore: readonly Mark[] | undefined;
      // Whether the last child was a text the expression takes any number of
      // in a row: the texts after it are then taken however they join, and
      // need only their own fit and their marks' (the last marks allowed kept).
      let textsRepeat = false;
      let allowed: readonly Mark[] = Mark.none;
      const textType = this.schema.nodes.text!;
      for (const child of json.content) {
        // Most children of a paragraph are texts, fitted here without a step into the recursion.
        const textMarks = isTextNode(child) ? this.textMarks(child) : undefined;
        if (textsRepeat && textMarks !== undefined) {
          if (textMarks.length === 0 || textMarks === allowed) continue;
          if (!type.allowsMarks(textMarks)) return false;
          allowed = textMarks;
          continue;
        }
        const childType = textMarks !== undefined ? textType : this.node(child, parent);
        if (!childType) return false;
        const marks = textMarks ?? this.marks;
        // A text with the marks of the text before it is one text with it.
        if (childType.isText && textBefore !== undefined && Mark.sameSet(textBefore, marks)) continue;
        if (!steps.take(childType) || !type.allowsMarks(marks)) return false;
        textBefore = childType.isText ? marks : undefined;
        textsRepeat = childType.isText && steps.repeats;
      }
    }
    return steps.validEnd;
  }

  // The marks of a text node the model takes, or undefined (the model has no empty text node).
  private textMarks(json: JSONContent): readonly Mark[] | undefined {
    const text = json.text;
    const set = this.markSet(json.marks);
    return set === undefined || typeof text !== "string" || text === "" ? undefined : set;
  }

  // The node's marks as the model sorts them, or undefined when the model would not take them.
  private markSet(list: unknown): readonly Mark[] | undefined {
    if (list === undefined || list === null) return Mark.none;
    if (!Array.isArray(list)) return undefined;
    if (list.length === 0) return Mark.none;
    if (list === this.lastList) return this.lastSet;
    if (list.length === 1) {
      const mark: unknown = list[0];
      if (mark !== null && typeof mark === "object" && (mark as Mark).attrs === undefined && (mark as Mark).type === (this.oneType as unknown)) return this.oneSet;
    }
    const set = this.readSet(list);
    this.lastList = list;
    this.lastSet = set;
    return set;
  }

  private readSet(list: unknown[]): readonly Mark[] | undefined {
    // Most marked texts carry one mark without attributes, whose type is the key.
    const plain = list.length === 1 ? oneMarkKey(list[0]) : list.every(isMarkLike) ? plainMarksKey(list as NonNullable<JSONContent["marks"]>) : undefined;
    // A link's marks are read once for each target, not for every text under it.
    const key = plain ?? textAttributesKey(list as NonNullable<JSONContent["marks"]>);
    if (key === undefined) return this.readMarks(list as NonNullable<JSONContent["marks"]>);
    let known = this.sets.get(key);
    if (known === undefined) this.sets.set(key, (known = this.readMarks(list as NonNullable<JSONContent["marks"]>) ?? null));
    if (plain !== undefined && list.length === 1) {
      this.oneType = key;
      this.oneSet = known ?? undefined;
    }
    return known ?? undefined;
  }

  private readMarks(list: NonNullable<JSONContent["marks"]>): readonly Mark[] | undefined {
    const set = Mark.setFrom(list.map((mark) => this.schema.markFromJSON(mark)));
    let copy: readonly Mark[] = Mark.none;
    for (const mark of set) {
      validateAttributes((mark.type as unknown as { attrs: Attributes }).attrs, mark.attrs);
      copy = mark.addToSet(copy);
    }
    return Mark.sameSet(copy, set) ? set : undefined;
  }
}
