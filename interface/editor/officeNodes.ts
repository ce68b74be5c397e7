import { Extension, Mark, Node } from "@tiptap/core";

// Word and PowerPoint data kept for the round trip. The editor only holds it;
// the importers and exporters give it meaning.

function readJson(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function jsonAttribute(dataName: string) {
  return {
    default: null,
    parseHTML: (element: HTMLElement) => readJson(element.getAttribute(dataName)),
    renderHTML: (attrs: Record<string, unknown>, name: string) =>
      attrs[name] == null ? {} : { [dataName]: JSON.stringify(attrs[name]) },
  };
}

function officeAttributes(name: string, attribute: string, dataName: string, types: string[]) {
  return Extension.create({
    name,
    addGlobalAttributes() {
      const spec = jsonAttribute(dataName);
      return [
        {
          types,
          attributes: {
            [attribute]: {
              default: null,
              parseHTML: spec.parseHTML,
              renderHTML: (attrs: Record<string, unknown>) => spec.renderHTML(attrs, attribute),
            },
          },
        },
      ];
    },
  });
}

export const DocxAttributes = officeAttributes("docxAttributes", "docx", "data-docx", [
  "paragraph", "heading", "blockquote", "listItem", "bulletList", "orderedList",
  "table", "tableRow", "tableCell", "tableHeader", "image",
]);

export const PptxAttributes = officeAttributes("pptxAttributes", "pptx", "data-pptx", [
  "paragraph", "heading", "table", "tableRow", "tableCell", "tableHeader", "image", "hardBreak",
]);

function runMark(name: string, attribute: string, className: string, dataName: string) {
  return Mark.create({
    name,
    inclusive: false,
    addAttributes() {
      const spec = jsonAttribute(dataName);
      return {
        [attribute]: {
          default: null,
          parseHTML: spec.parseHTML,
          renderHTML: () => ({}),
        },
      };
    },
    parseHTML() {
      return [{ tag: `span.${className}` }];
    },
    renderHTML({ mark }) {
      const value = mark.attrs[attribute];
      return ["span", { class: className, ...(value == null ? {} : { [dataName]: JSON.stringify(value) }) }, 0];
    },
  });
}

export const DocxRun = runMark("docxRun", "docx", "docx-run", "data-docx-run");
export const PptxRun = runMark("pptxRun", "pptx", "pptx-run", "data-pptx-run");

export const WORD_DEFAULT_LABELS: Record<string, string> = {
  footnote: "Footnote",
  endnote: "Endnote",
  pageBreak: "Page break",
  columnBreak: "Column break",
  sectionBreak: "Section break",
  textBox: "Text box",
  equation: "Equation",
  toc: "Table of contents",
  field: "Field",
  content: "Word content",
};

export const SLIDE_DEFAULT_LABELS: Record<string, string> = {
  chart: "Chart",
  smartArt: "SmartArt",
  media: "Media",
  oleObject: "Embedded object",
  field: "Field",
  content: "Slide content",
};

/** The label a pass-through chip shows: its own, else its kind's default. */
export function passthroughLabel(family: "docx" | "pptx", kind: string, label: string): string {
  if (label !== "") return label;
  const table = family === "docx" ? WORD_DEFAULT_LABELS : SLIDE_DEFAULT_LABELS;
  return Object.hasOwn(table, kind) ? table[kind]! : table.content!;
}

interface ChipSpec {
  name: string;
  family: "docx" | "pptx";
  inline: boolean;
  defaultKind: string;
  withXml: boolean;
  withWrap: boolean;
}

function passthroughNode(spec: ChipSpec) {
  const chipClass = spec.family === "docx" ? "docx-chip" : "pptx-chip";
  const kindData = spec.family === "docx" ? "data-docx-passthrough" : "data-pptx-chip";
  const labelData = spec.family === "docx" ? "data-docx-label" : "data-pptx-label";
  const xmlData = spec.family === "docx" ? "data-docx-xml" : "data-pptx-xml";
  const tag = spec.inline ? "span" : "div";

  return Node.create({
    name: spec.name,
    group: spec.inline ? "inline" : "block",
    inline: spec.inline,
    atom: true,
    selectable: true,

    addAttributes() {
      const attrs: Record<string, object> = {
        kind: { default: spec.defaultKind, parseHTML: (e: HTMLElement) => e.getAttribute(kindData) ?? spec.defaultKind, renderHTML: () => ({}) },
        label: { default: "", parseHTML: (e: HTMLElement) => e.getAttribute(labelData) ?? "", renderHTML: () => ({}) },
      };
      if (spec.withXml) {
        attrs.xml = { default: "", parseHTML: (e: HTMLElement) => e.getAttribute(xmlData) ?? "", renderHTML: () => ({}) };
      }
      if (spec.withWrap) {
        attrs.wrap = { default: "run", parseHTML: (e: HTMLElement) => e.getAttribute("data-docx-wrap") ?? "run", renderHTML: () => ({}) };
      }
      return attrs;
    },

    parseHTML() {
      return [{ tag: `${tag}[${kindData}]` }];
    },

    renderHTML({ node }) {
      const kind = String(node.attrs.kind ?? spec.defaultKind);
      const label = String(node.attrs.label ?? "");
      const attrs: Record<string, string> = {
        class: `${chipClass} ${chipClass}-${kind}`,
        [kindData]: kind,
        [labelData]: label,
        contenteditable: "false",
      };
      if (spec.withXml) attrs[xmlData] = String(node.attrs.xml ?? "");
      if (spec.family === "docx") attrs["data-docx-wrap"] = spec.withWrap ? String(node.attrs.wrap ?? "run") : "run";
      return [tag, attrs, passthroughLabel(spec.family, kind, label)];
    },

    renderText({ node }) {
      return passthroughLabel(spec.family, String(node.attrs.kind), String(node.attrs.label));
    },
  });
}

export const DocxPassthrough = passthroughNode({ name: "docxPassthrough", family: "docx", inline: false, defaultKind: "content", withXml: true, withWrap: false });
export const DocxPassthroughInline = passthroughNode({ name: "docxPassthroughInline", family: "docx", inline: true, defaultKind: "content", withXml: true, withWrap: true });
export const PptxChip = passthroughNode({ name: "pptxChip", family: "pptx", inline: false, defaultKind: "content", withXml: false, withWrap: false });
export const PptxChipInline = passthroughNode({ name: "pptxChipInline", family: "pptx", inline: true, defaultKind: "field", withXml: true, withWrap: false });

export const wordExtensions = [DocxAttributes, DocxRun, DocxPassthrough, DocxPassthroughInline];
export const slideExtensions = [PptxAttributes, PptxRun, PptxChip, PptxChipInline];

/** Attributes, classes and elements that carry Office data in pasted HTML. */
export const OFFICE_DATA_ATTRIBUTES = [
  "data-docx", "data-pptx", "data-docx-run", "data-pptx-run",
  "data-docx-passthrough", "data-docx-label", "data-docx-xml", "data-docx-wrap",
  "data-pptx-chip", "data-pptx-label", "data-pptx-xml",
];
