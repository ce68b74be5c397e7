import { Node } from "@tiptap/core";

export interface BlankActivation {
  blankId: string;
  commentId: string | null;
}

export interface ChangeBlankOptions {
  onActivate: ((activation: BlankActivation) => void) | null;
}

// A fill-in blank inside proposed text. Its id, label and value never reach HTML,
// and no HTML is ever read back into a blank.
export const ChangeBlank = Node.create<ChangeBlankOptions>({
  name: "changeBlank",
  group: "inline",
  inline: true,
  atom: true,
  selectable: false,
  draggable: false,

  addOptions() {
    return { onActivate: null };
  },

  addAttributes() {
    return {
      id: { default: null, renderHTML: () => ({}), parseHTML: () => null },
      label: { default: "", renderHTML: () => ({}), parseHTML: () => "" },
      value: { default: null, renderHTML: () => ({}), parseHTML: () => null },
    };
  },

  parseHTML() {
    return [];
  },

  renderHTML({ node }) {
    return ["span", { "data-change-blank": "" }, node.attrs.value ?? ""];
  },

  renderText({ node }) {
    return node.attrs.value ?? "";
  },

  renderMarkdown(node) {
    return node.attrs?.value ?? "";
  },
});
