// Small builders for documents in tests.
import { Editor, type JSONContent } from "@tiptap/core";
import { editorExtensions, type EditorOptions } from "./extensions";
import type { AssetResolver } from "./assets";

type MarkJson = { type: string; attrs?: Record<string, unknown> };

export const comment = (commentId: string): MarkJson => ({ type: "comment", attrs: { commentId } });
export const inserted = (commentId: string, proposalId: string | null = null): MarkJson => ({ type: "insertion", attrs: { commentId, proposalId } });
export const deleted = (commentId: string, proposalId: string | null = null): MarkJson => ({ type: "deletion", attrs: { commentId, proposalId } });
export const bold: MarkJson = { type: "bold" };

export const text = (value: string, ...marks: MarkJson[]): JSONContent => (marks.length ? { type: "text", text: value, marks } : { type: "text", text: value });
export const paragraph = (...content: JSONContent[]): JSONContent => (content.length ? { type: "paragraph", content } : { type: "paragraph" });
export const heading = (level: number, ...content: JSONContent[]): JSONContent => ({ type: "heading", attrs: { level }, content });
export const doc = (...content: JSONContent[]): JSONContent => ({ type: "doc", content });
export const image = (src: string, marks: MarkJson[] = []): JSONContent => ({ type: "image", attrs: { src }, ...(marks.length ? { marks } : {}) });
/** The error a call throws, as text, or "no error". */
export function thrown(run: () => unknown): string {
  try {
    run();
  } catch (error) {
    return String(error);
  }
  return "no error";
}

export const bulletList = (...items: JSONContent[][]): JSONContent => ({
  type: "bulletList",
  content: items.map((content) => ({ type: "listItem", content })),
});

// Editors made for a test are destroyed after it, so that no view timer of theirs
// fires once the test environment is gone.
const liveEditors = new Set<Editor>();

export function makeEditor(content: JSONContent, options: EditorOptions = {}, resolver?: AssetResolver): Editor {
  const editor = new Editor({ extensions: editorExtensions(resolver, null, options), content });
  liveEditors.add(editor);
  return editor;
}

export function destroyTestEditors(): void {
  for (const editor of liveEditors) if (!editor.isDestroyed) editor.destroy();
  liveEditors.clear();
}

/** The document as [text, mark names with their comment ids] per text node, block by block. */
export function describeText(editor: Editor): string[][] {
  const blocks: string[][] = [];
  editor.state.doc.descendants((node) => {
    if (!node.isTextblock) return true;
    const line: string[] = [];
    node.forEach((child) => {
      const marks = child.marks.map((m) => (m.attrs.commentId ? `${m.type.name}:${m.attrs.commentId}` : m.type.name));
      line.push(child.isText ? `${child.text}${marks.length ? ` [${marks.join(" ")}]` : ""}` : `<${child.type.name}>`);
    });
    blocks.push(line);
    return false;
  });
  return blocks;
}
