// Korvel's Markdown round trip as the corpus bench times it, bundled for Node:
// the dump compares its output before and after a change, and a CPU profile of
// it is easier to take there.
import { markdownFileText } from "../../interface/editor/markdown";
import { importMarkdown, type ImportedMarkdown } from "../../interface/formats/markdownImport";

export function markdownTrip(source: string): { imported: ImportedMarkdown; text: string } {
  const imported = importMarkdown(source);
  return { imported, text: markdownFileText(imported.doc) };
}

/** The export alone, and its shortcuts, for timing it with one of them off and on in turn. */
export { markdownFileText, writerShortcuts } from "../../interface/editor/markdown";
export { importMarkdown };
