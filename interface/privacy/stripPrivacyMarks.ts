import type { JSONContent } from "@tiptap/core";

// Privacy information travels in the file's own privacy record, never in the
// document tree that is written out.

const PRIVACY_MARKS = new Set(["private", "notPrivate"]);

/** A copy of the node without the private-terms registry and privacy marks; untouched subtrees are shared. */
export function stripPrivacyMarks(node: JSONContent): JSONContent {
  let result: JSONContent | null = null;
  const copy = (): JSONContent => (result ??= { ...node });
  if (node.attrs && Object.hasOwn(node.attrs, "korvelPrivateTerms")) {
    const { korvelPrivateTerms: _terms, ...attrs } = node.attrs;
    if (Object.keys(attrs).length > 0) copy().attrs = attrs;
    else delete copy().attrs;
  }
  if (node.marks?.some((mark) => PRIVACY_MARKS.has(mark.type))) {
    const marks = node.marks.filter((mark) => !PRIVACY_MARKS.has(mark.type));
    if (marks.length > 0) copy().marks = marks;
    else delete copy().marks;
  }
  if (node.content) {
    const content = node.content.map(stripPrivacyMarks);
    if (content.some((child, i) => child !== node.content![i])) copy().content = content;
  }
  return result ?? node;
}
