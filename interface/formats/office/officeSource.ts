import type { AssetRecord } from "../../editor/assets";
import { checkImageBytes } from "../../editor/limits";
import { contentHash } from "../contentHash";
import { bytesToBase64, type OfficePackage } from "./officePackage";
import type { WordDefaults, WordStyle } from "./wordStyles";
import { mediaTypeForName } from "../../editor/assets";

// The imported package kept in a document for the round trip, and the image
// assets both importers take from a package.

export interface WordSource {
  kind: "docx";
  originalName: string;
  package: string;
  styles: Record<string, WordStyle>;
  defaults: WordDefaults;
  sectPr?: string;
  importedAt: number;
  importerVersion: number;
}

export interface SlideSource {
  kind: "pptx";
  originalName: string;
  package: string;
  slides: { path: string; notesPath?: string }[];
  importedAt: number;
  importerVersion: number;
}

export type OfficeSource = WordSource | SlideSource;

export const IMPORTER_VERSION = 1;

export interface ImageMeta {
  width?: number;
  height?: number;
  alt?: string;
}

/** Pixels from EMU, as the importers store sizes; 0 counts as absent. */
export function emuToPixels(emu: number | undefined): number | undefined {
  if (emu === undefined) return undefined;
  const pixels = Math.round(emu / 9_525);
  return pixels === 0 ? undefined : pixels;
}

/** Image parts turned into assets by content hash: the first use of equal bytes makes the record. */
export class PackageImages {
  readonly assets: Record<string, AssetRecord> = {};

  constructor(private readonly parts: OfficePackage) {}

  /** The asset id of a part that exists; throws when it is over the image limit. */
  add(part: string, meta: ImageMeta): string {
    const bytes = this.parts.get(part)!;
    checkImageBytes(bytes.length);
    const id = contentHash(bytes);
    if (!Object.hasOwn(this.assets, id)) {
      const asset: AssetRecord = { mime: mediaTypeForName(part), data: bytesToBase64(bytes), originalPart: part };
      if (meta.width) asset.width = meta.width;
      if (meta.height) asset.height = meta.height;
      if (meta.alt) asset.alt = meta.alt;
      this.assets[id] = asset;
    }
    return id;
  }
}
