import { describe, expect, it } from "vitest";
import { contentHash, textContentHash } from "./contentHash";

describe("contentHash", () => {
  it.each([
    ["abc", "1a47e90b1d4ea1dc3"],
    ["", "811c9dc5010001930"],
  ])("of %j is %s", (text, id) => {
    expect(textContentHash(text)).toBe(id);
  });

  it("tells bytes apart by position and counts them in hexadecimal", () => {
    const a = contentHash(new Uint8Array([1, 2]));
    const b = contentHash(new Uint8Array([2, 1]));
    expect(a).not.toBe(b);
    expect(contentHash(new Uint8Array(300))).toMatch(/^[0-9a-f]{16}12c$/);
    // UTF-8, not UTF-16: "é" is two bytes.
    expect(textContentHash("é").endsWith("2")).toBe(true);
  });
});
