import { friendlyErrorMessage, isAppError, toAppError, withAuthRequiredEvent } from "../host/errors";
import type { DocSyncState, DocumentSyncStatus, LibraryEntry, LockStatus, LockView, SyncAccessStatus } from "../host/syncRecords";
import { WRITE_PAUSE_RELOADING } from "../session/documentSession";
import type { SessionFiles } from "../session/fileLayer";
import type { SyncCommands } from "./syncCommands";

// The window's Library: the sync status and the Library list, the open
// document's lock and state, and the actions on them. It owns what the window
// shows of Cloud Sync; the host owns the truth, so every action ends in a fresh
// status. Answers are dropped when the window moved on meanwhile (another
// document, a new access generation); a cancelled answer only refreshes.

export const PAUSE_LOCKED = "Another device holds the editing lock.";
export const PAUSE_DISK_CHANGED = "An external update needs your review.";
export const PAUSE_DELETED = "This document was deleted remotely. Save a copy.";
/** Beside the Reload button while an external update waits. */
export const RELOAD_KEEPS_COPY = "Reload brings in the service's version and keeps this device's version as a copy beside it.";

/** How often the status is read again while the panel or a Library document is open. */
export const REFRESH_MS = 30_000;

export interface LibraryDocumentState {
  editable: boolean;
  readOnly: boolean;
  diskChanged: boolean;
  deletedRemote: boolean;
  /** The document's sync state, when it is a Library document. */
  state: DocSyncState | null;
  lock: LockView | null;
}

const PLAIN_DOCUMENT: LibraryDocumentState = { editable: true, readOnly: false, diskChanged: false, deletedRemote: false, state: null, lock: null };

/** A Library folder with its own separator at the end, and that separator. */
function folderBase(folder: string): { base: string; separator: string } {
  const separator = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return { base: folder.endsWith(separator) ? folder : folder + separator, separator };
}

/** The write pause a Library document's state asks for; a reload comes first. */
export function writePauseFor(state: LibraryDocumentState, reloading: boolean): string | null {
  if (reloading) return WRITE_PAUSE_RELOADING;
  if (state.readOnly) return PAUSE_LOCKED;
  if (state.diskChanged) return PAUSE_DISK_CHANGED;
  if (state.deletedRemote) return PAUSE_DELETED;
  return null;
}

/** What the Library needs of the window's document controller. */
export interface LibraryDocuments {
  readonly session: { writePause: string | null; setWritePause(reason: string | null): void };
  readonly files: Pick<SessionFiles, "registerGrant" | "grantForPath" | "acquireLibraryLock" | "releaseLibraryLock" | "takeOverLibraryLock" | "reloadFromLibrary" | "onWindowLeaving" | "onLibrarySaved">;
  getSnapshot(): { path: string | null; reloading: boolean; dirty: boolean };
  subscribe(listener: () => void): () => void;
  openPath(path: string): Promise<void>;
  reload(stillWanted?: () => boolean): Promise<boolean>;
  retarget(path: string): void;
  detach(): void;
  markChangedOnDisk(): void;
}

export interface LibraryPorts {
  commands: SyncCommands;
  documents: LibraryDocuments;
  signal?: (kind: string, payload?: Record<string, string>) => void;
  reportError?: (error: unknown, flow: "sync") => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export type LibraryAction = "switch" | "folder" | "syncNow" | "list" | "open" | "rename" | "delete" | "copyIn" | "takeover" | "reload";

export interface LibraryView {
  status: SyncAccessStatus | null;
  entries: LibraryEntry[];
  /** A failed panel action, worded for the user. */
  panelError: string | null;
  /** A note of a finished action, such as where a copy went. */
  panelNotice: string | null;
  /** The open document's last failed takeover or reload. */
  documentError: string | null;
  /** The open document's Library state; null outside the Library. */
  document: LibraryDocumentState | null;
  busy: LibraryAction | null;
  panelOpen: boolean;
  path: string | null;
  /** The Library folder: the bound one, or the one chosen while Cloud Sync is off. */
  folder: string | null;
  /** Copies of the open document that its reload kept and the user has not looked at yet. */
  keptCopies: LibraryEntry[] | null;
}

// States a kept copy's conflict shows over; the others say more.
const LOW_STATES: readonly (DocSyncState | null)[] = [null, "synced", "pending", "lockedElsewhere", "lockLost"];

interface LockAnswer {
  path: string;
  status: LockStatus;
  /** The status read that started before it: later reads replace it. */
  order: number;
}

export class LibrarySync {
  private readonly commands: SyncCommands;
  private readonly documents: LibraryDocuments;
  private readonly signal: NonNullable<LibraryPorts["signal"]>;
  private readonly reportError: NonNullable<LibraryPorts["reportError"]>;
  private readonly setTimer: NonNullable<LibraryPorts["setTimer"]>;
  private readonly clearTimer: NonNullable<LibraryPorts["clearTimer"]>;
  private readonly listeners = new Set<() => void>();
  private status: SyncAccessStatus | null = null;
  private statusPath: string | null = null;
  private entries: LibraryEntry[] = [];
  private panelError: string | null = null;
  private panelNotice: string | null = null;
  private documentError: string | null = null;
  private busy: LibraryAction | null = null;
  private panelOpen = false;
  private path: string | null = null;
  private lock: LockAnswer | null = null;
  /** The open document's reload kept its local version as these copies: it shows conflict until they are seen. */
  private kept: { path: string; copies: LibraryEntry[] } | null = null;
  private reloading = false;
  /** Chosen while Cloud Sync is off: the host stores it but shows no folder until it is switched on. */
  private chosenFolder: string | null = null;
  /** Raised at the start of every status read; an older read's answer is dropped. */
  private reads = 0;
  private appliedRead = 0;
  private timer: unknown = null;
  private view: LibraryView;
  private stops: (() => void)[] = [];

  constructor(ports: LibraryPorts) {
    this.commands = ports.commands;
    this.documents = ports.documents;
    this.signal = ports.signal ?? (() => {});
    this.reportError = ports.reportError ?? (() => {});
    this.setTimer = ports.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = ports.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.view = this.buildView();
  }

  // Observation

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): LibraryView => this.view;

  private publish(): void {
    this.view = this.buildView();
    this.applyPause();
    for (const listener of [...this.listeners]) listener();
  }

  private buildView(): LibraryView {
    return {
      status: this.status,
      entries: this.entries,
      panelError: this.panelError,
      panelNotice: this.panelNotice,
      documentError: this.documentError,
      document: this.path !== null && this.isLibraryPath(this.path) ? this.libraryDocumentState(this.path) : null,
      busy: this.busy,
      panelOpen: this.panelOpen,
      path: this.path,
      folder: this.status?.folder ?? this.chosenFolder,
      keptCopies: this.kept !== null && this.kept.path === this.path ? this.kept.copies : null,
    };
  }

  // Life

  /** Follows the open document and the window's focus; answers the stop. */
  start(): () => void {
    this.stops.push(this.documents.subscribe(() => this.followDocument()));
    this.stops.push(this.documents.files.onWindowLeaving(() => this.releaseOnLeaving()));
    // A save changes the document's state at once (waiting to upload), not at the next read.
    this.stops.push(this.documents.files.onLibrarySaved((path) => void (path === this.path ? this.refresh() : undefined)));
    if (typeof window !== "undefined") {
      const onFocus = () => void this.refresh();
      window.addEventListener("focus", onFocus);
      this.stops.push(() => window.removeEventListener("focus", onFocus));
    }
    this.followDocument();
    void this.refresh();
    return () => {
      for (const stop of this.stops.splice(0)) stop();
      if (this.timer !== null) this.clearTimer(this.timer);
      this.timer = null;
    };
  }

  setPanelOpen(open: boolean): void {
    if (this.panelOpen === open) return;
    this.panelOpen = open;
    this.panelError = null;
    this.panelNotice = null;
    this.publish();
    this.schedule();
    if (open) void this.refresh().then(() => this.refreshList());
  }

  /** The account dialog reports no account: what was shown belonged to the last one. */
  accountChanged(): void {
    this.status = null;
    this.entries = [];
    this.lock = null;
    this.kept = null;
    this.documentError = null;
    this.panelError = null;
    this.publish();
    void this.refresh();
  }

  // The open document

  /** The Library flags of a document the window has open; a plain editable document otherwise. */
  libraryDocumentState(path: string): LibraryDocumentState {
    if (path !== this.path) return PLAIN_DOCUMENT;
    const doc: DocumentSyncStatus | null = this.statusPath === path ? (this.status?.doc ?? null) : null;
    const lock = this.lock?.path === path ? this.lock : null;
    // The newer of the two answers decides whether this device may write.
    const lockDecides = lock !== null && (doc === null || lock.order >= this.appliedRead);
    const readOnly = lockDecides ? !lock.status.editable : (doc?.read_only ?? false);
    const diskChanged = (doc?.disk_changed ?? false) || (lockDecides && lock.status.disk_changed);
    const deletedRemote = doc?.state === "deletedRemote";
    const known = lockDecides ? lock.status.state : (doc?.state ?? null);
    const state = this.kept?.path === path && LOW_STATES.includes(known) ? "conflict" : known;
    const holder = lockDecides ? lock.status.lock : (doc?.lock ?? null);
    return { editable: !readOnly, readOnly, diskChanged, deletedRemote, state, lock: holder };
  }

  private isLibraryPath(path: string): boolean {
    if (this.statusPath === path && this.status?.doc) return true;
    const folder = this.status?.enabled ? this.status.folder : null;
    return !!folder && path.startsWith(folderBase(folder).base);
  }

  private expectedPause(): string | null {
    const reloading = this.reloading || this.documents.getSnapshot().reloading;
    const path = this.path;
    const state = path !== null && this.isLibraryPath(path) ? this.libraryDocumentState(path) : PLAIN_DOCUMENT;
    return writePauseFor(state, reloading);
  }

  private applyPause(): void {
    const session = this.documents.session;
    // The session's own reload sets and clears its pause itself.
    if (this.documents.getSnapshot().reloading && session.writePause === WRITE_PAUSE_RELOADING) return;
    const expected = this.expectedPause();
    if (session.writePause !== expected) session.setWritePause(expected);
  }

  private followDocument(): void {
    const path = this.documents.getSnapshot().path;
    if (path !== this.path) {
      const previous = this.path;
      this.path = path;
      this.lock = null;
      this.documentError = null;
      // Another document, the copy itself among them: the copy has been seen.
      this.kept = null;
      if (previous !== null) void this.documents.files.releaseLibraryLock(previous).catch(() => undefined);
      this.publish();
      this.schedule();
      if (path !== null) void this.acquire(path);
      else void this.refresh();
      return;
    }
    // A replaced document clears the session's pause; the Library's holds on.
    if (this.documents.session.writePause !== this.expectedPause()) this.applyPause();
  }

  private async acquire(path: string, again = true): Promise<void> {
    const generation = await this.generation();
    if (this.path !== path || generation === null) return;
    const order = this.reads;
    try {
      const status = await withAuthRequiredEvent(this.documents.files.acquireLibraryLock(path, generation));
      if (this.path === path && this.generationIs(generation)) this.lock = { path, status, order };
    } catch (error) {
      // A stale generation: read it again and ask once more. Other failures
      // leave the document to the sync pass, which takes the lock itself.
      if (isAppError(error) && error.code === "cancelled" && again && this.path === path) {
        await this.refresh();
        return this.acquire(path, false);
      }
    }
    if (this.path === path) await this.refresh();
  }

  private async releaseOnLeaving(): Promise<void> {
    const path = this.path;
    if (path !== null) await this.documents.files.releaseLibraryLock(path).catch(() => undefined);
  }

  /** Takes the edit lock from the device that holds it. */
  async takeover(): Promise<void> {
    const path = this.path;
    if (path === null || this.busy) return;
    await this.run("takeover", async () => {
      const generation = await this.generation();
      if (generation === null || this.path !== path) return;
      const order = this.reads;
      try {
        const status = await withAuthRequiredEvent(this.documents.files.takeOverLibraryLock(path, generation));
        if (this.path !== path || !this.generationIs(generation)) return;
        this.lock = { path, status, order };
        this.documentError = null;
        this.signal("Sync.takeover");
      } catch (error) {
        if (this.path !== path) return;
        const failure = toAppError(error);
        if (failure.code !== "syncDisabled" && failure.code !== "cancelled") {
          this.documentError = friendlyErrorMessage(failure);
          this.signal("Sync.error", { code: failure.code, at: "takeover" });
        }
      }
      await this.refresh();
    });
  }

  /** Replaces the file with the service's version, keeping local work as a conflict copy, then reloads it. */
  async reload(): Promise<void> {
    const path = this.path;
    if (path === null || this.busy) return;
    await this.run("reload", async () => {
      const generation = await this.generation();
      if (generation === null || this.path !== path) return;
      this.reloading = true;
      this.applyPause();
      const before = await this.listQuietly(generation);
      try {
        await withAuthRequiredEvent(this.documents.files.reloadFromLibrary(path, generation));
      } catch (error) {
        this.reloading = false;
        this.applyPause();
        if (this.path !== path) return;
        const failure = toAppError(error);
        if (failure.code === "syncDisabled") {
          this.status = null;
          this.publish();
        } else if (failure.code !== "cancelled") {
          this.documentError = failure.message;
          this.signal("Sync.error", { code: failure.code, at: "reload" });
          this.reportError(error, "sync");
        }
        await this.refresh();
        return;
      }
      this.reloading = false;
      if (this.path !== path) return;
      this.documentError = null;
      this.lock = null;
      await this.noteKeptCopies(path, generation, before);
      const current = () => this.path === path && this.documents.getSnapshot().path === path;
      const reloaded = await this.documents.reload(current);
      if (!reloaded && current()) this.documents.markChangedOnDisk();
      await this.refresh();
      // Caught before the next pass replaced it: conflict, with copies the list did not show.
      if (this.kept === null && current() && this.statusPath === path && this.status?.doc?.state === "conflict") {
        this.kept = { path, copies: [] };
        this.publish();
      }
    });
  }

  /** Says the user has seen the copies a reload kept; the document's own state shows again. */
  copiesSeen(): void {
    if (this.kept === null) return;
    this.kept = null;
    this.publish();
  }

  /** Opens a copy the reload kept; that is seeing it. */
  async openCopy(entry: LibraryEntry): Promise<void> {
    this.copiesSeen();
    await this.open(entry);
  }

  private async listQuietly(generation: string): Promise<LibraryEntry[] | null> {
    if (!this.status?.enabled || !this.status.folder) return null;
    try {
      return await this.commands.list(generation);
    } catch {
      return null;
    }
  }

  // The reload answers nothing, and the next pass publishes its own states
  // within moments: the copies it made are the rows that were not there before.
  private async noteKeptCopies(path: string, generation: string, before: LibraryEntry[] | null): Promise<void> {
    const after = before === null ? null : await this.listQuietly(generation);
    const own = this.absoluteRelPath(path);
    const known = new Set((before ?? []).map((entry) => entry.doc_id));
    const copies = (after ?? []).filter((entry) => !known.has(entry.doc_id) && entry.rel_path !== own);
    if (this.path === path && copies.length > 0) {
      this.kept = { path, copies };
      if (after !== null) this.entries = after;
    }
  }

  private absoluteRelPath(path: string): string | null {
    const folder = this.status?.folder;
    if (!folder) return null;
    const { base, separator } = folderBase(folder);
    if (!path.startsWith(base)) return null;
    const rel = path.slice(base.length);
    return separator === "/" ? rel : rel.replace(/\\/g, "/");
  }

  // Status and list

  /** Reads the status for the open document; an answer that a later read overtook is dropped. */
  async refresh(): Promise<void> {
    const read = ++this.reads;
    const path = this.path;
    let status: SyncAccessStatus;
    try {
      status = await this.commands.status(path);
    } catch {
      return;
    }
    if (read < this.appliedRead || this.path !== path) return;
    this.appliedRead = read;
    // A pass ended since the last read: the rows may have changed with it.
    const passed = this.status !== null && status.last_synced_ms !== this.status.last_synced_ms;
    this.status = status;
    this.statusPath = path;
    this.publish();
    this.schedule();
    if (passed && this.panelOpen) await this.refreshList();
  }

  async refreshList(): Promise<void> {
    await this.run("list", async () => {
      const generation = await this.generation();
      if (generation === null) return;
      if (!this.status?.enabled || !this.status.folder) {
        this.entries = [];
        return;
      }
      const entries = await this.commands.list(generation);
      if (this.generationIs(generation)) this.entries = entries;
    });
  }

  async setEnabled(enabled: boolean, folder: string | null = null): Promise<void> {
    await this.run(folder === null ? "switch" : "folder", async () => {
      const generation = await this.generation();
      if (generation === null) return;
      const status = await this.commands.setEnabled(enabled, folder ?? (enabled ? this.chosenFolder : null), generation);
      if (folder !== null) this.chosenFolder = folder;
      if (!this.generationIs(generation)) return;
      this.status = { ...status, doc: this.statusPath === this.path ? (this.status?.doc ?? null) : null };
    });
    await this.refresh();
    if (this.panelOpen) await this.refreshList();
  }

  /** Chooses the Library folder; the switch stays as it is. */
  async chooseFolder(): Promise<void> {
    let folder: string | null;
    try {
      folder = await this.commands.chooseFolder();
    } catch (error) {
      this.panelError = friendlyErrorMessage(error);
      return this.publish();
    }
    if (folder !== null) await this.setEnabled(this.status?.enabled ?? false, folder);
  }

  async syncNow(): Promise<void> {
    await this.run("syncNow", async () => {
      const generation = await this.generation();
      if (generation !== null) await this.commands.syncNow(generation);
    });
    await this.refresh();
  }

  // Library documents

  /** The file of a Library row, with the folder's own separator. */
  absolutePath(entry: Pick<LibraryEntry, "rel_path">): string | null {
    const folder = this.status?.folder;
    if (!folder) return null;
    const { base, separator } = folderBase(folder);
    return base + (separator === "/" ? entry.rel_path : entry.rel_path.replace(/\//g, "\\"));
  }

  async open(entry: LibraryEntry): Promise<void> {
    const target = this.absolutePath(entry);
    if (target === null) return;
    let path: string | null = null;
    await this.run("open", async () => {
      const grant = await this.commands.grant(target);
      path = this.documents.files.registerGrant(grant);
    });
    if (path !== null) await this.documents.openPath(path);
  }

  async rename(entry: LibraryEntry, relPath: string): Promise<void> {
    await this.run("rename", async () => {
      const generation = await this.generation();
      if (generation === null) return;
      const before = this.path;
      const moved = await this.commands.rename(entry.doc_id, relPath, generation);
      // The open copy follows its file; the host already moved its lock along.
      if (moved !== null && this.path === before && before !== null && before === this.absolutePath(entry)) {
        this.path = moved;
        if (this.lock?.path === before) this.lock = { ...this.lock, path: moved };
        this.statusPath = this.statusPath === before ? moved : this.statusPath;
        this.documents.retarget(moved);
      }
    });
    await this.refresh();
    await this.refreshList();
  }

  async remove(entry: LibraryEntry): Promise<void> {
    await this.run("delete", async () => {
      const generation = await this.generation();
      if (generation === null) return;
      const target = this.absolutePath(entry);
      const wasOpen = await this.commands.remove(entry.doc_id, generation);
      // The host forgot the open document and its lock: nothing is released here.
      if (wasOpen && this.path !== null && this.path === target) {
        this.path = null;
        this.lock = null;
        this.documents.detach();
      }
    });
    await this.refresh();
    await this.refreshList();
  }

  /** Copies the open document's file into the Library; the original stays where it is. */
  async copyIn(): Promise<void> {
    const path = this.path;
    if (path === null) return;
    await this.run("copyIn", async () => {
      const generation = await this.generation();
      if (generation === null) return;
      const grant = await this.documents.files.grantForPath(path);
      const copy = await this.commands.copyIn(grant.id, generation);
      this.panelNotice = `Copied into the Library: ${copy}`;
    });
    await this.refresh();
    await this.refreshList();
  }

  // Shared steps

  private async generation(): Promise<string | null> {
    if (!this.status) await this.refresh();
    return this.status?.access_generation ?? null;
  }

  private generationIs(generation: string): boolean {
    return this.status?.access_generation === generation;
  }

  /** One action at a time; its failure becomes the panel's error, a cancelled one only a fresh status. */
  private async run(action: LibraryAction, work: () => Promise<void>): Promise<void> {
    if (this.busy && action !== "list") return;
    const own = this.busy === null;
    if (own) this.busy = action;
    if (action !== "list") {
      this.panelError = null;
      this.panelNotice = null;
    }
    this.publish();
    try {
      await work();
    } catch (error) {
      const failure = toAppError(error);
      if (failure.code === "cancelled") {
        await this.refresh();
      } else {
        if (failure.code === "syncDisabled") this.status = null;
        this.panelError = friendlyErrorMessage(failure);
      }
    } finally {
      if (own) this.busy = null;
      this.publish();
    }
  }

  private schedule(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    const libraryDocument = this.path !== null && this.isLibraryPath(this.path);
    if (!this.panelOpen && !libraryDocument) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.refresh().then(() => (this.panelOpen ? this.refreshList() : undefined));
    }, REFRESH_MS);
  }
}
