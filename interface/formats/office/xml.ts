import type { ImportWarnings } from "./importWarnings";

// The XML side of the Office formats: the fixed prefixes and their namespaces,
// element matching by namespace and local name, parsing that refuses document
// type declarations, and the stored fragments kept in node attributes.

export const NS = {
  w: "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
  r: "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
  a: "http://schemas.openxmlformats.org/drawingml/2006/main",
  p: "http://schemas.openxmlformats.org/presentationml/2006/main",
  wp: "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing",
  pic: "http://schemas.openxmlformats.org/drawingml/2006/picture",
  m: "http://schemas.openxmlformats.org/officeDocument/2006/math",
  v: "urn:schemas-microsoft-com:vml",
  mc: "http://schemas.openxmlformats.org/markup-compatibility/2006",
  rel: "http://schemas.openxmlformats.org/package/2006/relationships",
  ct: "http://schemas.openxmlformats.org/package/2006/content-types",
  xml: "http://www.w3.org/XML/1998/namespace",
} as const;

type Prefix = keyof typeof NS;

/** The parser and serialiser: the page's own, or one a test environment hands in. */
export interface XmlPlatform {
  DOMParser: { new (): { parseFromString(text: string, type: "application/xml"): Document } };
  XMLSerializer: { new (): { serializeToString(node: Node): string } };
}

let platform: XmlPlatform | null = null;

export function useXmlPlatform(next: XmlPlatform): void {
  platform = next;
}

function xmlPlatform(): XmlPlatform {
  if (platform) return platform;
  if (typeof DOMParser === "undefined" || typeof XMLSerializer === "undefined") throw new Error("No XML parser is available.");
  return { DOMParser, XMLSerializer } as unknown as XmlPlatform;
}

export const NO_DOCTYPE = "Malformed XML: document type declarations are not allowed";
export const NO_ROOT = "Malformed XML: no root element";

// Office parts never carry a DOCTYPE; refusing one keeps entity expansion out.
function prologHasDoctype(text: string): boolean {
  let i = 0;
  for (;;) {
    while (i < text.length && /\s/.test(text[i]!)) i++;
    if (text.startsWith("<?", i)) {
      const end = text.indexOf("?>", i + 2);
      if (end < 0) return false;
      i = end + 2;
    } else if (text.startsWith("<!--", i)) {
      const end = text.indexOf("-->", i + 4);
      if (end < 0) return false;
      i = end + 3;
    } else return /^<!DOCTYPE/i.test(text.slice(i, i + 9));
  }
}

/** Parses a whole part; throws "Malformed XML: …" when it is not well-formed. */
export function parseXml(text: string): Document {
  if (prologHasDoctype(text)) throw new Error(NO_DOCTYPE);
  let doc: Document;
  try {
    doc = new (xmlPlatform().DOMParser)().parseFromString(text, "application/xml");
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    throw new Error(/root element/i.test(message) ? NO_ROOT : `Malformed XML: ${message.split("\n")[0]}`);
  }
  const root = doc.documentElement;
  if (!root) throw new Error(NO_ROOT);
  const failure = root.localName === "parsererror" ? root : root.getElementsByTagName("parsererror")[0];
  if (failure) {
    const detail = failure.getElementsByTagName("div")[0]?.textContent ?? failure.textContent ?? "";
    throw new Error(`Malformed XML: ${detail.trim().split("\n")[0]}`);
  }
  if (doc.doctype) throw new Error(NO_DOCTYPE);
  return doc;
}

/**
 * A part's root element with its attributes and none of its content, for a
 * writer that replaces the content (the declarations are all on the root):
 * parsing a long part whole costs far more. A prolog it cannot follow falls
 * back to the whole parse.
 */
export function parseRootElement(text: string): Document {
  let at = 0;
  for (;;) {
    at = text.indexOf("<", at);
    if (at < 0) return parseXml(text);
    if (text.startsWith("<?", at)) at = text.indexOf("?>", at + 2);
    else if (text.startsWith("<!--", at)) at = text.indexOf("-->", at + 4);
    else break;
    if (at < 0) return parseXml(text);
  }
  if (text[at + 1] === "!") return parseXml(text);
  let quote = "";
  for (let i = at + 1; i < text.length; i++) {
    const c = text[i]!;
    if (quote !== "") {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") quote = c;
    else if (c === ">") {
      if (text[i - 1] === "/") return parseXml(text.slice(0, i + 1));
      const name = /^<([^\s/>]+)/.exec(text.slice(at, i + 1))?.[1];
      return name === undefined ? parseXml(text) : parseXml(`${text.slice(0, i + 1)}</${name}>`);
    }
  }
  return parseXml(text);
}

export function serializeXml(node: Node): string {
  return new (xmlPlatform().XMLSerializer)().serializeToString(node);
}

/** True when the element has the prefixed name, by namespace or, in no namespace, by its qualified name. */
export function isElement(node: Node | null | undefined, name: string): node is Element {
  if (!node || node.nodeType !== 1) return false;
  const element = node as Element;
  const colon = name.indexOf(":");
  const local = name.slice(colon + 1);
  if (element.localName !== local) return false;
  if (element.namespaceURI) return element.namespaceURI === NS[name.slice(0, colon) as Prefix];
  return element.nodeName === name;
}

export function elementChildren(parent: Node | null | undefined): Element[] {
  const result: Element[] = [];
  for (let node = parent?.firstChild ?? null; node; node = node.nextSibling) if (node.nodeType === 1) result.push(node as Element);
  return result;
}

export const childrenNamed = (parent: Node | null | undefined, name: string) => elementChildren(parent).filter((e) => isElement(e, name));
export const childNamed = (parent: Node | null | undefined, name: string) => elementChildren(parent).find((e) => isElement(e, name));

/** The first element along a path of child names. */
export function childPath(parent: Node | null | undefined, ...names: string[]): Element | undefined {
  let current: Element | undefined = parent as Element | undefined;
  for (const name of names) {
    current = childNamed(current, name);
    if (!current) return undefined;
  }
  return current;
}

/** Every element below (not including) the node with the name, in document order. */
export function descendantsNamed(root: Node | null | undefined, name: string): Element[] {
  const found: Element[] = [];
  const stack = elementChildren(root).reverse();
  while (stack.length > 0) {
    const element = stack.pop()!;
    if (isElement(element, name)) found.push(element);
    const kids = elementChildren(element);
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]!);
  }
  return found;
}

export const firstDescendant = (root: Node | null | undefined, name: string) => descendantsNamed(root, name)[0];

/** A prefixed attribute by namespace (or by its qualified name), a plain one by name. */
export function attr(element: Element | null | undefined, name: string): string | undefined {
  if (!element) return undefined;
  const colon = name.indexOf(":");
  if (colon < 0) return element.getAttribute(name) ?? undefined;
  const value = element.getAttributeNS(NS[name.slice(0, colon) as Prefix], name.slice(colon + 1));
  return value ?? element.getAttribute(name) ?? undefined;
}

export function numberAttr(element: Element | null | undefined, name: string): number | undefined {
  const text = attr(element, name);
  if (text === undefined || text.trim() === "") return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

/** A Word on/off property: on without w:val or with one other than 0, false and off. */
export function onOff(element: Element | null | undefined): boolean | undefined {
  if (!element) return undefined;
  const value = attr(element, "w:val");
  return value === undefined || !["0", "false", "off"].includes(value);
}

export function escapeXml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

const FIXED_DECLARATIONS = (Object.keys(NS) as Prefix[]).filter((prefix) => prefix !== "xml");
const WRAPPER_OPEN = `<korvel-fragment ${FIXED_DECLARATIONS.map((prefix) => `xmlns:${prefix}="${NS[prefix]}"`).join(" ")}>`;

/**
 * The element serialised without the declarations that the given scope already
 * makes. Serialisers repeat them on inner elements too, so every start tag is
 * cleaned; a tag the pattern does not recognise keeps its declarations.
 */
export function serializeInScope(element: Element, scope: Readonly<Record<string, string>>): string {
  return serializeXml(element).replace(/<[A-Za-z_][^<>]*>/g, (tag) =>
    tag.replace(/\s+xmlns:([A-Za-z0-9_.-]+)="([^"]*)"/g, (whole, prefix: string, uri: string) =>
      Object.hasOwn(scope, prefix) && scope[prefix] === uri ? "" : whole,
    ),
  );
}

/** The element alone as stored text: declarations of the fixed prefixes dropped, others kept. */
export const storedFragment = (element: Element) => serializeInScope(element, NS);

/** The prefixes a part's root element declares. */
export function declaredPrefixes(root: Element): Record<string, string> {
  const scope: Record<string, string> = {};
  for (const attribute of Array.from(root.attributes)) {
    if (attribute.name.startsWith("xmlns:")) scope[attribute.name.slice(6)] = attribute.value;
  }
  return scope;
}

export function removeElement(element: Element | undefined): void {
  element?.parentNode?.removeChild(element);
}

/** The elements of a text parsed inside a wrapper that declares the fixed prefixes; undefined when it does not parse. */
export function parseFragments(text: string): Element[] | undefined {
  try {
    return elementChildren(parseXml(`${WRAPPER_OPEN}${text}</korvel-fragment>`).documentElement);
  } catch {
    return undefined;
  }
}

export const STORED_XML_WARNING = {
  kind: "storedXml",
  message: "Some formatting kept from the original file was damaged and was left out.",
};

/**
 * A stored fragment read back for its slot: exactly one element of an expected
 * name and nothing but white space around it. Anything else is dropped with the
 * storedXml warning, so a damaged or foreign attribute never reaches a part.
 */
export function slotFragment(text: unknown, names: readonly string[], warnings: ImportWarnings): Element | undefined {
  if (typeof text !== "string" || text === "") return undefined;
  const elements = parseFragments(text);
  const element = elements?.length === 1 ? elements[0]! : undefined;
  const strayText = element ? [...(element.parentNode?.childNodes ?? [])].some((n) => n.nodeType !== 1 && n.nodeType !== 8 && (n.textContent ?? "").trim() !== "") : true;
  if (!element || strayText || !names.some((name) => isElement(element, name))) {
    warnings.add(STORED_XML_WARNING.kind, STORED_XML_WARNING.message);
    return undefined;
  }
  return element;
}

/**
 * The stored fragments of one export, each distinct text parsed once: a document
 * repeats the same few run and paragraph properties thousands of times, and a
 * parse costs far more than a copy. Every answer is a fresh copy, since writers
 * change what they get; a damaged fragment warns at each use, as a parse would.
 */
export class StoredFragments {
  private readonly parsed = new Map<string, Element | null>();
  private readonly firsts = new Map<string, Element | null>();

  constructor(private readonly warnings: ImportWarnings) {}

  /** What slotFragment answers for the text and names. */
  slot(text: unknown, names: readonly string[]): Element | undefined {
    if (typeof text !== "string" || text === "") return undefined;
    const key = `${names.join(" ")}\u0000${text}`;
    const known = this.parsed.get(key);
    if (known === undefined) {
      const element = slotFragment(text, names, this.warnings);
      this.parsed.set(key, element ?? null);
      return element && copyOf(element);
    }
    if (known === null) {
      this.warnings.add(STORED_XML_WARNING.kind, STORED_XML_WARNING.message);
      return undefined;
    }
    return copyOf(known);
  }

  /** The first element of a text the writer itself makes (always well-formed), as a fresh copy. */
  fresh(text: string): Element {
    return copyOf(this.first(text)!);
  }

  /** The first element of a stored text, undefined when it does not parse; read, never changed. */
  template(text: string): Element | undefined {
    return this.first(text);
  }

  private first(text: string): Element | undefined {
    let known = this.firsts.get(text);
    if (known === undefined) {
      known = parseFragments(text)?.[0] ?? null;
      this.firsts.set(text, known);
    }
    return known ?? undefined;
  }
}

const copyOf = (element: Element) => element.cloneNode(true) as Element;

/** The fragment written into a part: serialised again, so it is always well-formed. */
export function slotXml(text: unknown, names: readonly string[], warnings: ImportWarnings): string {
  const element = slotFragment(text, names, warnings);
  return element ? serializeXml(element) : "";
}
