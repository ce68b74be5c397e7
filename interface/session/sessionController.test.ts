import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readDocumentFile, writeDocumentFile, type DocumentFile } from "../formats/mdannFile";
import { createReviewController } from "../review/reviewController";
import { SAMPLE_ID } from "./builtins";
import { createFileLayer } from "./fileLayer";
import { bytesToBase64 } from "../formats/office";
import { para, wordPackage } from "../formats/office/testPackages";
import { officeConverters } from "./officeConverters";
import { OFFICE_UNSUPPORTED, noOfficeFormats, type OfficeFormats } from "./officeFormats";
import { sessionControllerOf, sessionFileLayer } from "./SessionFrame";
import { CONFLICT_MESSAGE, PRACTICE_NOTICE } from "./saving";
import { INTERRUPTED_MESSAGE } from "./opening";
import { TestHost, mdann } from "./testHost";
import { Slice } from "@tiptap/pm/model";
import { storedDocumentJson } from "../editor/storedJson";
import { lineNumbersPreference } from "../review/blockNumbers";

const cleanups: (() => void)[] = [];
beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  vi.useRealTimers();
});

function setup({ host = new TestHost(), office = noOfficeFormats }: { host?: TestHost; office?: OfficeFormats } = {}) {
  const files = createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true });
  const signals: [string, Record<string, string> | undefined][] = [];
  const review = createReviewController({
    fileLayer: sessionFileLayer({ files, office, invoke: host.invoke, inHost: () => true, signal: (type, payload) => signals.push([type, payload]) }),
  });
  const documents = sessionControllerOf(review.session);
  const stop = documents.activate();
  cleanups.push(() => {
    stop();
    review.destroy();
  });
  const type = (text: string) => review.editor.chain().focus("end").insertContent(text).run();
  const text = () => review.editor.state.doc.textContent;
  const view = () => documents.getSnapshot();
  return { host, review, documents, session: review.session, type, text, view, signals };
}

const settle = () => vi.advanceTimersByTimeAsync(0);


describe("saving", () => {
  it("keeps the window's view while typing changes nothing it shows, and gives a new one when something does", async () => {
    const { host, documents, type, view } = setup();
    await documents.newDocument();
    type("First");
    await settle();
    const before = view();
    let told = 0;
    const stop = documents.subscribe(() => told++);
    type(" words.");
    await settle();
    expect(told).toBeGreaterThan(0);
    expect(view()).toBe(before);
    host.dialogs.push("/docs/Kept.mdann");
    expect(await documents.save()).toBe(true);
    await settle();
    stop();
    expect(view()).not.toBe(before);
    expect(view()).toMatchObject({ path: "/docs/Kept.mdann", dirty: false });
  });

  it("saves a new document, records it, and keeps a save's later typing unsaved", async () => {
    const { host, documents, type, view, signals } = setup();
    expect(await documents.save()).toBe(false);
    expect(host.callsOf("pick_document")).toHaveLength(0);
    await documents.newDocument();
    expect(view().welcome).toBe(false);
    expect(view().saveStatus).toBe("Unsaved changes");
    type("First words.");
    host.dialogs.push("/docs/Report.mdann");
    let open!: () => void;
    host.writeGate = new Promise((resolve) => (open = resolve));
    const saving = documents.save();
    await settle();
    expect(view().saveStatus).toBe("Saving…");
    type(" More.");
    open();
    expect(await saving).toBe(true);
    await settle();
    expect(host.callsOf("pick_document")[0]!.args).toEqual({ kind: "mdann", defaultName: "Untitled.mdann" });
    expect(readDocumentFile(host.disk.get("/docs/Report.mdann")!).markdown).toBe("First words.");
    expect(view()).toMatchObject({ path: "/docs/Report.mdann", displayName: "Report.mdann", saveStatus: "Unsaved changes", dirty: true });
    expect(host.recent.map((entry) => entry.path)).toEqual(["/docs/Report.mdann"]);
    expect(signals.some(([kind]) => kind === "Document.saved")).toBe(true);

    // The second save goes to the same file with the fingerprint of the first.
    host.writeGate = null;
    expect(await documents.save()).toBe(true);
    await settle();
    expect(host.callsOf("pick_document")).toHaveLength(1);
    expect(readDocumentFile(host.disk.get("/docs/Report.mdann")!).markdown).toBe("First words. More.");
    expect(view().saveStatus).toBe("Saved locally");
  });

  it("a file changed outside blocks saves until Reload or Save a copy, losing nothing", async () => {
    const { host, documents, type, text, view, session } = setup();
    host.disk.set("/docs/Plan.mdann", mdann("Plan"));
    host.dialogs.push("/docs/Plan.mdann");
    await documents.open();
    expect(view()).toMatchObject({ path: "/docs/Plan.mdann", dirty: false, saveStatus: "Saved locally" });
    type(" edited here");
    host.disk.set("/docs/Plan.mdann", mdann("Plan changed elsewhere"));

    expect(await documents.save()).toBe(false);
    expect(view().error).toBe(`Couldn't save Plan.mdann: ${CONFLICT_MESSAGE}`);
    expect(view().externalConflict).toBe(true);
    const writes = host.callsOf("write_granted").length;
    expect(await documents.save()).toBe(false);
    expect(host.callsOf("write_granted")).toHaveLength(writes);
    expect(view().error).toBe(CONFLICT_MESSAGE);
    // Autosave is not tried either; the edit stays in the editor and in recovery.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(host.callsOf("write_granted")).toHaveLength(writes);
    expect(host.recovery.get(session.read().id)?.file).toMatchObject({ markdown: "Plan edited here" });
    expect(text()).toBe("Plan edited here");

    // Save a copy writes the work elsewhere and the window edits the copy.
    host.dialogs.push("/docs/Plan copy.mdann");
    expect(await documents.saveCopy()).toBe(true);
    expect(view()).toMatchObject({ path: "/docs/Plan copy.mdann", externalConflict: false });
    expect(readDocumentFile(host.disk.get("/docs/Plan copy.mdann")!).markdown).toBe("Plan edited here");
    expect(readDocumentFile(host.disk.get("/docs/Plan.mdann")!).markdown).toBe("Plan changed elsewhere");
  });

  it("Reload replaces a conflicting document with the file, keeping the edits in recovery", async () => {
    const { host, documents, type, text, view, session } = setup();
    host.disk.set("/docs/Plan.mdann", mdann("Plan"));
    host.dialogs.push("/docs/Plan.mdann");
    await documents.open();
    type(" mine");
    const oldId = session.read().id;
    host.disk.set("/docs/Plan.mdann", mdann("Theirs"));
    await documents.save();
    expect(await documents.reload()).toBe(true);
    expect(text()).toBe("Theirs");
    expect(view()).toMatchObject({ externalConflict: false, error: null, dirty: false, reloading: false });
    expect(host.recovery.get(oldId)?.file).toMatchObject({ markdown: "Plan mine" });
    type(" again");
    expect(await documents.save()).toBe(true);
    expect(readDocumentFile(host.disk.get("/docs/Plan.mdann")!).markdown).toBe("Theirs again");
  });

  it("the practice document is neither saved nor exported", async () => {
    const { host, documents, view } = setup();
    await documents.startPractice();
    expect(view()).toMatchObject({ practice: true, saveStatus: "Not saved", displayName: "Practice document" });
    expect(await documents.save()).toBe(false);
    await documents.exportMd();
    expect(view().notice).toBe(PRACTICE_NOTICE);
    expect(host.callsOf("pick_document")).toHaveLength(0);
  });
});

describe("opening", () => {
  it("says once that a Markdown file's HTML blocks were opened as the text they show", async () => {
    const { host, documents, view, text } = setup();
    host.disk.set("/docs/Page.md", "<div>\n<b>Hi</b>\n</div>\n\n<p>Bye</p>\n");
    host.dialogs.push("/docs/Page.md");
    await documents.open();
    expect(text()).toBe("HiBye");
    expect(view().report).toEqual({
      title: "Opened from Markdown.",
      warnings: [{ kind: "htmlBlocks", message: "Some HTML blocks were opened as the text they show; their HTML is not kept.", count: 2 }],
    });
  });

  it("opens by format: Markdown unsaved without a path, .mdann clean with its path and repaired comments", async () => {
    const { host, documents, view, text, review, signals } = setup();
    host.disk.set("/docs/Notes.md", "# Notes\n\nHello");
    host.dialogs.push("/docs/Notes.md");
    await documents.open();
    expect(view()).toMatchObject({ path: null, displayName: "Notes.md", dirty: true, report: null });
    expect(text()).toBe("NotesHello");
    host.dialogs.push(null);
    await documents.save();
    expect(host.callsOf("pick_document").at(-1)!.args.defaultName).toBe("Notes.mdann");

    const comments = [
      { id: "c1", mode: "edit", status: "working", messages: [{ role: "user", text: "Shorter", ts: 1 }] },
      { id: "c2", mode: "edit", status: "working", messages: [{ role: "user", text: "Warmer", ts: 2 }] },
    ] as DocumentFile["comments"];
    host.disk.set(
      "/docs/Review.mdann",
      writeDocumentFile({
        version: 3,
        doc: {
          type: "doc",
          content: [{ type: "paragraph", content: [
            { type: "text", text: "Old", marks: [{ type: "comment", attrs: { commentId: "c1" } }, { type: "deletion", attrs: { commentId: "c1", proposalId: null } }] },
            { type: "text", text: "New", marks: [{ type: "comment", attrs: { commentId: "c1" } }, { type: "insertion", attrs: { commentId: "c1", proposalId: null } }] },
            { type: "text", text: " rest", marks: [{ type: "comment", attrs: { commentId: "c2" } }] },
          ] }],
        },
        markdown: "Old rest",
        comments,
        history: [],
      }),
    );
    // The untitled Markdown import is dirty: discarding it is an explicit choice.
    const opening = documents.openPath("/docs/Review.mdann");
    await opening;
    expect(view().pendingOpen).toBe("/docs/Review.mdann");
    expect(host.callsOf("read_granted")).toHaveLength(1);
    await Promise.resolve();
    host.dialogs.push("/docs/Review.mdann");
    await documents.cancelOpen();
    await documents.open();
    await documents.confirmOpen("discard");
    expect(view()).toMatchObject({ path: "/docs/Review.mdann", dirty: false, saveStatus: "Saved locally" });
    expect(review.comments.map((c) => [c.id, c.status, c.errorMessage])).toEqual([
      ["c1", "proposed", INTERRUPTED_MESSAGE],
      ["c2", "error", INTERRUPTED_MESSAGE],
    ]);
    expect(signals.filter(([kind]) => kind === "Document.opened").map(([, payload]) => payload)).toEqual([
      { format: "md", commentCount: "0" },
      { format: "mdann", commentCount: "2" },
    ]);
  });

  it("what was worked out from a document's nodes goes when another document replaces it, and stays when the opening fails", async () => {
    const { host, documents, review } = setup();
    host.disk.set("/docs/First.mdann", mdann("First"));
    host.disk.set("/docs/Second.mdann", mdann("Second"));
    host.disk.set("/docs/Broken.mdann", "{ not json");
    host.dialogs.push("/docs/First.mdann");
    await documents.open();
    const first = review.editor.state.doc;
    const json = storedDocumentJson(first);
    host.dialogs.push("/docs/Broken.mdann");
    await documents.open();
    expect(review.editor.state.doc).toBe(first);
    expect(storedDocumentJson(first)).toBe(json);
    host.dialogs.push("/docs/Second.mdann");
    await documents.open();
    expect(review.editor.state.doc.textContent).toBe("Second");
    const again = storedDocumentJson(first);
    expect(again).not.toBe(json);
    expect(again).toEqual(json);
  });

  it.each([true, false])("block numbers asked for (%s) stay as they were across opening, a failed opening and a new document", async (on) => {
    lineNumbersPreference.setEnabled(on);
    cleanups.push(() => void lineNumbersPreference.setEnabled(false));
    const { host, documents, review } = setup();
    const numbers = () => [...review.editor.view.dom.querySelectorAll(".doc-line")].map((el) => `${el.getAttribute("data-line")}:${el.textContent}`);
    const shown = (...blocks: string[]) => (on ? blocks.map((text, i) => `${i + 1}:${text}`) : []);
    const two = { type: "doc", content: ["One", "Two"].map((text) => ({ type: "paragraph", content: [{ type: "text", text }] })) };
    host.disk.set("/docs/First.mdann", mdann("First"));
    host.disk.set("/docs/Two.mdann", mdann("One\n\nTwo", { doc: two }));
    host.disk.set("/docs/Broken.mdann", "{ not json");
    expect(numbers()).toEqual(shown(""));
    for (const [path, blocks] of [["/docs/First.mdann", ["First"]], ["/docs/Broken.mdann", ["First"]], ["/docs/Two.mdann", ["One", "Two"]]] as const) {
      host.dialogs.push(path);
      await documents.open();
      expect(numbers(), path).toEqual(shown(...blocks));
    }
    await documents.newDocument();
    expect(numbers()).toEqual(shown(""));
    expect(review.editor.view.dom.classList.contains("doc-numbered")).toBe(on);
  });

  it("a bad file or a Word file without converters leaves the open document as it was", async () => {
    const { host, documents, view, text, type } = setup();
    await documents.newDocument();
    type("Keep me");
    host.dialogs.push("/docs/Keep.mdann");
    await documents.save();
    host.disk.set("/docs/Broken.mdann", "{ not json");
    host.disk.set("/docs/Report.docx", "UEsDBA==");
    host.dialogs.push("/docs/Broken.mdann");
    await documents.open();
    expect(view().error).toBe("Couldn't open Broken.mdann: Not a valid .mdann file: contents are not JSON");
    host.dialogs.push("/docs/Report.docx");
    await documents.open();
    expect(view().error).toBe(`Couldn't open Report.docx: ${OFFICE_UNSUPPORTED}`);
    expect(text()).toBe("Keep me");
    expect(view().path).toBe("/docs/Keep.mdann");
  });

  it("a Word file opens unsaved through the office seam and the first Save proposes Report.mdann", async () => {
    const office: OfficeFormats = {
      ...noOfficeFormats,
      readPackage: async () => ({ parts: true }),
      scanWord: () => ({ trackedChanges: 0, comments: 0 }),
      importWord: async () => ({
        doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "From Word" }] }] },
        source: { kind: "docx", package: "UEsDBA==", originalName: "Report.docx" },
        warnings: [],
      }),
    };
    const { host, documents, view, text } = setup({ office });
    host.disk.set("/docs/Report.docx", "UEsDBA==");
    host.dialogs.push("/docs/Report.docx");
    await documents.open();
    expect(text()).toBe("From Word");
    expect(view()).toMatchObject({ path: null, dirty: true, sourceKind: "docx" });
    host.dialogs.push("/docs/Report.mdann");
    expect(await documents.save()).toBe(true);
    expect(host.callsOf("pick_document").at(-1)!.args.defaultName).toBe("Report.mdann");
    expect(readDocumentFile(host.disk.get("/docs/Report.mdann")!).source).toMatchObject({ kind: "docx" });
  });

  it("opens a real Word file through the window's converters and exports it back to Word", async () => {
    vi.useRealTimers(); // the package writer yields a turn before it zips
    const { host, documents, view, text } = setup({ office: officeConverters });
    host.disk.set("/docs/Plan.docx", bytesToBase64(wordPackage({ body: para("Quarterly plan") + para("Second line") })));
    host.dialogs.push("/docs/Plan.docx");
    await documents.open();
    expect(text()).toBe("Quarterly planSecond line");
    expect(view()).toMatchObject({ path: null, dirty: true, sourceKind: "docx" });

    host.dialogs.push("/docs/Plan copy.docx");
    await documents.exportDocx();
    const written = host.disk.get("/docs/Plan copy.docx")!;
    const again = await officeConverters.readPackage(written, new AbortController().signal);
    const reread = await officeConverters.importWord(again, { originalName: "Plan copy.docx", importComments: true });
    expect(JSON.stringify(reread.doc)).toContain("Quarterly plan");
    expect(JSON.stringify(reread.doc)).toContain("Second line");
  });

  it("a Word file with tracked changes waits for Import; typing meanwhile turns it into the unsaved-work question", async () => {
    const office: OfficeFormats = {
      ...noOfficeFormats,
      readPackage: async () => ({}),
      scanWord: () => ({ trackedChanges: 2, comments: 1 }),
      importWord: async (_parts, options) => ({
        doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: options.importComments ? "with comments" : "without" }] }] },
        source: { kind: "docx", package: "UEsDBA==" },
        warnings: [{ kind: "style", message: "A style was simplified", count: 3 }],
      }),
    };
    const { host, documents, view, text, type } = setup({ office });
    host.disk.set("/docs/Report.docx", "UEsDBA==");
    host.dialogs.push("/docs/Report.docx");
    await documents.open();
    expect(view().pendingImport).toMatchObject({ path: "/docs/Report.docx", trackedChanges: 2, comments: 1 });
    await documents.confirmImport({ importComments: false });
    expect(text()).toBe("without");
    expect(view().report).toEqual({ title: "Imported from Word.", warnings: [{ kind: "style", message: "A style was simplified", count: 3 }] });

    host.dialogs.push("/docs/Report.mdann", "/docs/Report.docx");
    expect(await documents.save()).toBe(true);
    await documents.open();
    expect(view().pendingImport).not.toBeNull();
    type(" edited");
    await documents.confirmImport({ importComments: true });
    expect(view()).toMatchObject({ pendingImport: null, pendingOpen: "/docs/Report.docx" });
    expect(text()).toBe("without edited");
  });

  it("a dirty saved document is autosaved before another opens, without a question", async () => {
    const { host, documents, type, view, text } = setup();
    host.disk.set("/docs/A.mdann", mdann("A"));
    host.disk.set("/docs/B.md", "B");
    host.dialogs.push("/docs/A.mdann", "/docs/B.md");
    await documents.open();
    type(" edited");
    await documents.open();
    expect(view().pendingOpen).toBeNull();
    expect(readDocumentFile(host.disk.get("/docs/A.mdann")!).markdown).toBe("A edited");
    expect(text()).toBe("B");
  });

  it("Discard changes removes the old record only after the new document replaced it; Cancel keeps everything", async () => {
    const { host, documents, type, view, session, text } = setup();
    await documents.newDocument();
    type("Draft");
    await vi.advanceTimersByTimeAsync(2_000);
    const draftId = session.read().id;
    expect(host.recovery.has(draftId)).toBe(true);
    await documents.trySample();
    expect(view().pendingOpen).toBe(SAMPLE_ID);
    documents.cancelOpen();
    expect(text()).toBe("Draft");
    await documents.trySample();
    await documents.confirmOpen("discard");
    await settle();
    expect(view()).toMatchObject({ displayName: "Sample", dirty: true, path: null });
    expect(host.recovery.has(draftId)).toBe(false);
    expect(host.callsOf("write_granted")).toHaveLength(0);
  });

  it("a template chosen with Open is parked; Edit template opens it unsaved as an authoring template", async () => {
    const { host, documents, type, view, text } = setup();
    await documents.newDocument();
    type("Mine");
    host.disk.set("/docs/Memo.mdannt", "<!-- korvel-template: 1 -->\n\n# Memo\n\nWrite the memo.\n");
    host.disk.set("/docs/Plain.mdannt", "# No marker\n");
    host.dialogs.push("/docs/Plain.mdannt", "/docs/Memo.mdannt");
    await documents.open();
    expect(view().error).toMatch(/^Couldn't open Plain\.mdannt: This is not a template this version of Korvel can open: /);
    await documents.open();
    expect(view().pendingTemplate).toMatchObject({ displayName: "Memo.mdannt", origin: "mdannt", runnable: true, sections: { headings: 1, tasks: 1 } });
    expect(text()).toBe("Mine");
    await documents.editPendingTemplate(view().pendingTemplate!.id);
    expect(view().pendingOpen).toBe("/docs/Memo.mdannt");
    await documents.confirmOpen("discard");
    expect(view()).toMatchObject({ path: null, templateKind: "authoring", pendingTemplate: null, dirty: true });
    expect(text()).toContain("Write the memo.");
  });
});

describe("recovery", () => {
  it("checkpoints 2 s after the last change, at most 10 s after the first; the practice document never", async () => {
    const { host, documents, type } = setup();
    await documents.newDocument();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(host.callsOf("checkpoint_recovery")).toHaveLength(0);
    for (let i = 0; i < 12; i++) {
      type("x");
      await vi.advanceTimersByTimeAsync(1_000);
    }
    // Typing never paused for 2 s: the 10 s bound flushed once.
    expect(host.callsOf("checkpoint_recovery")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(host.callsOf("checkpoint_recovery")).toHaveLength(2);

    await documents.confirmOpen("discard");
    await documents.startPractice();
    expect(documents.getSnapshot().pendingOpen).not.toBeNull();
    await documents.confirmOpen("discard");
    type("practice");
    await vi.advanceTimersByTimeAsync(12_000);
    expect(host.callsOf("checkpoint_recovery")).toHaveLength(2);
  });

  it("a saved document is autosaved after the quiet period and its record discarded; failures retry 2, 4, 8 s", async () => {
    const { host, documents, type, view, session } = setup();
    host.disk.set("/docs/A.mdann", mdann("A"));
    host.dialogs.push("/docs/A.mdann");
    await documents.open();
    type("!");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(readDocumentFile(host.disk.get("/docs/A.mdann")!).markdown).toBe("A!");
    expect(host.recovery.has(session.read().id)).toBe(false);
    expect(view().saveStatus).toBe("Saved locally");

    host.failNext.set("checkpoint_recovery", { code: "io", message: "Disk full" });
    host.failNext.set("write_granted", { code: "io", message: "Disk full" });
    type("?");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(view().error).toBe("Couldn't save A.mdann: Disk full");
    const attempts = () => host.callsOf("write_granted").length;
    const before = attempts();
    await vi.advanceTimersByTimeAsync(1_999);
    expect(attempts()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts()).toBe(before + 1);
    expect(readDocumentFile(host.disk.get("/docs/A.mdann")!).markdown).toBe("A!?");
  });

  it("a failed checkpoint shows its error and the next good one clears it", async () => {
    const { host, documents, type, view } = setup();
    await documents.newDocument();
    host.failNext.set("checkpoint_recovery", { code: "io", message: "No space" });
    type("a");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(view().error).toBe("Recovery checkpoint failed: No space");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(view().error).toBeNull();
    expect(host.recovery.size).toBe(1);
  });

  it("lists records at start; Restore opens a detached unsaved copy; Discard and Later", async () => {
    const host = new TestHost();
    const record = (id: string, name: string, text: string) => ({
      id, revision: 3, savedRevision: 0, displayName: name, checkpointedAt: 1_700_000_000_000,
      file: readDocumentFile(mdann(text)), drafts: { "reply:c1": "unsent reply" },
    });
    host.recovery.set("r1", record("r1", "Lost work", "Recovered text"));
    host.recovery.set("r2", record("r2", "Old work", "Old"));
    const { documents, view, text, session } = setup({ host });
    await settle();
    expect(view().recoveries.map((entry) => entry.displayName)).toEqual(["Lost work", "Old work"]);
    await documents.restoreRecovery(view().recoveries[0]!);
    expect(text()).toBe("Recovered text");
    expect(session.read()).toMatchObject({ id: "r1", path: null, displayName: "Lost work", drafts: { "reply:c1": "unsent reply" }, welcome: false });
    expect(view().dirty).toBe(true);
    await documents.discardRecovery("r2");
    expect(host.recovery.has("r2")).toBe(false);
    expect(view().recoveries).toEqual([]);
    // The restored copy checkpoints over its own record.
    await vi.advanceTimersByTimeAsync(2_000);
    expect([...host.recovery.keys()]).toEqual(["r1"]);
  });
});

describe("closing", () => {
  it("a clean document closes at once; a saved dirty one is saved and closes without a question", async () => {
    const { host, documents, type, view } = setup();
    expect(documents.onCloseRequested()).toBe(false);
    host.disk.set("/docs/A.mdann", mdann("A"));
    host.dialogs.push("/docs/A.mdann");
    await documents.open();
    expect(documents.onCloseRequested()).toBe(false);
    type(" more");
    expect(documents.onCloseRequested()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    await vi.waitFor(() => expect(host.destroyed).toBe(true));
    expect(readDocumentFile(host.disk.get("/docs/A.mdann")!).markdown).toBe("A more");
    expect(view().pendingClose).toBe(false);
    expect(view().leaving).toBe(true);
    // A second close request while held runs the close again.
    host.destroyed = false;
    expect(documents.onCloseRequested()).toBe(true);
    await vi.waitFor(() => expect(host.destroyed).toBe(true));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(view().leaveStalled).toBe("close");
  });

  it("an untitled dirty document asks; closing the save dialog keeps the window; Discard sets the record aside first", async () => {
    const { host, documents, type, view, session } = setup();
    await documents.newDocument();
    type("Unsaved thought");
    await vi.advanceTimersByTimeAsync(2_000);
    const id = session.read().id;
    expect(documents.onCloseRequested()).toBe(true);
    expect(view().pendingClose).toBe(true);
    host.dialogs.push(null);
    await documents.confirmClose("save");
    expect(view().pendingClose).toBe(true);
    expect(host.destroyed).toBe(false);
    await documents.confirmClose("discard");
    expect(host.destroyed).toBe(true);
    expect(host.recovery.has(id)).toBe(false);
    expect(host.callsOf("hold_recovery")[0]!.args).toEqual({ id, hold: "closing" });
  });

  it("a failing save on the way out shows the failure form and a failed close takes the record back", async () => {
    const { host, documents, type, view, session } = setup();
    host.disk.set("/docs/A.mdann", mdann("A"));
    host.dialogs.push("/docs/A.mdann");
    await documents.open();
    type("!");
    host.failNext.set("write_granted", { code: "io", message: "Disk full" });
    expect(documents.onCloseRequested()).toBe(true);
    await vi.waitFor(() => expect(view().pendingClose).toBe(true));
    expect(view().error).toBe("Couldn't save A.mdann: Disk full");
    expect(host.destroyed).toBe(false);
    expect(host.recovery.get(session.read().id)?.file).toMatchObject({ markdown: "A!" });

    host.failNext.set("close_window_discarding_recovery", { code: "io", message: "Could not close the window" });
    await documents.confirmClose("discard");
    expect(view()).toMatchObject({ pendingClose: true, error: "Couldn't close: Could not close the window", leaving: false });
    // The record set aside is back under its live name, holding the work.
    expect(host.callsOf("hold_recovery").map((call) => call.args.hold)).toEqual(["closing", "live"]);
    expect(host.recovery.get(session.read().id)?.hold).not.toBe("closing");
    expect(host.recovery.get(session.read().id)?.file).toMatchObject({ markdown: "A!" });
  });

  it("an update waits for a running review and leaves a clean document", async () => {
    const { documents, session, view } = setup();
    session.setBatches([{ id: "b1", status: "running", siteIds: [], skipped: [], startedAt: 1 }]);
    expect(await documents.leaveForUpdate(async () => true)).toBe("busy");
    expect(view().leaveBlocked).toBe("A document review is still running. Cancel it or let it finish.");
    session.setBatches([]);
    session.setDirty(false);
    expect(await documents.leaveForUpdate(async () => true)).toBe("leaving");
    expect(view().restartQueued).toBe(true);
  });
});

describe("built-in documents and exports", () => {
  it("the sample opens dirty with its proposal and discussion; closing it asks", async () => {
    const { documents, review, view } = setup();
    await documents.trySample();
    expect(view()).toMatchObject({ displayName: "Sample", dirty: true, path: null, welcome: false });
    expect(review.comments.map((c) => [c.id, c.status])).toEqual([["sample-change", "proposed"], ["sample-discussion", "pending"]]);
    expect(documents.onCloseRequested()).toBe(true);
    expect(view().pendingClose).toBe(true);
  });

  it("an image over the embedded-image limit is refused and the document is unchanged", async () => {
    const { host, documents, view, text, type } = setup();
    await documents.newDocument();
    type("Text");
    host.disk.set("/pics/huge.png", "A".repeat(22_400_000));
    host.dialogs.push("/pics/huge.png");
    await documents.insertImage();
    expect(view().error).toBe("Couldn't insert huge.png: An embedded image exceeds the 16 MiB limit. Resize it before inserting it.");
    expect(text()).toBe("Text");
  });

  it("a pasted image becomes an asset as an inserted one does, from HTML or from clipboard image data", async () => {
    const { host, documents, review, session } = setup();
    await documents.newDocument();
    const png = "iVBORw0KGgo=";
    host.disk.set("/pics/logo.png", png);
    host.dialogs.push("/pics/logo.png");
    await documents.insertImage();
    const inserted = Object.keys(session.assets.getAssets());
    expect(inserted).toHaveLength(1);

    review.editor.commands.focus("end");
    review.editor.view.pasteHTML(`<p><img src="data:image/png;base64,${png}" alt="Pasted"></p>`);
    const screenshot = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUg=="), (c) => c.charCodeAt(0));
    const clipboard = { getData: () => "", files: [new File([screenshot], "image.png", { type: "image/png" })] };
    const view = review.editor.view;
    expect(view.someProp("handlePaste", (handle) => handle(view, { clipboardData: clipboard } as unknown as ClipboardEvent, Slice.empty))).toBe(true);
    await vi.waitFor(() => expect(Object.keys(session.assets.getAssets())).toHaveLength(2));

    const sources: string[] = [];
    review.editor.state.doc.descendants((node) => void (node.type.name === "image" && sources.push(node.attrs.src as string)));
    const added = Object.keys(session.assets.getAssets()).find((id) => id !== inserted[0])!;
    expect(sources).toEqual([`asset:${inserted[0]}`, `asset:${inserted[0]}`, `asset:${added}`]);
    expect(session.assets.getAsset(added)).toMatchObject({ mime: "image/png", data: "iVBORw0KGgoAAAANSUhEUg==" });
    host.dialogs.push("/docs/Pictures.mdann");
    expect(await documents.save()).toBe(true);
    const saved = host.disk.get("/docs/Pictures.mdann")!;
    expect(saved).not.toContain("data:image");
    expect(Object.keys(readDocumentFile(saved).assets ?? {}).sort()).toEqual([inserted[0], added].sort());
  });

  it("exports Markdown with its images into the media folder beside it", async () => {
    const { host, documents, session, review, view } = setup();
    await documents.newDocument();
    const png = "iVBORw0KGgo=";
    host.disk.set("/pics/Logo [v2].png", png);
    host.dialogs.push("/pics/Logo [v2].png");
    await documents.insertImage();
    expect(Object.values(session.assets.getAssets())).toEqual([expect.objectContaining({ mime: "image/png", data: png, alt: "Logo v2" })]);
    review.editor.chain().focus("end").insertContent(" caption").run();
    host.dialogs.push("/out/Untitled.md");
    await documents.exportMd();
    expect(view().error).toBeNull();
    const media = [...host.disk.keys()].filter((path) => path.startsWith("/out/Untitled_media/"));
    expect(media).toHaveLength(1);
    expect(host.disk.get(media[0]!)).toBe(png);
    expect(host.disk.get("/out/Untitled.md")).toMatch(/!\[Logo v2\]\(Untitled_media\/[0-9a-f]+\.png\)/);
  });
});
