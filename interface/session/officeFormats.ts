import type { JSONContent } from "@tiptap/core";
import type { AssetTable } from "../editor/assets";
import type { ReviewComment } from "../changes/records";
import type { ImportWarning } from "../formats/office";
import { readTextTemplateSource, type TemplateSource } from "../formats/templateSources";

// Word and PowerPoint reach the session through this seam, so the session road
// is the same whichever converters are wired in.

export type { ImportWarning } from "../formats/office";

export interface OfficeImport {
  doc: JSONContent;
  assets?: AssetTable;
  /** The package kept for the round trip (the document file's `source`). */
  source: unknown;
  comments?: ReviewComment[];
  warnings: ImportWarning[];
}

export interface WordScan {
  trackedChanges: number;
  comments: number;
}

export interface OfficeExport {
  /** The package bytes in base64. */
  contents: string;
  warnings: ImportWarning[];
}

export type OfficeParts = unknown;

export interface OfficeFormats {
  readPackage(base64: string, signal: AbortSignal): Promise<OfficeParts>;
  scanWord(parts: OfficeParts): WordScan;
  importWord(parts: OfficeParts, options: { originalName: string; importComments: boolean }): Promise<OfficeImport>;
  importPowerPoint(parts: OfficeParts, options: { originalName: string }): Promise<OfficeImport>;
  exportWord(doc: JSONContent, source: unknown, assets: AssetTable | null): Promise<OfficeExport>;
  exportPowerPoint(doc: JSONContent, source: unknown): Promise<OfficeExport>;
  /** A document chosen as a template's source; a Word or PowerPoint file comes with its package read. */
  readTemplateSource(path: string, contents: string, parts?: OfficeParts): TemplateSource;
}

export const OFFICE_UNSUPPORTED = "Word and PowerPoint files are not supported in this build.";

const refuse = (): never => {
  throw new Error(OFFICE_UNSUPPORTED);
};

/** Until the converters are wired in, every Office step fails with one clear sentence. */
export const noOfficeFormats: OfficeFormats = {
  readPackage: async () => refuse(),
  scanWord: () => refuse(),
  importWord: async () => refuse(),
  importPowerPoint: async () => refuse(),
  exportWord: async () => refuse(),
  exportPowerPoint: async () => refuse(),
  readTemplateSource: (path, contents, parts) => (parts === undefined ? readTextTemplateSource(path, contents) : refuse()),
};
