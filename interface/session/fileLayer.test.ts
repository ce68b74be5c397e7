import { describe, expect, it, vi } from "vitest";
import { LEAVING_WAIT_MS, altTextOf, baseName, createFileLayer, extensionOf, formatOfPath, formatShortcut } from "./fileLayer";
import { TestHost, fingerprintOf } from "./testHost";

function layer(host = new TestHost()) {
  return { host, files: createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true }) };
}

describe("file layer", () => {
  it("refuses a path that was never granted without asking the host", async () => {
    const { host, files } = layer();
    const blocked = { code: "blocked", message: "Choose this file through Open or Save first" };
    await expect(files.writeGrantedFile("/x.mdann", "{}")).rejects.toEqual(blocked);
    await expect(files.readGrantedFile("/x.mdann")).rejects.toEqual(blocked);
    await expect(files.recordRecentDocument("/x.mdann")).rejects.toEqual(blocked);
    expect(host.calls).toEqual([]);
  });

  it("writes a new file with expected null, then with the fingerprint it got back", async () => {
    const { host, files } = layer();
    host.dialogs.push("/new.mdann");
    expect(await files.pickDocument("mdann", "new.mdann")).toBe("/new.mdann");
    await files.writeGrantedFile("/new.mdann", "one");
    await files.writeGrantedFile("/new.mdann", "two");
    expect(host.callsOf("write_granted").map((call) => call.args.expected)).toEqual([null, fingerprintOf("one")]);
  });

  it("a save target's choice allows overwriting; reopening keeps the expected fingerprint until the read is adopted", async () => {
    const { host, files } = layer();
    host.disk.set("/a.mdann", "v1");
    host.dialogs.push("/a.mdann", "/a.mdann", "/a.mdann");
    await files.pickDocument("open");
    const first = files.readGrantedFile("/a.mdann");
    await first;
    files.adoptReadFingerprint("/a.mdann", first);
    host.disk.set("/a.mdann", "changed outside");

    // Opening again does not move the expectation: the write still conflicts.
    await files.pickDocument("open");
    const second = files.readGrantedFile("/a.mdann");
    await second;
    expect(files.fingerprintOfRead(second)).toBe(fingerprintOf("changed outside"));
    await expect(files.writeGrantedFile("/a.mdann", "mine")).rejects.toMatchObject({ code: "revisionConflict" });
    files.adoptReadFingerprint("/a.mdann", second);
    await files.writeGrantedFile("/a.mdann", "mine");

    // Choosing it in the save dialog is leave to overwrite whatever is there.
    host.disk.set("/a.mdann", "changed again");
    await files.pickDocument("mdann");
    await files.writeGrantedFile("/a.mdann", "mine again");
    expect(host.disk.get("/a.mdann")).toBe("mine again");
  });

  it("a failed read leaves nothing behind", async () => {
    const { host, files } = layer();
    host.dialogs.push("/gone.md");
    await files.pickDocument("open");
    const read = files.readGrantedFile("/gone.md");
    await expect(read).rejects.toMatchObject({ code: "notFound" });
    expect(files.fingerprintOfRead(read)).toBeUndefined();
    files.adoptReadFingerprint("/gone.md", read);
    expect(files.expectedFingerprint("/gone.md")).toBeNull();
  });

  it("exports into a granted Markdown file's media folder through the media command, elsewhere as its own grant", async () => {
    const { host, files } = layer();
    host.dialogs.push("C:\\out\\Notes.md", "/pics/other.png");
    await files.pickDocument("md");
    await files.writeExportFile("C:/out/Notes_media/abc.png", "AAAA");
    expect(host.callsOf("write_granted_media")[0]!.args).toMatchObject({ name: "abc.png", contents: "AAAA" });
    await expect(files.writeExportFile("/elsewhere/abc.png", "AAAA")).rejects.toMatchObject({ code: "blocked" });
    await files.pickDocument("pptx");
    await files.writeExportFile("/pics/other.png", "BBBB");
    expect(host.callsOf("write_granted").at(-1)!.args).toMatchObject({ binary: true, contents: "BBBB" });
  });

  it("answers Library calls with the switched-off error", async () => {
    const { host, files } = layer();
    await expect(files.reportLibrarySave("/a.mdann")).rejects.toEqual({ code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel." });
    expect(host.calls).toEqual([]);
  });

  it("with Cloud Sync on, sends the Library commands with their arguments", async () => {
    const host = new TestHost();
    const lock = { editable: false, state: "lockedElsewhere", lock: { device_name: "Desk A", expires_at: "2026-01-01T00:05:00Z" }, revision: 3, disk_changed: false };
    for (const name of ["acquire_document_lock", "takeover_document_lock"]) host.on(name, () => lock);
    for (const name of ["release_document_lock", "reload_synced_document", "notify_document_saved"]) host.on(name, () => null);
    const files = createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true, cloudSync: () => true });
    await expect(files.acquireLibraryLock("/L/a.mdann", "1:2")).resolves.toEqual(lock);
    await expect(files.takeOverLibraryLock("/L/a.mdann", "1:2")).resolves.toEqual(lock);
    await files.reloadFromLibrary("/L/a.mdann", "1:2");
    await files.reportLibrarySave("/L/a.mdann");
    await files.releaseLibraryLock("/L/a.mdann");
    expect(host.calls.map((call) => [call.name, call.args])).toEqual([
      ["acquire_document_lock", { path: "/L/a.mdann", expectedGeneration: "1:2" }],
      ["takeover_document_lock", { path: "/L/a.mdann", expectedGeneration: "1:2" }],
      ["reload_synced_document", { path: "/L/a.mdann", expectedGeneration: "1:2" }],
      ["notify_document_saved", { path: "/L/a.mdann" }],
      ["release_document_lock", { path: "/L/a.mdann" }],
    ]);
  });

  it("destroys the window only after the leaving work, and not later than its wait when that work hangs", async () => {
    vi.useFakeTimers();
    try {
      const host = new TestHost();
      host.on("plugin:window|destroy", () => null);
      const files = createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true });
      const order: string[] = [];
      files.onWindowLeaving(async () => void order.push("released"));
      files.onWindowLeaving(() => new Promise(() => {}));
      const destroyed = files.destroyWindow().then(() => order.push("destroyed"));
      await vi.advanceTimersByTimeAsync(LEAVING_WAIT_MS - 1);
      expect(order).toEqual(["released"]);
      expect(host.callsOf("plugin:window|destroy")).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await destroyed;
      expect(order).toEqual(["released", "destroyed"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["/home/me/Report.MDANN", "Report.MDANN", ".mdann", "mdann", "Report"],
    ["C:\\docs\\deck.pptx", "deck.pptx", ".pptx", "pptx", "deck"],
    ["notes", "notes", "", "md", "notes"],
    ["/pics/[Logo] v2.final.png", "[Logo] v2.final.png", ".png", "md", "Logo v2.final"],
  ])("path helpers of %s", (path, base, ext, format, alt) => {
    expect([baseName(path), extensionOf(path), formatOfPath(path), altTextOf(path)]).toEqual([base, ext, format, alt]);
  });

  it("shortcut labels", () => {
    expect([formatShortcut("S", true), formatShortcut("S", true, true), formatShortcut("O", false, true)]).toEqual(["⌘S", "⌘⇧S", "Ctrl+Shift+O"]);
    expect([formatShortcut("B", false), formatShortcut("1", false, false, true), formatShortcut("1", true, false, true)]).toEqual(["Ctrl+B", "Ctrl+Alt+1", "⌘⌥1"]);
  });
});
