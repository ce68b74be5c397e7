import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readDocumentFile } from "../formats/mdannFile";
import { AUTH_REQUIRED_EVENT } from "../host/errors";
import type { DocumentSyncStatus, LibraryEntry, LockStatus, SyncAccessStatus } from "../host/syncRecords";
import { createReviewController } from "../review/reviewController";
import { WRITE_PAUSE_RELOADING } from "../session/documentSession";
import { createFileLayer } from "../session/fileLayer";
import { noOfficeFormats } from "../session/officeFormats";
import { sessionControllerOf, sessionFileLayer } from "../session/SessionFrame";
import { TestHost, mdann } from "../session/testHost";
import { LibrarySync, PAUSE_DELETED, PAUSE_DISK_CHANGED, PAUSE_LOCKED, REFRESH_MS, writePauseFor } from "./librarySync";
import { syncCommands } from "./syncCommands";

// The window's Library over the real document controller, against a stand-in
// host whose Library commands answer from a small scripted state.

const LIBRARY = "/home/ada/Library";
const PLANS = `${LIBRARY}/Plans.mdann`;


/** What the stand-in host's Library knows: a status per call, rows, and scripted lock answers. */
class LibraryHost extends TestHost {
  generation = "1:1";
  enabled = true;
  docStatus: DocumentSyncStatus | null = null;
  entries: LibraryEntry[] = [{ doc_id: "d1", rel_path: "Plans.mdann", revision: 3, size: 10, state: "synced", lock: null }];
  lockAnswer: LockStatus = { editable: true, state: "synced", lock: null, revision: 3, disk_changed: false };
  statusGate: Promise<void> | null = null;

  constructor() {
    super();
    this.on("get_sync_status", async (args) => {
      if (this.statusGate) await this.statusGate;
      return this.status(typeof args.path === "string" && args.path.startsWith(`${LIBRARY}/`) ? this.docStatus : null);
    });
    const checked = (args: Record<string, unknown>) => {
      if (args.expectedGeneration !== this.generation) throw { code: "cancelled", message: "Cloud Sync access or configuration changed" };
    };
    this.on("acquire_document_lock", (args) => (checked(args), this.lockAnswer));
    this.on("takeover_document_lock", (args) => (checked(args), this.lockAnswer));
    this.on("release_document_lock", () => null);
    this.on("notify_document_saved", () => null);
    this.on("list_library", (args) => (checked(args), this.entries));
    this.on("sync_now", (args) => (checked(args), null));
    this.on("reload_synced_document", (args) => (checked(args), null));
  }

  status(doc: DocumentSyncStatus | null): SyncAccessStatus {
    return {
      feature_available: true, enabled: this.enabled, access_generation: this.generation, state: this.enabled ? "idle" : "disabled", message: null,
      folder: this.enabled ? LIBRARY : null,
      usage: { storage_bytes: 2048, quota_bytes: 1048576, document_count: 1 }, pending: 0, doc, last_synced_ms: 5,
    };
  }
}

const locked: DocumentSyncStatus = {
  rel_path: "Plans.mdann", state: "lockedElsewhere", lock: { device_name: "Desk A", expires_at: "2026-12-16T04:05:00Z" }, disk_changed: false, read_only: true,
};

const cleanups: (() => void)[] = [];
beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  vi.useRealTimers();
});

function setup(host = new LibraryHost()) {
  const files = createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true, cloudSync: () => true });
  const review = createReviewController({
    fileLayer: sessionFileLayer({ files, office: noOfficeFormats, invoke: host.invoke, inHost: () => true }),
  });
  const documents = sessionControllerOf(review.session);
  const stopDocuments = documents.activate();
  const signals: [string, Record<string, string> | undefined][] = [];
  const reports: [unknown, string][] = [];
  const sync = new LibrarySync({
    commands: syncCommands(host.invoke),
    documents,
    signal: (kind, payload) => signals.push([kind, payload]),
    reportError: (error, flow) => reports.push([error, flow]),
  });
  const stopSync = sync.start();
  cleanups.push(() => {
    stopSync();
    stopDocuments();
    review.destroy();
  });
  host.disk.set(PLANS, mdann("Plans"));
  const openPlans = async () => {
    await sync.refresh();
    await sync.open(host.entries[0]!);
    await settle();
  };
  const type = (text: string) => review.editor.chain().focus("end").insertContent(text).run();
  return { host, sync, documents, review, session: review.session, signals, reports, openPlans, type, view: () => sync.getSnapshot() };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("the open Library document", () => {
  it.each([
    [{ read_only: true, disk_changed: true, state: "lockedElsewhere" }, false, PAUSE_LOCKED],
    [{ read_only: false, disk_changed: true, state: "synced" }, false, PAUSE_DISK_CHANGED],
    [{ read_only: false, disk_changed: false, state: "deletedRemote" }, false, PAUSE_DELETED],
    [{ read_only: true, disk_changed: false, state: "lockedElsewhere" }, true, WRITE_PAUSE_RELOADING],
    [{ read_only: false, disk_changed: false, state: "conflict" }, false, null],
  ] as const)("pause for %o (reloading %s)", (doc, reloading, pause) => {
    const state = { editable: !doc.read_only, readOnly: doc.read_only, diskChanged: doc.disk_changed, deletedRemote: doc.state === "deletedRemote", state: doc.state, lock: null };
    expect(writePauseFor(state, reloading)).toBe(pause);
  });

  it("opens through the Library's grant, takes the lock, and a lock held elsewhere pauses autosave and Save", async () => {
    const { host, sync, documents, session, openPlans, type } = setup();
    host.lockAnswer = { editable: false, state: "lockedElsewhere", lock: locked.lock, revision: 3, disk_changed: false };
    host.docStatus = locked;
    await openPlans();
    expect(host.callsOf("grant_library_path")[0]!.args).toEqual({ path: PLANS });
    expect(host.callsOf("acquire_document_lock").map((call) => call.args)).toEqual([{ path: PLANS, expectedGeneration: "1:1" }]);
    expect(documents.getSnapshot().path).toBe(PLANS);
    expect(session.writePause).toBe(PAUSE_LOCKED);
    expect(sync.getSnapshot().document).toMatchObject({ readOnly: true, state: "lockedElsewhere", lock: { device_name: "Desk A" } });

    type(" typed on B");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(host.callsOf("write_granted")).toEqual([]);
    expect(await documents.save()).toBe(false);
    expect(documents.getSnapshot().error).toBe(PAUSE_LOCKED);
    expect(readDocumentFile(host.disk.get(PLANS)!).markdown).toBe("Plans");
  });

  it("a refused write names the document, and a save of a Library document is reported to it", async () => {
    const { host, documents, openPlans, type } = setup();
    await openPlans();
    host.failNext.set("write_granted", { code: "locked", message: "Another device holds the editing lock. Save a copy." });
    type("!");
    expect(await documents.save()).toBe(false);
    expect(documents.getSnapshot().error).toBe("Couldn't save Plans.mdann: Another device holds the editing lock. Save a copy.");
    expect(await documents.save()).toBe(true);
    expect(host.callsOf("notify_document_saved").map((call) => call.args)).toEqual([{ path: PLANS }]);
  });

  it("takeover makes the document writable and signals it; a failed one signals its code except cancelled and syncDisabled", async () => {
    const { host, sync, session, signals, openPlans } = setup();
    host.lockAnswer = { editable: false, state: "lockedElsewhere", lock: locked.lock, revision: 3, disk_changed: false };
    host.docStatus = locked;
    await openPlans();

    for (const [code, signalled] of [["cancelled", false], ["syncDisabled", false], ["locked", true]] as const) {
      host.failNext.set("takeover_document_lock", { code, message: `refused: ${code}` });
      signals.length = 0;
      await sync.takeover();
      expect(signals, code).toEqual(signalled ? [["Sync.error", { code, at: "takeover" }]] : []);
      expect(session.writePause).toBe(PAUSE_LOCKED);
    }
    expect(sync.getSnapshot().documentError).toBe("Another device is editing this document — take over to edit it here. refused: locked");

    host.lockAnswer = { editable: true, state: "synced", lock: null, revision: 3, disk_changed: false };
    host.docStatus = { ...locked, state: "synced", lock: null, read_only: false };
    signals.length = 0;
    await sync.takeover();
    expect(host.callsOf("takeover_document_lock").at(-1)!.args).toEqual({ path: PLANS, expectedGeneration: "1:1" });
    expect(signals).toEqual([["Sync.takeover", undefined]]);
    expect(session.writePause).toBeNull();
    expect(sync.getSnapshot().documentError).toBeNull();
  });

  it("a later status read decides over an earlier lock answer: the device that lost its lock pauses", async () => {
    const { host, sync, session, openPlans } = setup();
    await openPlans();
    expect(session.writePause).toBeNull();
    host.docStatus = { ...locked, state: "lockLost" };
    await sync.refresh();
    expect(session.writePause).toBe(PAUSE_LOCKED);
  });

  it("reload: the service's version replaces the file, then the document reloads from disk", async () => {
    const { host, sync, session, documents, review, openPlans } = setup();
    host.docStatus = { ...locked, state: "synced", lock: null, read_only: false, disk_changed: true };
    await openPlans();
    expect(session.writePause).toBe(PAUSE_DISK_CHANGED);
    const pauses: (string | null)[] = [];
    host.on("reload_synced_document", (args) => {
      pauses.push(session.writePause);
      expect(args).toEqual({ path: PLANS, expectedGeneration: "1:1" });
      host.disk.set(PLANS, mdann("Saved on B"));
      host.docStatus = { ...locked, state: "synced", lock: null, read_only: false, disk_changed: false };
      return null;
    });
    await sync.reload();
    await settle();
    expect(pauses).toEqual([WRITE_PAUSE_RELOADING]);
    expect(review.editor.state.doc.textContent).toBe("Saved on B");
    expect(session.writePause).toBeNull();
    expect(documents.getSnapshot().externalConflict).toBe(false);
  });

  it("reload failures: syncDisabled resets the status, cancelled only refreshes, others keep the message, signal and report", async () => {
    const { host, sync, signals, reports, openPlans } = setup();
    await openPlans();
    host.failNext.set("reload_synced_document", { code: "syncDisabled", message: "Cloud Sync is unavailable for this account" });
    await sync.reload();
    host.failNext.set("reload_synced_document", { code: "cancelled", message: "Cloud Sync access changed" });
    await sync.reload();
    expect([signals, reports, sync.getSnapshot().documentError]).toEqual([[], [], null]);
    const failure = { code: "conflict", message: "That document was deleted on another device" };
    host.failNext.set("reload_synced_document", failure);
    await sync.reload();
    expect(sync.getSnapshot().documentError).toBe("That document was deleted on another device");
    expect(signals).toEqual([["Sync.error", { code: "conflict", at: "reload" }]]);
    expect(reports).toEqual([[failure, "sync"]]);
    expect(sync.getSnapshot().status).not.toBeNull();
  });

  it("a save reads as waiting to upload at once, not at the next timed read", async () => {
    const { host, sync, documents, openPlans, type } = setup();
    await openPlans();
    host.on("notify_document_saved", () => {
      host.docStatus = { rel_path: "Plans.mdann", state: "pending", lock: null, disk_changed: false, read_only: false };
      return null;
    });
    type("!");
    expect(await documents.save()).toBe(true);
    await settle();
    expect(sync.getSnapshot().document?.state).toBe("pending");
  });

  it("a reload that kept this device's version shows conflict until the copy is seen", async () => {
    const copy: LibraryEntry = { doc_id: "d9", rel_path: "Plans (conflict A 2026-12-16).mdann", revision: 1, size: 5, state: "synced", lock: null };
    const run = async (see: "open" | "dismiss" | "status only") => {
      const { host, sync, documents, openPlans } = setup();
      host.docStatus = { rel_path: "Plans.mdann", state: "synced", lock: null, disk_changed: true, read_only: false };
      await openPlans();
      host.on("reload_synced_document", () => {
        if (see !== "status only") host.entries = [...host.entries, copy];
        host.disk.set(PLANS, mdann("Saved on B"));
        host.disk.set(`${LIBRARY}/${copy.rel_path}`, mdann("Mine"));
        host.docStatus = { rel_path: "Plans.mdann", state: "conflict", lock: null, disk_changed: false, read_only: false };
        return null;
      });
      await sync.reload();
      await settle();
      // The next pass has published its own state for the document.
      host.docStatus = { rel_path: "Plans.mdann", state: "synced", lock: null, disk_changed: false, read_only: false };
      await sync.refresh();
      expect(sync.getSnapshot().document?.state).toBe("conflict");
      expect(sync.getSnapshot().keptCopies).toEqual(see === "status only" ? [] : [copy]);
      if (see === "open") {
        await sync.openCopy(copy);
        await settle();
        expect(documents.getSnapshot().path).toBe(`${LIBRARY}/${copy.rel_path}`);
      } else sync.copiesSeen();
      expect(sync.getSnapshot().keptCopies).toBeNull();
      if (see !== "open") expect(sync.getSnapshot().document?.state).toBe("synced");
    };
    for (const see of ["open", "dismiss", "status only"] as const) await run(see);
  });

  it("a reload the document session declines marks the file changed on disk", async () => {
    const { host, sync, documents, openPlans, type } = setup();
    await openPlans();
    type("!");
    host.failNext.set("checkpoint_recovery", { code: "io", message: "Disk full" });
    await sync.reload();
    expect(documents.getSnapshot().externalConflict).toBe(true);
  });

  it("replacing the document gives its lock back; closing the window does too, while a save still waits to write", async () => {
    const { host, documents, openPlans, type } = setup();
    await openPlans();
    host.dialogs.push("/elsewhere/Other.mdann");
    host.disk.set("/elsewhere/Other.mdann", mdann("Other"));
    await documents.open();
    await settle();
    expect(host.callsOf("release_document_lock").map((call) => call.args)).toEqual([{ path: PLANS }]);

    await openPlans();
    let open!: () => void;
    host.writeGate = new Promise((done) => (open = done));
    type("!");
    const saving = documents.save();
    await settle();
    const destroyed = documents.files.destroyWindow();
    await settle();
    expect(host.callsOf("release_document_lock").map((call) => call.args)).toEqual([{ path: PLANS }, { path: "/elsewhere/Other.mdann" }, { path: PLANS }]);
    expect(host.disk.get(PLANS)).toBe(mdann("Plans"));
    await destroyed;
    expect(host.destroyed).toBe(true);
    open();
    expect(await saving).toBe(true);
  });
});

describe("stale and cancelled answers", () => {
  it("a status that arrives after a move to another document is dropped", async () => {
    const { host, sync, documents, session, openPlans } = setup();
    await openPlans();
    let release!: () => void;
    host.statusGate = new Promise((done) => (release = done));
    host.docStatus = locked;
    const late = sync.refresh();
    host.dialogs.push("/elsewhere/Other.mdann");
    host.disk.set("/elsewhere/Other.mdann", mdann("Other"));
    await documents.open();
    host.statusGate = null;
    release();
    await late;
    await settle();
    expect(documents.getSnapshot().path).toBe("/elsewhere/Other.mdann");
    expect(sync.getSnapshot().document).toBeNull();
    expect(session.writePause).toBeNull();
  });

  it("a list answered for an older access generation is dropped; a stale generation refreshes instead of showing an error", async () => {
    const { host, sync } = setup();
    sync.setPanelOpen(true);
    await settle();
    expect(sync.getSnapshot().entries).toHaveLength(1);
    host.on("list_library", async () => {
      // The access changes while the rows are on their way, and the window learns of it first.
      host.generation = "1:2";
      await sync.refresh();
      return [];
    });
    await sync.refreshList();
    await settle();
    expect(sync.getSnapshot().entries).toHaveLength(1);
    expect(sync.getSnapshot().status?.access_generation).toBe("1:2");

    host.generation = "1:3";
    const reads = host.callsOf("get_sync_status").length;
    await sync.syncNow();
    expect(sync.getSnapshot().panelError).toBeNull();
    expect(host.callsOf("get_sync_status").length).toBeGreaterThan(reads);
    expect(sync.getSnapshot().status?.access_generation).toBe("1:3");
  });
});

describe("the Library panel's actions", () => {
  it.each([
    ["locked", "Another device is editing this document", "Another device is editing this document — take over to edit it here. Another device is editing this document"],
    ["revisionConflict", "Changed", "This document changed on another device. Sync to get that version, then try again. Changed"],
    ["quotaExceeded", "Over quota", "Your Library is full — free some storage, then choose Sync now. Over quota"],
    ["conflict", "There is already a document at B.mdann", "There is already a document at B.mdann"],
  ])("a %s failure reads with its hint", async (code, message, shown) => {
    const { host, sync } = setup();
    await sync.refresh();
    host.on("rename_library_document", () => {
      throw { code, message };
    });
    await sync.rename(host.entries[0]!, "B.mdann");
    expect(sync.getSnapshot().panelError).toBe(shown);
  });

  it("renaming the open document retargets it without giving its lock back", async () => {
    const { host, sync, documents, openPlans } = setup();
    await openPlans();
    host.on("rename_library_document", (args) => {
      expect(args).toEqual({ docId: "d1", relPath: "Work/Plans 2.mdann", expectedGeneration: "1:1" });
      return `${LIBRARY}/Work/Plans 2.mdann`;
    });
    await sync.rename(host.entries[0]!, "Work/Plans 2.mdann");
    await settle();
    expect(documents.getSnapshot()).toMatchObject({ path: `${LIBRARY}/Work/Plans 2.mdann`, displayName: "Plans 2.mdann" });
    expect(host.callsOf("release_document_lock")).toEqual([]);
    expect(host.callsOf("acquire_document_lock")).toHaveLength(1);
  });

  it("deleting the open document detaches it with its notice; deleting another leaves it open", async () => {
    const { host, sync, documents, openPlans } = setup();
    await openPlans();
    const other: LibraryEntry = { ...host.entries[0]!, doc_id: "d2", rel_path: "Other.mdann" };
    host.on("delete_library_document", (args) => args.docId === "d1");
    await sync.remove(other);
    expect(documents.getSnapshot().path).toBe(PLANS);
    await sync.remove(host.entries[0]!);
    await settle();
    expect(documents.getSnapshot()).toMatchObject({
      path: null,
      dirty: true,
      notice: "Plans.mdann is now in the Library trash. The copy open here is unsaved — Save it to put it back.",
      displayName: "Plans",
    });
    expect(host.callsOf("release_document_lock")).toEqual([]);
  });

  it("copies the open document in by its grant, switches and chooses the folder with the current generation", async () => {
    const { host, sync, documents } = setup();
    host.dialogs.push("/elsewhere/Notes.mdann");
    host.disk.set("/elsewhere/Notes.mdann", mdann("Notes"));
    await documents.open();
    await settle();
    host.on("move_current_into_library", (args) => {
      expect(host.grants.get(String(args.grantId))).toBe("/elsewhere/Notes.mdann");
      return `${LIBRARY}/Notes.mdann`;
    });
    await sync.copyIn();
    expect(sync.getSnapshot().panelNotice).toBe(`Copied into the Library: ${LIBRARY}/Notes.mdann`);

    const switched: unknown[] = [];
    // Off, the host keeps the chosen folder without showing it: the window does, and switches on with it.
    host.on("set_sync_enabled", (args) => {
      switched.push(args);
      host.enabled = args.enabled === true;
      return host.status(null);
    });
    host.on("plugin:dialog|open", (args) => (expect(args).toEqual({ directory: true }), "/home/ada/Other"));
    await sync.setEnabled(false);
    expect(sync.getSnapshot().folder).toBeNull();
    await sync.chooseFolder();
    expect(sync.getSnapshot().folder).toBe("/home/ada/Other");
    await sync.setEnabled(true);
    expect(switched).toEqual([
      { enabled: false, folder: null, expectedGeneration: "1:1" },
      { enabled: false, folder: "/home/ada/Other", expectedGeneration: "1:1" },
      { enabled: true, folder: "/home/ada/Other", expectedGeneration: "1:1" },
    ]);
  });

  it("unauthorized asks the window to sign in", async () => {
    const { host, sync } = setup();
    await sync.refresh();
    let asked = 0;
    const onAsk = () => asked++;
    window.addEventListener(AUTH_REQUIRED_EVENT, onAsk);
    host.on("sync_now", () => {
      throw { code: "unauthorized", message: "Sign in to sync your Library." };
    });
    await sync.syncNow();
    window.removeEventListener(AUTH_REQUIRED_EVENT, onAsk);
    expect(asked).toBe(1);
  });

  it("reads the status every 30 s only while the panel or a Library document is open", async () => {
    const { host, sync, openPlans } = setup();
    await sync.refresh();
    const reads = () => host.callsOf("get_sync_status").length;
    let before = reads();
    await vi.advanceTimersByTimeAsync(REFRESH_MS * 2);
    expect(reads()).toBe(before);
    sync.setPanelOpen(true);
    await settle();
    before = reads();
    await vi.advanceTimersByTimeAsync(REFRESH_MS);
    expect(reads()).toBe(before + 1);
    sync.setPanelOpen(false);
    await openPlans();
    before = reads();
    await vi.advanceTimersByTimeAsync(REFRESH_MS);
    expect(reads()).toBe(before + 1);
  });
});
