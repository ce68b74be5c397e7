import { Extension, Node } from "@tiptap/core";
import { directiveMarkdown } from "./directives";

export interface TemplateDirectiveOptions {
  /** Marks allowed inside; the plain list allows none. */
  marks: string;
  /** Whether HTML is read back into directives (only the live editor does). */
  parseHtml: boolean;
}

export const TemplateDirective = Node.create<TemplateDirectiveOptions>({
  name: "templateDirective",
  group: "block",
  content: "text*",
  code: true,
  defining: true,
  whitespace: "pre",

  addOptions() {
    return { marks: "", parseHtml: false };
  },

  marks() {
    return this.options.marks;
  },

  addAttributes() {
    return {
      open: {
        default: null,
        parseHTML: (element: HTMLElement) => (element.hasAttribute("data-template-directive-open") ? true : null),
        renderHTML: () => ({}),
      },
    };
  },

  parseHTML() {
    if (!this.options.parseHtml) return [];
    return [
      {
        tag: "div[data-template-directive]",
        contentElement: "[data-template-directive-body]",
        preserveWhitespace: "full" as const,
      },
    ];
  },

  renderHTML({ node }) {
    const open = node.attrs.open === true;
    const attrs: Record<string, string> = {
      class: open ? "template-directive template-directive-open" : "template-directive",
      "data-template-directive": "",
    };
    if (open) attrs["data-template-directive-open"] = "";
    const opening = ["span", { class: "template-directive-delimiter", contenteditable: "false" }, "<!--"];
    const body = ["span", { class: "template-directive-body", "data-template-directive-body": "" }, 0];
    const closing = ["span", { class: "template-directive-delimiter", contenteditable: "false" }, "-->"];
    return open ? ["div", attrs, opening, body] : ["div", attrs, opening, body, closing];
  },

  renderMarkdown(node) {
    return directiveMarkdown(node);
  },
});

/** The template section a heading opens; never read from HTML, never copied by a split. */
export const TemplateSectionIdentity = Extension.create({
  name: "templateSectionIdentity",
  addGlobalAttributes() {
    return [
      {
        types: ["heading"],
        attributes: {
          templateSectionId: {
            default: null,
            keepOnSplit: false,
            parseHTML: () => null,
            renderHTML: (attrs: Record<string, unknown>) =>
              typeof attrs.templateSectionId === "string" ? { "data-template-section-id": attrs.templateSectionId } : {},
          },
        },
      },
    ];
  },
});
