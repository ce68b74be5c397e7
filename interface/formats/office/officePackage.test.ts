import { zipSync } from "fflate";
import { describe, expect, it } from "vitest";
import {
  DECLARED_TOO_LARGE, EXPANDED_TOO_LARGE, MAX_PACKAGE_BYTES, PACKAGE_TOO_LARGE, RelationshipIds, readOfficePackage, readOfficePackageSync,
  readRelationships, resolveTarget, writeOfficePackage,
} from "./officePackage";
import { relsXml, zipParts } from "./testPackages";

const MiB = 1024 * 1024;
// Tests that move 64 MiB get room for a busy machine.
const HEAVY = 60_000;

/** Sets the sizes the central directory declares for every entry. */
function declareSizes(zip: Uint8Array, compressed: number | null, size: number): Uint8Array {
  const copy = zip.slice();
  const view = new DataView(copy.buffer);
  for (let i = 0; i + 4 <= copy.length; i++) {
    if (view.getUint32(i, true) !== 0x02014b50) continue;
    if (compressed !== null) view.setUint32(i + 20, compressed, true);
    view.setUint32(i + 24, size, true);
  }
  return copy;
}

/** A deflate stream of zeros written by hand (one fixed-Huffman block of 258-byte copies), so no test compresses 64 MiB. */
function zerosDeflated(length: number): Uint8Array {
  const out = new Uint8Array(Math.ceil(length / 258) * 2 + 16);
  let at = 0;
  let bit = 0;
  const put = (value: number, count: number) => {
    for (let i = 0; i < count; i++) {
      if ((value >> i) & 1) out[at]! |= 1 << bit;
      if (++bit === 8) (bit = 0), at++;
    }
  };
  const code = (value: number, count: number) => {
    for (let i = count - 1; i >= 0; i--) put((value >> i) & 1, 1);
  };
  put(1, 1);
  put(1, 2);
  code(0x30, 8);
  let left = length - 1;
  for (; left >= 258; left -= 258) code(0b11000101, 8), code(0, 5);
  for (; left > 0; left--) code(0x30, 8);
  code(0, 7);
  return out.subarray(0, at + 1);
}

/** A one-entry zip around given deflated bytes, declaring the sizes asked for. */
function zipOfDeflated(name: string, data: Uint8Array, declared: number): Uint8Array {
  const nameBytes = new TextEncoder().encode(name);
  const local = new Uint8Array(30 + nameBytes.length);
  const central = new Uint8Array(46 + nameBytes.length);
  const end = new Uint8Array(22);
  const [l, c, e] = [local, central, end].map((b) => new DataView(b.buffer));
  l!.setUint32(0, 0x04034b50, true);
  l!.setUint16(8, 8, true);
  l!.setUint16(26, nameBytes.length, true);
  local.set(nameBytes, 30);
  c!.setUint32(0, 0x02014b50, true);
  c!.setUint16(10, 8, true);
  c!.setUint32(20, data.length, true);
  c!.setUint32(24, declared, true);
  c!.setUint16(28, nameBytes.length, true);
  central.set(nameBytes, 46);
  e!.setUint32(0, 0x06054b50, true);
  e!.setUint16(8, 1, true);
  e!.setUint16(10, 1, true);
  e!.setUint32(12, central.length, true);
  e!.setUint32(16, local.length + data.length, true);
  const zip = new Uint8Array(local.length + data.length + central.length + end.length);
  zip.set(local);
  zip.set(data, local.length);
  zip.set(central, local.length + data.length);
  zip.set(end, local.length + data.length + central.length);
  return zip;
}

/** An end-of-directory record alone, declaring a number of entries. */
function directoryDeclaring(count: number): Uint8Array {
  const eocd = new Uint8Array(22);
  const view = new DataView(eocd.buffer);
  view.setUint32(0, 0x06054b50, true);
  view.setUint16(8, count, true);
  view.setUint16(10, count, true);
  return eocd;
}

/** Each entry's name and compression method, from the local headers in order. */
function entryMethods(zip: Uint8Array): [string, number][] {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const out: [string, number][] = [];
  for (let at = 0; view.getUint32(at, true) === 0x04034b50; ) {
    const nameLength = view.getUint16(at + 26, true);
    const name = new TextDecoder().decode(zip.subarray(at + 30, at + 30 + nameLength));
    out.push([name, view.getUint16(at + 8, true)]);
    at += 30 + nameLength + view.getUint16(at + 28, true) + view.getUint32(at + 18, true);
  }
  return out;
}

describe("Office packages", () => {
  it("reads a package of exactly 64 MiB and refuses one byte more before listing anything", () => {
    const overhead = zipSync({ a: new Uint8Array(1) }, { level: 0 }).length - 1;
    const data = new Uint8Array(MAX_PACKAGE_BYTES - overhead);
    const zip = zipSync({ a: data }, { level: 0 });
    expect(zip.length).toBe(MAX_PACKAGE_BYTES);
    expect(readOfficePackageSync(zip).get("a")!.length).toBe(data.length);
    expect(() => readOfficePackageSync(new Uint8Array(MAX_PACKAGE_BYTES + 1))).toThrow(PACKAGE_TOO_LARGE);
  }, HEAVY);

  it("refuses a directory declaring 10,001 entries, or an entry declared over 64 MiB, before inflating", () => {
    expect(() => readOfficePackageSync(directoryDeclaring(10_001))).toThrow(DECLARED_TOO_LARGE);
    const small = zipParts({ "a.xml": "<a/>" });
    expect(() => readOfficePackageSync(declareSizes(small, null, 64 * MiB + 1))).toThrow(DECLARED_TOO_LARGE);
    expect(readOfficePackageSync(declareSizes(small, null, 64 * MiB)).get("a.xml")!.length).toBe(4);
  });

  it("stops an entry that inflates past 64 MiB though it declares a small size, in both forms", async () => {
    const fits = readOfficePackageSync(zipOfDeflated("fits.xml", zerosDeflated(MiB), 10)).get("fits.xml")!;
    expect([fits.length, fits.every((b) => b === 0)]).toEqual([MiB, true]);
    const bomb = zipOfDeflated("big.xml", zerosDeflated(64 * MiB + 1), 10);
    expect(() => readOfficePackageSync(bomb)).toThrow(EXPANDED_TOO_LARGE);
    await expect(readOfficePackage(bomb)).rejects.toThrow(EXPANDED_TOO_LARGE);
  }, HEAVY);

  it("fails with the signal's reason when cancelled before, and with AbortError while extracting", async () => {
    const zip = zipParts(Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`p${i}.xml`, "<a/>".repeat(1000)])));
    const before = new AbortController();
    before.abort(new Error("stop"));
    await expect(readOfficePackage(zip, { signal: before.signal })).rejects.toThrow("stop");
    const during = new AbortController();
    const reading = readOfficePackage(zip, { signal: during.signal });
    during.abort();
    await expect(reading).rejects.toThrow(expect.objectContaining({ name: "AbortError" }));
    const fresh = await readOfficePackage(zip, { signal: new AbortController().signal });
    expect(fresh.size).toBe(40);
  });

  it("writes a package that reads back to the same parts in the same order, pictures and video stored, the rest deflated", async () => {
    const xml = new TextEncoder().encode("<a/>".repeat(500));
    const parts = new Map([
      ["[Content_Types].xml", new Uint8Array([1, 2])],
      ["word/document.xml", xml],
      ["word/media/image1.png", xml],
      ["ppt/media/photo.JPEG", xml],
      ["ppt/media/clip.mp4", xml],
      ["ppt/embeddings/drawing.emf", xml],
    ]);
    const written = await writeOfficePackage(parts);
    expect([...readOfficePackageSync(written)]).toEqual([...parts]);
    expect(entryMethods(written)).toEqual([
      ["[Content_Types].xml", 8],
      ["word/document.xml", 8],
      ["word/media/image1.png", 0],
      ["ppt/media/photo.JPEG", 0],
      ["ppt/media/clip.mp4", 0],
      ["ppt/embeddings/drawing.emf", 8],
    ]);
  });

  it("reads entries inflated in one call and through the stream alike", () => {
    // Over one chunk compressed, an entry goes through the stream; under it, in one call.
    let seed = 2_463_534_242;
    const noise = Uint8Array.from({ length: 300 * 1024 }, () => {
      seed = (seed ^ (seed << 13)) >>> 0;
      seed ^= seed >>> 17;
      seed = (seed ^ (seed << 5)) >>> 0;
      return seed & 255;
    });
    const text = new TextEncoder().encode("<w:t>words</w:t>".repeat(20_000));
    const read = readOfficePackageSync(zipSync({ "media/noise.bin": noise, "word/document.xml": text }));
    expect([read.get("media/noise.bin"), read.get("word/document.xml")]).toEqual([noise, text]);
  });

  it("resolves relationship targets and numbers new relationships past existing rId numbers", () => {
    expect(resolveTarget("ppt/slides/slide1.xml", "../media/./image1.png")).toBe("ppt/media/image1.png");
    expect(resolveTarget("word/document.xml", "/customXml/item1.xml")).toBe("customXml/item1.xml");
    const pkg = readOfficePackageSync(
      zipParts({ "word/_rels/document.xml.rels": relsXml([{ id: "rId4", type: "styles", target: "styles.xml" }, { id: "rIdX", type: "image", target: "media/a.png" }]) }),
    );
    const rels = readRelationships(pkg, "word/document.xml");
    expect([...rels.keys()]).toEqual(["rId4", "rIdX"]);
    const ids = new RelationshipIds(rels);
    expect(ids.idFor(rels.get("rIdX")!.type, "media/a.png", false)).toBe("rIdX");
    expect(ids.idFor("t", "https://a.example/", true)).toBe("rId5");
    expect(ids.idFor("t", "https://a.example/", true)).toBe("rId5");
    expect(ids.idFor("t", "https://b.example/", true)).toBe("rId6");
    // The same target inside the package is another relationship.
    expect(ids.idFor("t", "https://a.example/", false)).toBe("rId7");
    expect(ids.added.map((rel) => rel.id)).toEqual(["rId5", "rId6", "rId7"]);
  });

  it("reuses the first of equal relationships, and reads each package's own", () => {
    const rels = (target: string) => relsXml([{ id: "rId2", type: "image", target }, { id: "rId9", type: "image", target }]);
    const first = readOfficePackageSync(zipParts({ "word/_rels/document.xml.rels": rels("media/a.png") }));
    const read = readRelationships(first, "word/document.xml");
    expect(new RelationshipIds(read).idFor(read.get("rId2")!.type, "media/a.png", false)).toBe("rId2");
    // A second read of the same part is its own map, equal to the first.
    const again = readRelationships(first, "word/document.xml");
    expect(again).not.toBe(read);
    expect(again).toEqual(read);
    const other = readOfficePackageSync(zipParts({ "word/_rels/document.xml.rels": rels("media/b.png") }));
    expect([...readRelationships(other, "word/document.xml").values()].map((rel) => rel.target)).toEqual(["media/b.png", "media/b.png"]);
  });
});
