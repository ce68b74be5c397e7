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

  // The text's hash is the hash of the bytes an encoder writes, lone surrogates included.
  it.each([
    ["ASCII", "plain text\n"],
    ["two-byte", "Grüße, café"],
    ["three-byte", "中文 — “quoted” \u0800\uffff"],
    ["astral", "😀 \u{10000}\u{10ffff}"],
    ["a lone high surrogate, also last", "a\ud83db\ud83d"],
    ["lone low surrogates", "a\ude00b\udc00\udfff"],
    ["a low before a high", "\ude00\ud83d"],
    ["every boundary", "\u007f\u0080\u07ff\u0800\ud7ff\ue000"],
  ])("of %s text is the hash of its UTF-8 bytes", (_, text) => {
    expect(textContentHash(text)).toBe(contentHash(new TextEncoder().encode(text)));
  });
});
