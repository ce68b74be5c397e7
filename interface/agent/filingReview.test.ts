import { describe, expect, it } from "vitest";
import {
  buildFilingReviewRequest, exhibitScanLines, FILING_MARKER, isFilingReview, overLimitAlert, overLimitFields, scanExhibitReferences,
} from "./filingReview";

const profile = { category: "O-1A", role: "counsel", criteria: "Awards | 8 CFR 214.2(o)(3)(iii)(A)\nPress with no source", notes: "" };

describe("buildFilingReviewRequest", () => {
  it("opens with the marker and passes the criteria on exactly as typed", () => {
    const request = buildFilingReviewRequest({ ...profile, notes: "The second award is pending." });
    expect(request.startsWith(`${FILING_MARKER} It is a draft letter in support of an immigration filing.`)).toBe(true);
    expect(request).toContain('"O-1A"');
    expect(request).toContain("The user's role: counsel.");
    expect(request).toContain(`--- the user's criteria, as typed ---\n${profile.criteria}\n--- end of the user's criteria ---`);
    expect(request).toContain("[MISSING-EVIDENCE] [UNRESOLVED-EXHIBIT] [UNSUPPORTED-CERTAINTY] [UNSOURCED-LEGAL-CLAIM] [INCONSISTENT-FACT] [MISSING-CONTEXT]");
    expect(request.endsWith("Additional context from the user:\nThe second award is pending.")).toBe(true);
    expect(isFilingReview(request)).toBe(true);
    expect(isFilingReview("Make it shorter.")).toBe(false);
  });

  it("gives the no-criteria block for blank criteria and an unstated role", () => {
    const request = buildFilingReviewRequest({ category: "X", role: " ", criteria: "  \n ", notes: "" });
    expect(request).toContain("The user supplied no criteria. Do not supply any.");
    expect(request).not.toContain("--- the user's criteria, as typed ---");
    expect(request).toContain("The user's role: not stated.");
    expect(request).not.toContain("Additional context from the user:");
  });

  it("reports over-long fields with their lengths and never cuts them", () => {
    const fields = overLimitFields({ ...profile, category: "x".repeat(81) });
    expect(fields).toEqual([{ field: "Filing label", limit: 80, length: 81 }]);
    expect(overLimitAlert(fields)).toBe(
      "Too long to send. Shorten these yourself — Korvel will not cut them for you, because a cut through a marked value would send part of it: Filing label (81 of 80 characters).",
    );
    expect(overLimitFields({ ...profile, category: "x".repeat(80), notes: "n".repeat(2001), role: "r".repeat(81) }).map((f) => f.field)).toEqual([
      "Reviewing for",
      "Notes",
    ]);
  });
});

const listed = (markdown: string) => {
  const scan = scanExhibitReferences(markdown);
  return { refs: exhibitScanLines(scan)[0], unreadable: scan.unreadable };
};

describe("scanExhibitReferences", () => {
  it.each([
    ["a list and a second family", "see Exhibits 3 and 4, Tab B", "Exhibit 3, Exhibit 4, Tab B", 0],
    ["a range", "as Exhibits 1-3 show", "None recognised.", 1],
    ["a letter range", "Tabs A-C", "None recognised.", 1],
    ["a list running on with through", "Exhibits 1 through 3", "None recognised.", 1],
    ["to followed by an ordinary word", "Exhibit 3 to the petition", "Exhibit 3", 0],
    ["a number word and a parenthesis", "Ex. No. 7 and Annex (A-1)", "Exhibit 7, Annex A-1", 0],
    ["mixed labels, separators and case", "Attachments A12; B3 & C2, appendix D.", "Attachment A12, Attachment B3, Attachment C2, Appendix D", 0],
    ["ordinary words count as nothing", "the exhibit shows, Exhibit 2nd, Tab settings, exhibited", "None recognised.", 0],
    ["an abbreviation after a list", "Exhibits 3, 4, i.e. the letters", "Exhibit 3, Exhibit 4", 0],
    ["a token of no label form", "Exhibit 12345 and Exhibit ABC12", "None recognised.", 2],
    ["repeats are one reference", "Exhibit 3 and exhibit 3 again; Tab b1 and Tab B1", "Exhibit 3, Tab b1", 0],
  ])("%s", (_name, markdown, refs, unreadable) => {
    expect(listed(markdown)).toEqual({ refs, unreadable });
  });

  it("counts repeats, words the unreadable line and stops listing at two hundred", () => {
    const scan = scanExhibitReferences("Exhibit 3. Exhibit 3. Exhibits 1-2.");
    expect(scan.recognised).toEqual([{ family: "exhibit", token: "3", count: 2 }]);
    expect(exhibitScanLines(scan)).toEqual(["Exhibit 3", "1 other mention of an exhibit could not be read, so this list is incomplete."]);

    const many = Array.from({ length: 201 }, (_, i) => `Exhibit ${i + 1}.`).join(" ");
    const full = scanExhibitReferences(many);
    expect(full.recognised).toHaveLength(200);
    expect(full.truncated).toBe(true);
    expect(exhibitScanLines(full).at(-1)).toBe("Too many to list them all; this is the first 200.");
    expect(scanExhibitReferences(many.replace(" Exhibit 201.", "")).truncated).toBe(false);
    expect(exhibitScanLines(scanExhibitReferences("Exhibits 1-3 and Tabs 4-6"))).toEqual([
      "None recognised.",
      "2 mentions of an exhibit could not be read, so this list is incomplete.",
    ]);
  });
});
