import { afterEach, describe, expect, it, vi } from "vitest";

// The window starts without the Word and PowerPoint code: it is loaded by the
// first conversion, once.

afterEach(() => {
  vi.doUnmock("../formats/office");
  vi.resetModules();
});

describe("the window's Office converters", () => {
  it("load the Office code at the first conversion and keep it", async () => {
    vi.resetModules();
    const loads = vi.fn();
    vi.doMock("../formats/office", async (importOriginal) => {
      loads();
      return importOriginal();
    });
    const { officeConverters } = await import("./officeConverters");
    const { para, wordPackage } = await import("../formats/office/testPackages");
    expect(loads).not.toHaveBeenCalled();
    const docx = Buffer.from(wordPackage({ body: para("Hello") })).toString("base64");
    const parts = await officeConverters.readPackage(docx, new AbortController().signal);
    expect(loads).toHaveBeenCalledTimes(1);
    expect(officeConverters.scanWord(parts)).toEqual({ trackedChanges: 0, comments: 0 });
    const read = await officeConverters.importWord(parts, { originalName: "Hello.docx", importComments: false });
    expect(JSON.stringify(read.doc)).toContain("Hello");
    const written = await officeConverters.exportWord(read.doc, read.source, null);
    expect(written.contents.length).toBeGreaterThan(0);
    expect(loads).toHaveBeenCalledTimes(1);
  });
});
