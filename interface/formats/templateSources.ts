import type { JSONContent } from "@tiptap/core";
import { parseMarkdownDocument } from "../editor/markdown";
import { readDocumentFile } from "./mdannFile";
import { baseName, extensionOf } from "./paths";

export { baseName, extensionOf };

// A document chosen on disk as the source of a new template: whether its kind
// can serve, and the tree of a Markdown or Korvel file with the private terms
// it carries. Word and PowerPoint sources are read by the Office code
// (office/templateSources.ts), which loads only when such a file is chosen.

export const ALREADY_TEMPLATE =
  "That file is already a template. Open it to draft a document from it, or use Open ▾ → Edit template… to change it.";
export const UNSUPPORTED_SOURCE =
  "Choose a Word (.docx), PowerPoint (.pptx), Markdown (.md) or Korvel (.mdann) document to make a template from.";

const ENTITY_KIND = /^[A-Z][A-Z0-9_]{1,31}$/;

/** Nothing when the file can serve, else the message to show. */
export function checkTemplateSourcePath(path: string): string | undefined {
  const extension = extensionOf(path);
  if (extension === ".mdannt") return ALREADY_TEMPLATE;
  return [".docx", ".pptx", ".md", ".mdann"].includes(extension) ? undefined : UNSUPPORTED_SOURCE;
}

export type TemplateSource =
  | { ok: true; doc: JSONContent; privateTerms: [string, string][] }
  | { ok: false; reason: "template" | "unsupported"; message: string };

export const OFFICE_SOURCE = "A Word or PowerPoint source is read by the Office code.";

/** The tree of a text source; readers' failures are thrown. */
export function readTextTemplateSource(path: string, contents: string): TemplateSource {
  switch (extensionOf(path)) {
    case ".docx":
    case ".pptx":
      throw new Error(OFFICE_SOURCE);
    case ".md":
      return { ok: true, doc: parseMarkdownDocument(contents), privateTerms: [] };
    case ".mdann": {
      const file = readDocumentFile(contents);
      if (file.template?.kind === "authoring") return { ok: false, reason: "template", message: ALREADY_TEMPLATE };
      const terms: [string, string][] = [];
      const seen = new Set<string>();
      for (const term of file.privacy?.manual ?? []) {
        if (term.value.trim() === "" || seen.has(term.value)) continue;
        seen.add(term.value);
        terms.push([term.value, term.kind !== undefined && ENTITY_KIND.test(term.kind) ? term.kind : "MANUAL"]);
      }
      return { ok: true, doc: file.doc, privateTerms: terms };
    }
    case ".mdannt":
      return { ok: false, reason: "template", message: ALREADY_TEMPLATE };
    default:
      return { ok: false, reason: "unsupported", message: UNSUPPORTED_SOURCE };
  }
}
