import { zipSync } from "fflate";
import { describe, expect, it } from "vitest";
import {
  DECLARED_TOO_LARGE, EXPANDED_TOO_LARGE, MAX_PACKAGE_BYTES, PACKAGE_TOO_LARGE, RelationshipIds, readOfficePackage, readOfficePackageSync,
  readRelationships, resolveTarget, writeOfficePackage,
} from "./officePackage";
import { relsXml, zipParts } from "./testPackages";

const MiB = 1024 * 1024;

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

/** An end-of-directory record alone, declaring a number of entries. */
function directoryDeclaring(count: number): Uint8Array {
  const eocd = new Uint8Array(22);
  const view = new DataView(eocd.buffer);
  view.setUint32(0, 0x06054b50, true);
  view.setUint16(8, count, true);
  view.setUint16(10, count, true);
  return eocd;
}

describe("Office packages", () => {
  it("reads a package of exactly 64 MiB and refuses one byte more before listing anything", () => {
    const overhead = zipSync({ a: new Uint8Array(1) }, { level: 0 }).length - 1;
    const data = new Uint8Array(MAX_PACKAGE_BYTES - overhead);
    const zip = zipSync({ a: data }, { level: 0 });
    expect(zip.length).toBe(MAX_PACKAGE_BYTES);
    expect(readOfficePackageSync(zip).get("a")!.length).toBe(data.length);
    expect(() => readOfficePackageSync(new Uint8Array(MAX_PACKAGE_BYTES + 1))).toThrow(PACKAGE_TOO_LARGE);
  });

  it("refuses a directory declaring 10,001 entries, or an entry declared over 64 MiB, before inflating", () => {
    expect(() => readOfficePackageSync(directoryDeclaring(10_001))).toThrow(DECLARED_TOO_LARGE);
    const small = zipParts({ "a.xml": "<a/>" });
    expect(() => readOfficePackageSync(declareSizes(small, null, 64 * MiB + 1))).toThrow(DECLARED_TOO_LARGE);
    expect(readOfficePackageSync(declareSizes(small, null, 64 * MiB)).get("a.xml")!.length).toBe(4);
  });

  it("stops an entry that inflates past 64 MiB though it declares a small size, in both forms", async () => {
    const bomb = declareSizes(zipSync({ "big.xml": new Uint8Array(64 * MiB + 1) }, { level: 1 }), null, 10);
    expect(() => readOfficePackageSync(bomb)).toThrow(EXPANDED_TOO_LARGE);
    await expect(readOfficePackage(bomb)).rejects.toThrow(EXPANDED_TOO_LARGE);
  });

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

  it("writes a package that reads back to the same parts in the same order", async () => {
    const parts = new Map([["[Content_Types].xml", new Uint8Array([1, 2])], ["word/document.xml", new Uint8Array([3])]]);
    expect([...readOfficePackageSync(await writeOfficePackage(parts))]).toEqual([...parts]);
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
  });
});
