import { checkDocumentLimits } from "./limits";

// Embedded images live in the document's asset table, never in the tree: an image
// node's source is `asset:` + id and the session's AssetStore holds the bytes.

export interface AssetRecord {
  mime: string;
  data: string;
  originalPart?: string;
  width?: number;
  height?: number;
  alt?: string;
}

export type AssetTable = Readonly<Record<string, AssetRecord>>;

const ASSET_PREFIX = "asset:";

export const isAssetSrc = (src: unknown): src is string => typeof src === "string" && src.startsWith(ASSET_PREFIX);
export const assetIdOf = (src: string): string => (isAssetSrc(src) ? src.slice(ASSET_PREFIX.length) : src);
export const assetSrc = (id: string): string => ASSET_PREFIX + id;

const TYPE_BY_EXTENSION: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  bmp: "image/bmp",
  tif: "image/tiff",
  tiff: "image/tiff",
  svg: "image/svg+xml",
  webp: "image/webp",
  emf: "image/x-emf",
  wmf: "image/x-wmf",
};

const EXTENSION_BY_TYPE: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/bmp": "bmp",
  "image/tiff": "tiff",
  "image/svg+xml": "svg",
  "image/webp": "webp",
  "image/x-emf": "emf",
  "image/x-wmf": "wmf",
};

export function mediaTypeForExtension(ext: string): string | undefined {
  return Object.hasOwn(TYPE_BY_EXTENSION, ext) ? TYPE_BY_EXTENSION[ext] : undefined;
}

export function mediaTypeForName(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const ext = dot < 0 ? "" : fileName.slice(dot + 1).toLowerCase();
  return mediaTypeForExtension(ext) ?? "application/octet-stream";
}

export function extensionForMediaType(type: string): string {
  return Object.hasOwn(EXTENSION_BY_TYPE, type) ? EXTENSION_BY_TYPE[type]! : "bin";
}

/**
 * Base64 of bytes, in slices so a large image never builds a huge argument list;
 * each slice is handed over as it is, which is several times quicker than
 * spreading it.
 */
export function encodeBase64(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let i = 0; i < bytes.length; i += 0x8000) pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]));
  return btoa(pieces.join(""));
}

export function decodeBase64(data: string): Uint8Array<ArrayBuffer> {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function blobAddressesAvailable(): boolean {
  return typeof URL !== "undefined" && typeof URL.createObjectURL === "function" && typeof Blob !== "undefined";
}

export interface Dimensions {
  width: number;
  height: number;
}

export class AssetStore {
  private table: AssetTable = Object.freeze({});
  private readonly addresses = new Map<string, string>();

  setAssets(table?: AssetTable | null): void {
    const next = table ?? {};
    checkDocumentLimits({ assets: next });
    this.revokeAddresses();
    this.table = Object.isFrozen(next) ? next : Object.freeze({ ...next });
  }

  getAssets(): AssetTable {
    return this.table;
  }

  getAsset(id: string): AssetRecord | undefined {
    return Object.hasOwn(this.table, id) ? this.table[id] : undefined;
  }

  /** Adds a record unless the id is taken; equal bytes keep their first record. */
  addAsset(id: string, record: AssetRecord): AssetTable {
    if (this.getAsset(id)) return this.table;
    const next = Object.freeze({ ...this.table, [id]: record });
    checkDocumentLimits({ assets: next });
    this.table = next;
    return this.table;
  }

  setDimensions(id: string, { width, height }: Dimensions): AssetTable {
    const record = this.getAsset(id);
    if (record) this.table = Object.freeze({ ...this.table, [id]: { ...record, width, height } });
    return this.table;
  }

  resolveSrc(src: string | null | undefined): string {
    if (src == null) return "";
    if (!isAssetSrc(src)) return src;
    const id = assetIdOf(src);
    const cached = this.addresses.get(id);
    if (cached !== undefined) return cached;
    const record = this.getAsset(id);
    if (!record) return "";
    const address = blobAddressesAvailable()
      ? URL.createObjectURL(new Blob([decodeBase64(record.data)], { type: record.mime }))
      : `data:${record.mime};base64,${record.data}`;
    this.addresses.set(id, address);
    return address;
  }

  async measureAsset(id: string): Promise<Dimensions | undefined> {
    if (!blobAddressesAvailable() || typeof Image === "undefined") return undefined;
    const address = this.resolveSrc(assetSrc(id));
    if (address === "") return undefined;
    return new Promise((resolve) => {
      const image = new Image();
      image.onload = () => {
        const { naturalWidth: width, naturalHeight: height } = image;
        resolve(width > 0 && height > 0 ? { width, height } : undefined);
      };
      image.onerror = () => resolve(undefined);
      image.src = address;
    });
  }

  private revokeAddresses(): void {
    for (const address of this.addresses.values()) {
      if (address.startsWith("blob:")) URL.revokeObjectURL(address);
    }
    this.addresses.clear();
  }
}

/** Serves editors that are given no resolver of their own. */
export const defaultAssetStore = new AssetStore();

export type AssetResolver = Pick<AssetStore, "resolveSrc">;
