import { readTextTemplateSource, baseName, extensionOf, type TemplateSource } from "../templateSources";
import { base64ToBytes, type OfficePackage } from "./officePackage";
import { importPowerPoint } from "./slideImport";
import { importWord } from "./wordImport";

// A document chosen on disk as the source of a new template, Word and
// PowerPoint included; the other kinds are read as text.

export { ALREADY_TEMPLATE, UNSUPPORTED_SOURCE, checkTemplateSourcePath, type TemplateSource } from "../templateSources";

/** The source's tree; contents are base64 for Word and PowerPoint, text otherwise. Readers' failures are thrown. */
export function readTemplateSource(path: string, contents: string, parts?: OfficePackage): TemplateSource {
  const name = baseName(path);
  switch (extensionOf(path)) {
    case ".docx": {
      const bytes = parts ? new Uint8Array() : base64ToBytes(contents);
      const { doc } = importWord(bytes, { originalName: name || "document.docx", importComments: false, ...(parts ? { parts } : {}) });
      return { ok: true, doc, privateTerms: [] };
    }
    case ".pptx": {
      const bytes = parts ? new Uint8Array() : base64ToBytes(contents);
      const { doc } = importPowerPoint(bytes, { originalName: name || "presentation.pptx", ...(parts ? { parts } : {}) });
      return { ok: true, doc, privateTerms: [] };
    }
    default:
      return readTextTemplateSource(path, contents);
  }
}
