import { describe, expect, it } from "vitest";
import {
  checkDocumentLimits, checkImageBase64, checkTextSize, FILE_TOO_LARGE, IMAGE_TOO_LARGE, TOO_DEEP, TOO_MANY_IMAGES, TOO_MANY_NODES,
} from "./limits";

describe("checkTextSize", () => {
  it("passes a text that three bytes a unit cannot push over", () => {
    expect(() => checkTextSize("\u4e00".repeat(22_369_621))).not.toThrow();
  });

  it("fails a text longer than the limit in code units, and a two-byte text after counting", () => {
    expect(() => checkTextSize("a".repeat(67_108_865))).toThrow(FILE_TOO_LARGE);
    expect(() => checkTextSize("é".repeat(33_554_433))).toThrow(FILE_TOO_LARGE);
    expect(() => checkTextSize("é".repeat(33_554_432))).not.toThrow();
  }, 30_000); // 64 MiB texts take seconds while other suites run beside this one

  it("counts a surrogate pair as four bytes and a lone surrogate as three", () => {
    expect(() => checkTextSize("😀😀", 8)).not.toThrow();
    expect(() => checkTextSize("😀😀a", 8)).toThrow(FILE_TOO_LARGE);
    expect(() => checkTextSize("\ud800\ud800\ud800", 8)).toThrow(FILE_TOO_LARGE);
  });
});

describe("checkDocumentLimits", () => {
  const docWith = (count: number) => ({ type: "doc", content: Array.from({ length: count }, () => ({ type: "paragraph" })) });
  const nested = (depth: number) => {
    let node: Record<string, unknown> = { type: "paragraph" };
    for (let i = 1; i < depth; i++) node = { type: "blockquote", content: [node] };
    return { type: "doc", content: [node] };
  };

  // Leaves whose parent sits `depth` levels below the doc, so that they sit one level further.
  const deepLeaves = (depth: number, leaves: number) => {
    let node: Record<string, unknown> = { type: "blockquote", content: Array.from({ length: leaves }, () => ({ type: "text", text: "x" })) };
    for (let i = 2; i < depth; i++) node = { type: "blockquote", content: [node] };
    return { type: "doc", content: [node] };
  };

  it("counts the doc itself: 199,999 other nodes pass, one more fails", () => {
    expect(() => checkDocumentLimits({ doc: docWith(199_999) })).not.toThrow();
    expect(() => checkDocumentLimits({ doc: docWith(200_000) })).toThrow(TOO_MANY_NODES);
  });

  it("passes a node 128 levels below the doc and fails one at 129", () => {
    expect(() => checkDocumentLimits({ doc: nested(128) })).not.toThrow();
    expect(() => checkDocumentLimits({ doc: nested(129) })).toThrow(TOO_DEEP);
  });

  // The first limit met in document order is the one reported, however the leaves are counted.
  it.each<[string, () => unknown, string]>([
    ["too deep at the first of many leaves", () => deepLeaves(129, 200_000), TOO_DEEP],
    ["too many leaves at a depth that passes", () => deepLeaves(128, 200_000), TOO_MANY_NODES],
    ["a deep branch before a run of leaves too long", () => ({ type: "doc", content: [nested(129).content[0], ...Array(200_000).fill({ type: "text" })] }), TOO_DEEP],
  ])("reports %s", (_name, make, message) => {
    expect(() => checkDocumentLimits({ doc: make() as never })).toThrow(message);
  });

  it("counts entries that are not objects", () => {
    expect(() => checkDocumentLimits({ doc: { type: "doc", content: Array(200_000).fill(7) } })).toThrow(TOO_MANY_NODES);
  });

  it("fails a table of 2,049 assets before looking at any image", () => {
    const assets: Record<string, { data: string }> = {};
    for (let i = 0; i < 2_049; i++) assets[`id${i}`] = { data: i === 0 ? "A".repeat(30_000_000) : "" };
    expect(() => checkDocumentLimits({ assets })).toThrow(TOO_MANY_IMAGES);
  });

  it("reads the decoded size from the base64 length and padding", () => {
    expect(() => checkImageBase64(`${"A".repeat(22_369_622)}==`)).not.toThrow();
    expect(() => checkImageBase64(`${"A".repeat(22_369_623)}=`)).toThrow(IMAGE_TOO_LARGE);
  });
});
