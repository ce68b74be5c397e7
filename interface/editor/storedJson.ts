import type { JSONContent } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { childWindow } from "../changes/childDiff";
import { NodeCache, onNodeCacheReset } from "../changes/nodeCaches";

// The document as a file stores it: privacy marks and the private-terms attribute
// travel in the file's privacy record instead. Each node's JSON is kept per node
// object, so a save after a small edit rebuilds only the changed path. The
// returned objects are shared between saves and must not be modified.

const PRIVACY_MARKS = new Set(["private", "notPrivate"]);
const storedCache = new NodeCache<JSONContent>();

// The last top-level node whose JSON was built: the next one is usually its
// edited version, so only the children in the edited window are looked at.
let lastRoot: PmNode | null = null;
onNodeCacheReset(() => {
  lastRoot = null;
});

export function storedDocumentJson(node: PmNode): JSONContent {
  const json = storedJsonFrom(lastRoot, node);
  lastRoot = node;
  return json;
}

function storedJsonFrom(before: PmNode | null, node: PmNode): JSONContent {
  const cached = storedCache.get(node);
  if (cached) return cached;
  const json: JSONContent = { type: node.type.name };
  const attrs: Record<string, unknown> = { ...node.attrs };
  delete attrs.korvelPrivateTerms;
  if (Object.keys(attrs).length > 0) json.attrs = attrs;
  // Members in the file's order: type, attrs, marks, then text or content.
  const marks = node.marks.filter((mark) => !PRIVACY_MARKS.has(mark.type.name)).map((mark) => mark.toJSON() as { type: string });
  if (marks.length > 0) json.marks = marks;
  if (node.isText) json.text = node.text!;
  else if (node.childCount > 0) json.content = storedContent(before, node);
  storedCache.set(node, json);
  return json;
}

function storedContent(before: PmNode | null, node: PmNode): JSONContent[] {
  const previous = before && before.type === node.type ? storedCache.get(before)?.content : undefined;
  if (!before || !previous) {
    const content: JSONContent[] = [];
    node.forEach((child) => content.push(storedJsonFrom(null, child)));
    return content;
  }
  const { start, endBefore, endAfter } = childWindow(before, node);
  // As many children as before (typing in a block): one copy, then the changed ones.
  if (endBefore === endAfter) {
    const content = previous.slice();
    // One child replaced by one: most likely the same block edited, so look inside it the same way.
    const inner = endBefore - start === 1 ? before.child(start) : null;
    for (let i = start; i < endAfter; i++) content[i] = storedJsonFrom(inner, node.child(i));
    return content;
  }
  const content = previous.slice(0, start);
  for (let i = start; i < endAfter; i++) content.push(storedJsonFrom(null, node.child(i)));
  for (let i = endBefore; i < previous.length; i++) content.push(previous[i]!);
  return content;
}

const markTypeCache = new NodeCache<Map<string, boolean>>();

/** Whether the node or anything inside it carries a mark of the type; cached per node. */
export function subtreeHasMarkType(node: PmNode, typeName: string): boolean {
  let answers = markTypeCache.get(node);
  if (!answers) markTypeCache.set(node, (answers = new Map()));
  const known = answers.get(typeName);
  if (known !== undefined) return known;
  let found = node.marks.some((mark) => mark.type.name === typeName);
  for (let i = 0; !found && i < node.childCount; i++) found = subtreeHasMarkType(node.child(i), typeName);
  answers.set(typeName, found);
  return found;
}
