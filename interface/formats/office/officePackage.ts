import { Inflate, inflateSync, zipSync, type Zippable } from "fflate";
import { NS, attr, elementChildren, escapeXml, isElement, parseXml } from "./xml";

// Office files are zip packages of XML parts. The central directory is read
// here, so its declared sizes can be checked before anything is inflated and the
// real sizes counted while inflating: an entry stops the moment it passes a limit.
// fflate inflates and writes.

/** Part name (zip entry name) -> bytes, in the package's order. */
export type OfficePackage = Map<string, Uint8Array>;

export const MAX_PACKAGE_BYTES = 64 * 1024 * 1024;
export const MAX_ENTRY_BYTES = 64 * 1024 * 1024;
export const MAX_EXPANDED_BYTES = 256 * 1024 * 1024;
export const MAX_ENTRIES = 10_000;

export const PACKAGE_TOO_LARGE = "This Office file exceeds the compressed-size limit (64 MiB).";
export const DECLARED_TOO_LARGE =
  "This Office file exceeds Korvel's expansion limits (64 MiB per entry, 256 MiB total, 10,000 entries). Split it into smaller files.";
export const EXPANDED_TOO_LARGE = "This Office file exceeds the expansion limit.";
export const NOT_A_ZIP = "This file is not a readable Office package.";
export const IMPORT_CANCELLED = "Import cancelled";

interface ZipEntry {
  name: string;
  method: number;
  flags: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

const u16 = (b: Uint8Array, i: number) => b[i]! | (b[i + 1]! << 8);
const u32 = (b: Uint8Array, i: number) => (b[i]! | (b[i + 1]! << 8) | (b[i + 2]! << 16) | (b[i + 3]! << 24)) >>> 0;
const u64 = (b: Uint8Array, i: number) => u32(b, i) + u32(b, i + 4) * 2 ** 32;

function damaged(condition: boolean): void {
  if (condition) throw new Error(NOT_A_ZIP);
}

function endOfDirectory(bytes: Uint8Array): { count: number; offset: number } {
  const lowest = Math.max(0, bytes.length - 22 - 65_535);
  for (let i = bytes.length - 22; i >= lowest; i--) {
    if (u32(bytes, i) !== 0x06054b50) continue;
    let count = u16(bytes, i + 10);
    let offset = u32(bytes, i + 16);
    const locator = i - 20;
    if ((count === 0xffff || offset === 0xffffffff) && locator >= 0 && u32(bytes, locator) === 0x07064b50) {
      const record = u64(bytes, locator + 8);
      damaged(!Number.isSafeInteger(record) || record + 56 > bytes.length || u32(bytes, record) !== 0x06064b50);
      count = u64(bytes, record + 32);
      offset = u64(bytes, record + 48);
    }
    return { count, offset };
  }
  throw new Error(NOT_A_ZIP);
}

/** The entries the central directory declares, with the declared-size limits applied as they are listed. */
function listEntries(bytes: Uint8Array): ZipEntry[] {
  const { count, offset } = endOfDirectory(bytes);
  if (!Number.isSafeInteger(count) || count > MAX_ENTRIES) throw new Error(DECLARED_TOO_LARGE);
  const entries: ZipEntry[] = [];
  const decoder = new TextDecoder();
  let at = offset;
  let total = 0;
  for (let n = 0; n < count; n++) {
    damaged(!Number.isSafeInteger(at) || at + 46 > bytes.length || u32(bytes, at) !== 0x02014b50);
    const nameLength = u16(bytes, at + 28);
    const extraLength = u16(bytes, at + 30);
    const commentLength = u16(bytes, at + 32);
    damaged(at + 46 + nameLength + extraLength > bytes.length);
    let compressedSize = u32(bytes, at + 20);
    let size = u32(bytes, at + 24);
    let localOffset = u32(bytes, at + 42);
    // Zip64 keeps the real values in an extra field, in this order, for each field that overflowed.
    for (let e = at + 46 + nameLength; e + 4 <= at + 46 + nameLength + extraLength; ) {
      const id = u16(bytes, e);
      const length = u16(bytes, e + 2);
      if (id === 0x0001) {
        let field = e + 4;
        if (size === 0xffffffff && field + 8 <= e + 4 + length) (size = u64(bytes, field)), (field += 8);
        if (compressedSize === 0xffffffff && field + 8 <= e + 4 + length) (compressedSize = u64(bytes, field)), (field += 8);
        if (localOffset === 0xffffffff && field + 8 <= e + 4 + length) localOffset = u64(bytes, field);
      }
      e += 4 + length;
    }
    const declared = Math.max(compressedSize, size);
    if (!Number.isSafeInteger(declared) || declared < 0 || declared > MAX_ENTRY_BYTES) throw new Error(DECLARED_TOO_LARGE);
    total += declared;
    if (total > MAX_EXPANDED_BYTES) throw new Error(DECLARED_TOO_LARGE);
    const name = decoder.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    entries.push({ name, method: u16(bytes, at + 10), flags: u16(bytes, at + 8), compressedSize, size, localOffset });
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

function compressedData(bytes: Uint8Array, entry: ZipEntry): Uint8Array {
  const at = entry.localOffset;
  damaged(at + 30 > bytes.length || u32(bytes, at) !== 0x04034b50);
  const start = at + 30 + u16(bytes, at + 26) + u16(bytes, at + 28);
  damaged(start + entry.compressedSize > bytes.length);
  if (entry.flags & 1) throw new Error("This Office file is encrypted. Save it without a password and try again.");
  if (entry.method !== 0 && entry.method !== 8) throw new Error("This Office file uses a compression method Korvel cannot read.");
  return bytes.subarray(start, start + entry.compressedSize);
}

const CHUNK = 256 * 1024;

/** Inflation of one entry that stops as soon as the entry or the running total passes its limit. */
class Expansion {
  total = 0;

  *inflate(data: Uint8Array, method: number, declared: number): Generator<void, Uint8Array> {
    if (method === 0) {
      this.count(data.length);
      return data.slice();
    }
    // An entry of one chunk or less is inflated in one call into a buffer of its
    // declared size and a byte more, some ten times quicker than the stream;
    // as in one push to the stream, the work is bounded by the chunk. Only an
    // entry longer than it declares fills that byte; it goes the stream's way.
    if (data.length <= CHUNK) {
      let whole: Uint8Array | undefined;
      try {
        whole = inflateSync(data, { out: new Uint8Array(declared + 1) });
      } catch {
        whole = undefined;
      }
      if (whole && whole.length <= declared) {
        this.count(whole.length);
        yield;
        return whole;
      }
    }
    const pieces: Uint8Array[] = [];
    let length = 0;
    let failure: Error | null = null;
    const inflater = new Inflate((chunk) => {
      length += chunk.length;
      this.count(chunk.length, length);
      pieces.push(chunk);
    });
    for (let at = 0; at < data.length || at === 0; at += CHUNK) {
      try {
        inflater.push(data.subarray(at, at + CHUNK), at + CHUNK >= data.length);
      } catch (error) {
        failure = error instanceof Error && error.message === EXPANDED_TOO_LARGE ? error : new Error(NOT_A_ZIP);
      }
      if (failure) throw failure;
      yield;
    }
    const out = new Uint8Array(length);
    let offset = 0;
    for (const piece of pieces) {
      out.set(piece, offset);
      offset += piece.length;
    }
    return out;
  }

  private count(added: number, entryLength = added): void {
    this.total += added;
    if (entryLength > MAX_ENTRY_BYTES || this.total > MAX_EXPANDED_BYTES) throw new Error(EXPANDED_TOO_LARGE);
  }
}

function* extraction(bytes: Uint8Array): Generator<void, OfficePackage> {
  if (bytes.length > MAX_PACKAGE_BYTES) throw new Error(PACKAGE_TOO_LARGE);
  const entries = listEntries(bytes);
  const expansion = new Expansion();
  const parts: OfficePackage = new Map();
  for (const entry of entries) {
    const data = yield* expansion.inflate(compressedData(bytes, entry), entry.method, entry.size);
    if (entry.name.endsWith("/") && data.length === 0) continue;
    parts.set(entry.name, data);
  }
  return parts;
}

export function readOfficePackageSync(bytes: Uint8Array): OfficePackage {
  const steps = extraction(bytes);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

function cancelReason(signal: AbortSignal): unknown {
  if (signal.reason !== undefined) return signal.reason;
  const error = new Error(IMPORT_CANCELLED);
  error.name = "AbortError";
  return error;
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The package map; gives the page a turn every few megabytes so a cancel can stop it. */
export async function readOfficePackage(bytes: Uint8Array, options: { signal?: AbortSignal } = {}): Promise<OfficePackage> {
  const { signal } = options;
  if (signal?.aborted) throw cancelReason(signal);
  const steps = extraction(bytes);
  for (let n = 1; ; n++) {
    const step = steps.next();
    if (step.done) {
      if (signal?.aborted) throw cancelReason(signal);
      return step.value;
    }
    if (n % 16 === 0) {
      await nextTask();
      if (signal?.aborted) throw cancelReason(signal);
    }
  }
}

// Pictures, sound and video are compressed already: deflating them again costs
// most of the writing and gains nothing, so they are stored as they are.
const COMPRESSED_MEDIA = /\.(?:png|jpe?g|gif|webp|mp3|mp4|m4a|m4v|mov)$/i;
const STORED = { level: 0 } as const;

/**
 * The zip bytes of a package with fflate's default compression, media stored. Written on the
 * page's thread: fflate's worker form needs blob workers, which the page's
 * policy does not allow.
 */
export async function writeOfficePackage(parts: OfficePackage): Promise<Uint8Array> {
  await nextTask();
  const files: Zippable = {};
  for (const [name, data] of parts) files[name] = COMPRESSED_MEDIA.test(name) ? [data, STORED] : data;
  return zipSync(files);
}

// Parts as text.

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export function partText(parts: OfficePackage, name: string): string | undefined {
  const bytes = parts.get(name);
  if (!bytes) return undefined;
  const text = decoder.decode(bytes);
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

export const textBytes = (text: string): Uint8Array => encoder.encode(text);

export function partXml(parts: OfficePackage, name: string): Document | undefined {
  const text = partText(parts, name);
  return text === undefined ? undefined : parseXml(text);
}

// Relationships.

export interface Relationship {
  id: string;
  type: string;
  target: string;
  external: boolean;
}

const folderOf = (part: string) => (part.includes("/") ? part.slice(0, part.lastIndexOf("/")) : "");

export function relationshipsPartOf(part: string): string {
  if (part === "") return "_rels/.rels";
  const folder = folderOf(part);
  const name = part.slice(part.lastIndexOf("/") + 1);
  return folder === "" ? `_rels/${name}.rels` : `${folder}/_rels/${name}.rels`;
}

// Relationships read from a part's bytes: an import and an export each ask for
// the same part's several times, and a document of many links has a long one.
const readRelationshipLists = new WeakMap<Uint8Array, readonly Relationship[]>();

/** The relationships of a part ("" for the package's own), by id. A damaged part has none. */
export function readRelationships(parts: OfficePackage, part: string): Map<string, Relationship> {
  const bytes = parts.get(relationshipsPartOf(part));
  let list = bytes && readRelationshipLists.get(bytes);
  if (!list) {
    list = relationshipsIn(parts, part);
    if (bytes) readRelationshipLists.set(bytes, list);
  }
  return new Map(list.map((rel) => [rel.id, rel]));
}

function relationshipsIn(parts: OfficePackage, part: string): readonly Relationship[] {
  const result = new Map<string, Relationship>();
  let doc: Document | undefined;
  try {
    doc = partXml(parts, relationshipsPartOf(part));
  } catch {
    return [];
  }
  for (const element of elementChildren(doc?.documentElement)) {
    if (!isElement(element, "rel:Relationship")) continue;
    const id = attr(element, "Id");
    const type = attr(element, "Type");
    const target = attr(element, "Target");
    if (id === undefined || type === undefined || target === undefined) continue;
    result.set(id, Object.freeze({ id, type, target, external: attr(element, "TargetMode") === "External" }));
  }
  return [...result.values()];
}

/** The relationship type's last word ("image", "slide", "officeDocument"), so transitional and strict names match alike. */
export const relationshipKind = (type: string) => type.slice(type.lastIndexOf("/") + 1);

export function resolveTarget(ownerPart: string, target: string): string {
  if (target.startsWith("/")) return target.slice(1);
  const segments = folderOf(ownerPart).split("/").filter((s) => s !== "");
  for (const segment of target.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") segments.pop();
    else segments.push(segment);
  }
  return segments.join("/");
}

/** The target of a part's first relationship of a kind, inside the package and present in it. */
export function relatedPart(parts: OfficePackage, owner: string, kind: string, fallback: string): string | undefined {
  for (const rel of readRelationships(parts, owner).values()) {
    if (relationshipKind(rel.type) !== kind || rel.external) continue;
    const target = resolveTarget(owner, rel.target);
    if (parts.has(target)) return target;
    break;
  }
  return parts.has(fallback) ? fallback : undefined;
}

/** Relationships added by an export, reusing an equal one and numbering new ones past every "rId" + digits. */
export class RelationshipIds {
  readonly added: Relationship[] = [];
  // An export asks once per link: looked up by key, not by a scan of every relationship (a
  // document of thousands of links took seconds).
  private readonly byKey = new Map<string, string>();
  private highest = 0;

  constructor(existing: Map<string, Relationship>) {
    for (const rel of existing.values()) this.note(rel);
  }

  idFor(type: string, target: string, external: boolean): string {
    const known = this.byKey.get(relationshipKey(type, target, external));
    if (known !== undefined) return known;
    const rel = { id: `rId${this.highest + 1}`, type, target, external };
    this.added.push(rel);
    this.note(rel);
    return rel.id;
  }

  private note(rel: Relationship): void {
    const key = relationshipKey(rel.type, rel.target, rel.external);
    // The first of equal relationships is the one reused.
    if (!this.byKey.has(key)) this.byKey.set(key, rel.id);
    const match = /^rId(\d+)$/.exec(rel.id);
    if (match) this.highest = Math.max(this.highest, Number(match[1]));
  }
}

const relationshipKey = (type: string, target: string, external: boolean) => `${external ? "e" : "i"}${type}\u0000${target}`;

export function relationshipsXml(relationships: Iterable<Relationship>): string {
  const lines = [...relationships].map(
    (rel) =>
      `<Relationship Id="${escapeXml(rel.id)}" Type="${escapeXml(rel.type)}" Target="${escapeXml(rel.target)}"${rel.external ? ' TargetMode="External"' : ""}/>`,
  );
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="${NS.rel}">${lines.join("")}</Relationships>`;
}

export const RELATIONSHIP_TYPES = {
  image: "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image",
  hyperlink: "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink",
};

// Base64 of packages and images.
export { decodeBase64 as base64ToBytes, encodeBase64 as bytesToBase64 } from "../../editor/assets";
