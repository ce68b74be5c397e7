import { runsInHost } from "../host/bridge";
import type { AppError } from "../host/errors";
import { invoke as hostInvoke, listen as hostListen, type Args } from "../host/invoke";
import { cloudSyncEnabled as shellCloudSync } from "../host/switches";
import type { LockStatus } from "../host/syncRecords";
import { baseName, extensionOf } from "../formats/paths";

// Paths instead of grant ids: the document code works with file paths, and this
// layer turns them into the grants the host issued, remembering per path the
// fingerprint the file should have on disk so every write presents it.

export type Invoke = <T = unknown>(name: string, args?: Args) => Promise<T>;
export type Listen = <T = unknown>(event: string, handler: (payload: T) => void) => () => void;

export interface HostGrant {
  id: string;
  path: string;
  fingerprint: string | null;
}

export interface Recent {
  id: string;
  path: string;
  openedAt: number;
  missing: boolean;
}

export type PickKind = "open" | "image" | "template" | SaveKind;
export type SaveKind = "mdann" | "mdannt" | "md" | "docx" | "pptx";
const SAVE_KINDS = new Set<string>(["mdann", "mdannt", "md", "docx", "pptx"]);

export const CLOSE_REQUESTED_EVENT = "korvel:close-requested";
export const DOCUMENT_MENU_EVENT = "korvel:document-menu";
export const OPEN_RECENT_EVENT = "korvel:open-recent";

export const notGrantedError = (): AppError => ({ code: "blocked", message: "Choose this file through Open or Save first" });
export const syncDisabledError = (): AppError => ({ code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel." });

interface ReadHolder {
  fingerprint?: string;
}

export interface SessionFiles {
  registerGrant(grant: HostGrant): string;
  grantForPath(path: string): Promise<HostGrant>;
  fingerprintOfRead(read: Promise<string>): string | undefined;
  adoptReadFingerprint(path: string, read?: Promise<string>): void;
  expectedFingerprint(path: string): string | null | undefined;
  pickDocument(kind: PickKind, defaultName?: string | null): Promise<string | null>;
  readGrantedFile(path: string, binary?: boolean): Promise<string>;
  writeGrantedFile(path: string, contents: string, binary?: boolean): Promise<void>;
  writeExportFile(path: string, contents: string): Promise<void>;
  listRecentDocuments(): Promise<Recent[]>;
  openRecentDocument(id: string): Promise<string>;
  recordRecentDocument(path: string): Promise<void>;
  removeRecentDocuments(id?: string | null): Promise<void>;
  // Library commands: with Cloud Sync off each rejects at once with syncDisabled.
  acquireLibraryLock(path: string, generation: string): Promise<LockStatus>;
  releaseLibraryLock(path: string): Promise<void>;
  takeOverLibraryLock(path: string, generation: string): Promise<LockStatus>;
  reloadFromLibrary(path: string, generation: string): Promise<void>;
  reportLibrarySave(path: string): Promise<void>;
  /** Hears each save the host has taken note of; answers the remover. */
  onLibrarySaved(listener: (path: string) => void): () => void;
  /** Work to finish before the window is destroyed (at most `LEAVING_WAIT_MS`); answers the remover. */
  onWindowLeaving(work: () => Promise<unknown>): () => void;
  // Window and menu hooks: no-ops outside the desktop host.
  onCloseRequest(handler: () => boolean): () => void;
  destroyWindow(): Promise<void>;
  onDocumentMenu(handler: (item: string) => void): () => void;
}

export interface FileLayerHost {
  invoke: Invoke;
  listen: Listen;
  inHost: () => boolean;
  /** The shell's Cloud Sync switch. */
  cloudSync?: () => boolean;
}

/** How long the window's destruction waits for the work registered to run first. */
export const LEAVING_WAIT_MS = 2000;

const slashes = (path: string) => path.replace(/\\/g, "/");

export function createFileLayer(host: FileLayerHost = { invoke: hostInvoke, listen: hostListen, inHost: runsInHost }): SessionFiles {
  const grantsByPath = new Map<string, HostGrant>();
  const expectedFingerprints = new Map<string, string | null>();
  const lastReadFingerprints = new Map<string, string>();
  const readFingerprints = new WeakMap<Promise<string>, ReadHolder>();
  const rejectNotGranted = () => Promise.reject(notGrantedError());
  const cloudSync = host.cloudSync ?? shellCloudSync;
  const library = async <T>(name: string, args: Args): Promise<T> => {
    if (!cloudSync()) throw syncDisabledError();
    return host.invoke<T>(name, args);
  };
  const leaving = new Set<() => Promise<unknown>>();
  const savedListeners = new Set<(path: string) => void>();

  const layer: SessionFiles = {
    registerGrant(grant) {
      grantsByPath.set(grant.path, grant);
      if (!expectedFingerprints.has(grant.path)) expectedFingerprints.set(grant.path, grant.fingerprint);
      return grant.path;
    },
    grantForPath(path) {
      const grant = grantsByPath.get(path);
      return grant ? Promise.resolve(grant) : rejectNotGranted();
    },
    fingerprintOfRead: (read) => readFingerprints.get(read)?.fingerprint,
    adoptReadFingerprint(path, read) {
      const fingerprint = (read && readFingerprints.get(read)?.fingerprint) ?? lastReadFingerprints.get(path);
      if (fingerprint !== undefined) expectedFingerprints.set(path, fingerprint);
    },
    expectedFingerprint: (path) => expectedFingerprints.get(path),
    async pickDocument(kind, defaultName = null) {
      const grant = await host.invoke<HostGrant | null>("pick_document", { kind, defaultName: defaultName ?? null });
      if (!grant) return null;
      // Choosing a save target is the user's leave to overwrite whatever is there now.
      if (SAVE_KINDS.has(kind)) expectedFingerprints.set(grant.path, grant.fingerprint);
      return layer.registerGrant(grant);
    },
    readGrantedFile(path, binary = false) {
      const holder: ReadHolder = {};
      const read = (async () => {
        const grant = await layer.grantForPath(path);
        const reply = await host.invoke<{ contents: string; fingerprint: string }>("read_granted", { grantId: grant.id, binary });
        lastReadFingerprints.set(path, reply.fingerprint);
        holder.fingerprint = reply.fingerprint;
        return reply.contents;
      })();
      readFingerprints.set(read, holder);
      return read;
    },
    async writeGrantedFile(path, contents, binary = false) {
      const grant = await layer.grantForPath(path);
      const expected = expectedFingerprints.get(path) ?? null;
      const fingerprint = await host.invoke<string>("write_granted", { grantId: grant.id, contents, binary, expected });
      expectedFingerprints.set(path, fingerprint);
    },
    async writeExportFile(path, contents) {
      const target = slashes(path);
      for (const [granted, grant] of grantsByPath) {
        const normal = slashes(granted);
        const match = /\.(md|mdannt)$/i.exec(normal);
        if (!match) continue;
        const prefix = `${normal.slice(0, match.index)}_media/`;
        if (!target.startsWith(prefix)) continue;
        await host.invoke("write_granted_media", { grantId: grant.id, name: target.slice(prefix.length), contents });
        return;
      }
      await layer.writeGrantedFile(path, contents, true);
    },
    listRecentDocuments: () => host.invoke<Recent[]>("list_recent"),
    async openRecentDocument(id) {
      return layer.registerGrant(await host.invoke<HostGrant>("open_recent", { id }));
    },
    async recordRecentDocument(path) {
      const grant = await layer.grantForPath(path);
      await host.invoke("record_recent", { grantId: grant.id });
    },
    async removeRecentDocuments(id = null) {
      await host.invoke("remove_recent", { id: id ?? null });
    },
    acquireLibraryLock: (path, expectedGeneration) => library<LockStatus>("acquire_document_lock", { path, expectedGeneration }),
    releaseLibraryLock: async (path) => void (await library("release_document_lock", { path })),
    takeOverLibraryLock: (path, expectedGeneration) => library<LockStatus>("takeover_document_lock", { path, expectedGeneration }),
    reloadFromLibrary: async (path, expectedGeneration) => void (await library("reload_synced_document", { path, expectedGeneration })),
    async reportLibrarySave(path) {
      await library("notify_document_saved", { path });
      for (const listener of [...savedListeners]) listener(path);
    },
    onLibrarySaved(listener) {
      savedListeners.add(listener);
      return () => savedListeners.delete(listener);
    },
    onWindowLeaving(work) {
      leaving.add(work);
      return () => leaving.delete(work);
    },
    onCloseRequest(handler) {
      if (!host.inHost()) return () => {};
      // The shell holds every close while the page listens, so a close the
      // handler lets through is carried out here.
      return host.listen(CLOSE_REQUESTED_EVENT, () => {
        if (!handler()) void layer.destroyWindow().catch(() => {});
      });
    },
    async destroyWindow() {
      if (!host.inHost()) return;
      // The edit lock of a Library document goes back before the window does, however long the service takes.
      const work = [...leaving].map((run) => Promise.resolve().then(run).catch(() => undefined));
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([Promise.all(work), new Promise((done) => (timer = setTimeout(done, LEAVING_WAIT_MS)))]);
      clearTimeout(timer);
      await host.invoke("plugin:window|destroy");
    },
    onDocumentMenu(handler) {
      if (!host.inHost()) return () => {};
      return host.listen<string>(DOCUMENT_MENU_EVENT, handler);
    },
  };
  return layer;
}

// Path helpers

export { baseName, extensionOf };

export type DocumentFormat = "mdannt" | "mdann" | "docx" | "pptx" | "md";

export function formatOfPath(path: string): DocumentFormat {
  const ext = extensionOf(path).slice(1);
  return ext === "mdannt" || ext === "mdann" || ext === "docx" || ext === "pptx" ? ext : "md";
}

export function altTextOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? name : name.slice(0, dot)).replace(/[[\]]/g, "").trim();
}

export function isMac(): boolean {
  return typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");
}

export function formatShortcut(key: string, mac: boolean = isMac(), shift = false, alt = false): string {
  return mac ? `⌘${alt ? "⌥" : ""}${shift ? "⇧" : ""}${key}` : `Ctrl+${alt ? "Alt+" : ""}${shift ? "Shift+" : ""}${key}`;
}

const KNOWN_ENDING = /\.(mdannt|mdann|md|docx|pptx)$/i;

/** A display name without one trailing document extension. */
export function withoutKnownExtension(name: string): string {
  return name.replace(KNOWN_ENDING, "");
}
