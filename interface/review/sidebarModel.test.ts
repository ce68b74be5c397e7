import { describe, expect, it } from "vitest";
import type { ReviewComment } from "../changes/records";
import { batchProgress, batchSites, inlineTokens, readSidebarFrame, shortenRequest, stepTarget, toolChipText } from "./sidebarModel";

const comment = (id: string, status: ReviewComment["status"] = "proposed"): ReviewComment => ({ id, mode: "edit", status, messages: [] });

describe("sidebar model", () => {
  it.each([
    [JSON.stringify({ width: 1000, open: true }), 1200, { width: 480, open: true }],
    [JSON.stringify({ width: 100 }), 1200, { width: 280, open: true }],
    ["not json", 700, { width: 340, open: false }],
    [null, 900, { width: 340, open: true }],
  ])("reads the stored frame %s at %i px", (raw, windowWidth, frame) => {
    expect(readSidebarFrame(raw, windowWidth)).toEqual(frame);
  });

  it("steps through proposals, wrapping, from the ends without a focused card", () => {
    const list = [comment("a"), comment("b"), comment("c")];
    expect(stepTarget(list, null, 1)?.id).toBe("a");
    expect(stepTarget(list, null, -1)?.id).toBe("c");
    expect(stepTarget(list, "c", 1)?.id).toBe("a");
    expect(stepTarget(list, "a", -1)?.id).toBe("c");
    expect(stepTarget([], "a", 1)).toBeUndefined();
  });

  it("shortens a request over 280 characters at its last space", () => {
    const exact = "x".repeat(280);
    expect(shortenRequest(exact)).toBe(exact);
    const long = `${"word ".repeat(56)}z`;
    expect(long.length).toBe(281);
    expect(shortenRequest(long)).toBe(`${"word ".repeat(56).trimEnd()}…`);
    expect(shortenRequest("y".repeat(300))).toBe(`${"y".repeat(280)}…`);
  });

  it("counts a batch's sites and words its progress", () => {
    const comments = [comment("a"), comment("b", "error"), comment("c", "working"), { ...comment("d"), archivedAt: 1 }];
    const batch = { id: "b1", status: "done" as const, siteIds: ["a", "b", "c", "d", "gone"], skipped: [], startedAt: 0 };
    const sites = batchSites(batch, comments);
    expect([sites.sites.length, sites.finished, sites.proposals.length, sites.failed]).toEqual([3, 2, 1, 1]);
    expect(batchProgress(batch, sites)).toBe("1 pending change below; 1 site failed.");
    expect(batchProgress({ ...batch, status: "running" }, sites)).toBe("2 of 3 sites finished");
  });

  it("scans a line for code, bold, italics and citations", () => {
    expect(inlineTokens("Use `x` **now**, *soon* and _later_ [2] but not [3](y) or snake_case_name")).toEqual([
      { kind: "text", text: "Use " },
      { kind: "code", text: "x" },
      { kind: "text", text: " " },
      { kind: "bold", text: "now" },
      { kind: "text", text: ", " },
      { kind: "italic", text: "soon" },
      { kind: "text", text: " and " },
      { kind: "italic", text: "later" },
      { kind: "text", text: " " },
      { kind: "cite", number: 2, text: "[2]" },
      { kind: "text", text: " but not [3](y) or snake_case_name" },
    ]);
  });

  it.each([
    [{ id: "1", name: "web_fetch", url: "https://www.example.org/a" }, "Read example.org"],
    [{ id: "1", name: "web_fetch", url: "nope", error: "404" }, "Couldn't read nope"],
    [{ id: "1", name: "read_document" }, "Read the document"],
    [{ id: "1", name: "find_in_document", query: "fee", matches: [] }, 'No mention of "fee" in the document'],
    [{ id: "1", name: "web_search", query: "rates", results: [{ url: "a" }, { url: "b" }] }, 'Searched "rates"· 2 sources'],
    [{ id: "1", name: "web_search", query: "rates", error: "x" }, "Search failed"],
  ])("words the tool chip of %j", (turn, chip) => {
    expect(toolChipText(turn)).toBe(chip);
  });
});
