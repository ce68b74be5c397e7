import { Node } from "@tiptap/core";
import type { Mark as PmMark, Node as PmNode, Schema } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";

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

export function isOpenBlank(node: PmNode): boolean {
  return node.type.name === "changeBlank" && node.attrs.value == null;
}

function isReviewMarkOfComment(mark: PmMark, commentId: string): boolean {
  const name = mark.type.name;
  return (name === "comment" || name === "insertion" || name === "deletion") && mark.attrs.commentId === commentId;
}

/** What an accepted blank leaves: its value as text with the blank's other marks. */
export function acceptedBlankContent(blank: PmNode, commentId: string, schema: Schema = blank.type.schema): PmNode | null {
  const value = blank.attrs.value;
  if (typeof value !== "string" || value === "") return null;
  return schema.text(value, blank.marks.filter((mark) => !isReviewMarkOfComment(mark, commentId)));
}

/** One placeholder character in proposal text standing for a blank. */
export interface BlankPlacement {
  char: string;
  id: string;
  label: string;
  value?: string | null;
}

interface FoundPlaceholder {
  pos: number;
  placement: BlankPlacement;
  marks: readonly PmMark[];
}

/** Swaps the placeholder characters in the transaction's document for blank nodes. */
export function placeBlanks(tr: Transaction, commentId: string, placements: readonly BlankPlacement[]): void {
  if (placements.length === 0) return;
  const byChar = new Map(placements.map((placement) => [placement.char, placement]));
  const found: FoundPlaceholder[] = [];
  const seen = new Set<string>();
  let repeated = false;
  tr.doc.descendants((node, pos) => {
    if (!node.isText) return true;
    const text = node.text!;
    for (let i = 0; i < text.length; i++) {
      const placement = byChar.get(text[i]!);
      if (!placement) continue;
      const insertedHere = node.marks.some((mark) => mark.type.name === "insertion" && mark.attrs.commentId === commentId);
      if (!insertedHere) throw new Error("A blank landed outside the proposed text.");
      if (seen.has(placement.char)) repeated = true;
      seen.add(placement.char);
      found.push({ pos: pos + i, placement, marks: node.marks });
    }
    return false;
  });
  if (repeated || found.length !== placements.length) throw new Error("The blanks in this change couldn't be placed.");
  const type = tr.doc.type.schema.nodes.changeBlank!;
  for (const { pos, placement, marks } of [...found].reverse()) {
    const $pos = tr.doc.resolve(pos);
    const blank = type.create({ id: placement.id, label: placement.label, value: placement.value ?? null }, null, marks);
    const parent = $pos.parent;
    const index = $pos.index();
    const fits =
      parent.canReplaceWith(index, index + 1, type, marks) && marks.every((mark) => parent.type.allowsMarkType(mark.type));
    try {
      if (!fits) throw new Error();
      blank.check();
    } catch {
      throw new Error("A blank landed where the document can't hold one.");
    }
    tr.replaceWith(pos, pos + 1, blank);
  }
}
