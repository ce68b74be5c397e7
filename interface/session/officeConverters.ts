import {
  base64ToBytes, bytesToBase64, exportPowerPoint, exportWord, importPowerPoint, importWord, readOfficePackage, readTemplateSource,
  renderDiagramsForWord, scanWord,
  type OfficePackage, type SlideSource, type WordSource,
} from "../formats/office";
import type { OfficeFormats, OfficeParts } from "./officeFormats";

// The window's Word and PowerPoint converters behind the session's seam. A
// package is read once; its bytes travel with the parts so the import does not
// inflate it again.

interface ReadPackage {
  bytes: Uint8Array;
  parts: OfficePackage;
}

const opened = (parts: OfficeParts) => parts as ReadPackage;

export const officeConverters: OfficeFormats = {
  async readPackage(base64, signal) {
    const bytes = base64ToBytes(base64);
    const parts = await readOfficePackage(bytes, { signal });
    return { bytes, parts } satisfies ReadPackage;
  },
  scanWord(parts) {
    const { bytes, parts: read } = opened(parts);
    const scan = scanWord(bytes, read);
    return { trackedChanges: scan.trackedChanges, comments: scan.wordComments };
  },
  async importWord(parts, { originalName, importComments }) {
    const { bytes, parts: read } = opened(parts);
    return importWord(bytes, { originalName, importComments, parts: read });
  },
  async importPowerPoint(parts, { originalName }) {
    const { bytes, parts: read } = opened(parts);
    return importPowerPoint(bytes, { originalName, parts: read });
  },
  async exportWord(doc, source, assets) {
    // Diagrams go out as pictures; their warnings come first in the report.
    const diagrams = await renderDiagramsForWord(doc);
    const written = await exportWord(diagrams.doc, source as WordSource, { ...(assets ?? {}), ...diagrams.assets });
    return { contents: bytesToBase64(written.bytes), warnings: [...diagrams.warnings, ...written.warnings] };
  },
  async exportPowerPoint(doc, source) {
    const written = await exportPowerPoint(doc, source as SlideSource);
    return { contents: bytesToBase64(written.bytes), warnings: written.warnings };
  },
  readTemplateSource(path, contents, parts) {
    return readTemplateSource(path, contents, parts === undefined ? undefined : opened(parts).parts);
  },
};
