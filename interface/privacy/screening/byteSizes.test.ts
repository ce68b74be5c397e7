import { describe, expect, it } from "vitest";
import { formatByteSize, progressPercent } from "./byteSizes";

describe("formatByteSize", () => {
  it.each([
    [295_392_825, "282 MB"],
    [278_294_552, "265 MB"],
    [17_098_273, "16 MB"],
    [1_048_576, "1 MB"],
    [1_048_575, "1024 KB"],
    [1_073_741_824, "1.0 GB"],
    [1_610_612_736, "1.5 GB"],
    [1_536, "2 KB"],
    [0, "0 KB"],
  ])("%d bytes is %s", (bytes, text) => expect(formatByteSize(bytes)).toBe(text));
});

describe("progressPercent", () => {
  it.each([
    [137, 278_294_552, 0],
    [139_147_276, 278_294_552, 50],
    [278_294_552, 278_294_552, 100],
    [300, 200, 100],
    [0, 0, 0],
    [5, 0, 0],
    [2, 3, 67],
  ])("%d of %d is %d%%", (received, total, percent) => expect(progressPercent(received, total)).toBe(percent));
});
