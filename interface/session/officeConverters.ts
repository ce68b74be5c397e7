import type { OfficePackage, SlideSource, WordSource } from "../formats/office";
import { readTextTemplateSource } from "../formats/templateSources";
import type { OfficeFormats, OfficeParts } from "./officeFormats";

// The window's Word and PowerPoint converters behind the session's seam. The
// Office code is its own module, loaded when a Word or PowerPoint file is first
// read or written, so the window starts without it. A package is read once; its
// bytes travel with the parts so the import does not inflate it again.

type Office = typeof import("../formats/office");

let loading: Promise<Office> | null = null;
const office = (): Promise<Office> => (loading ??= import("../formats/office"));

interface ReadPackage {
  office: Office;
  bytes: Uint8Array;
  parts: OfficePackage;
}

const opened = (parts: OfficeParts) => parts as ReadPackage;

export const officeConverters: OfficeFormats = {
  async readPackage(base64, signal) {
    const loaded = await office();
    const bytes = loaded.base64ToBytes(base64);
    const parts = await loaded.readOfficePackage(bytes, { signal });
    return { office: loaded, bytes, parts } satisfies ReadPackage;
  },
  scanWord(parts) {
    const { office: loaded, bytes, parts: read } = opened(parts);
    const scan = loaded.scanWord(bytes, read);
    return { trackedChanges: scan.trackedChanges, comments: scan.wordComments };
  },
  async importWord(parts, { originalName, importComments }) {
    const { office: loaded, bytes, parts: read } = opened(parts);
    return loaded.importWord(bytes, { originalName, importComments, parts: read });
  },
  async importPowerPoint(parts, { originalName }) {
    const { office: loaded, bytes, parts: read } = opened(parts);
    return loaded.importPowerPoint(bytes, { originalName, parts: read });
  },
  async exportWord(doc, source, assets) {
    const loaded = await office();
    // Diagrams go out as pictures; their warnings come first in the report.
    const diagrams = await loaded.renderDiagramsForWord(doc);
    const written = await loaded.exportWord(diagrams.doc, source as WordSource, { ...(assets ?? {}), ...diagrams.assets });
    return { contents: loaded.bytesToBase64(written.bytes), warnings: [...diagrams.warnings, ...written.warnings] };
  },
  async exportPowerPoint(doc, source) {
    const loaded = await office();
    const written = await loaded.exportPowerPoint(doc, source as SlideSource);
    return { contents: loaded.bytesToBase64(written.bytes), warnings: written.warnings };
  },
  readTemplateSource(path, contents, parts) {
    if (parts === undefined) return readTextTemplateSource(path, contents);
    const { office: loaded, parts: read } = opened(parts);
    return loaded.readTemplateSource(path, contents, read);
  },
};
