import type { JSONContent } from "@tiptap/core";

// The export form drops every pending proposal as if rejected and every review
// and privacy mark; it feeds each saved document's Markdown and every export
// (`editor/changeMarkdown.ts` writes its Markdown).

const CLEANED_MARKS = new Set(["comment", "insertion", "deletion", "private", "notPrivate"]);

const carriesInsertion = (node: JSONContent) => (node.marks ?? []).some((mark) => mark.type === "insertion");

function holdsInlineContent(node: JSONContent): boolean {
  if (node.type === "text" || node.type === "image" || node.type === "hardBreak" || node.type === "changeBlank") return true;
  return (node.content ?? []).some(holdsInlineContent);
}

/** Nodes cleaned already, by the node given: a write of a tree sharing nodes with one written before cleans only the others. */
export type CleanedNodes = WeakMap<JSONContent, JSONContent | null>;

function cleanContent(content: readonly JSONContent[], memo: CleanedNodes | null): JSONContent[] {
  const cleaned = content.map((node) => cleanNode(node, memo));
  // Blocks without inline content that a whole replacement inserted among its
  // inserted blocks carry no mark; they go with the blocks around them.
  const first = cleaned.indexOf(null);
  const last = cleaned.lastIndexOf(null);
  for (let i = first + 1; i < last; i++) {
    if (cleaned[i] !== null && !holdsInlineContent(content[i]!)) cleaned[i] = null;
  }
  return cleaned.filter((node): node is JSONContent => node !== null);
}

function cleanNode(node: JSONContent, memo: CleanedNodes | null): JSONContent | null {
  // Only nodes with content are noted: a text is cleaned with its block.
  if (memo === null || !node.content) return cleanedNode(node, memo);
  const known = memo.get(node);
  if (known !== undefined) return known;
  const result = cleanedNode(node, memo);
  memo.set(node, result);
  return result;
}

function cleanedNode(node: JSONContent, memo: CleanedNodes | null): JSONContent | null {
  if (node.type === "changeBlank" || carriesInsertion(node)) return null;
  const result: JSONContent = { ...node };
  if (node.marks) {
    const marks = node.marks.filter((mark) => !CLEANED_MARKS.has(mark.type));
    if (marks.length > 0) result.marks = marks;
    else delete result.marks;
  }
  if (node.content) {
    const content = cleanContent(node.content, memo);
    if (node.content.length > 0 && content.length === 0) return null;
    result.content = content;
  }
  return result;
}

export function cleanForExport(doc: JSONContent, memo: CleanedNodes | null = null): JSONContent {
  const result: JSONContent = { ...doc };
  if (doc.attrs) {
    const { korvelPrivateTerms: _terms, ...attrs } = doc.attrs;
    if (Object.keys(attrs).length > 0) result.attrs = attrs;
    else delete result.attrs;
  }
  const content = cleanContent(doc.content ?? [], memo);
  result.content = content.length > 0 ? content : [{ type: "paragraph" }];
  return result;
}
