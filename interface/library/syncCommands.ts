import { withAuthRequiredEvent } from "../host/errors";
import { invoke as hostInvoke, type Args } from "../host/invoke";
import type { LibraryEntry, LibraryGrant, SyncAccessStatus } from "../host/syncRecords";

export type * from "../host/syncRecords";

// The host's Cloud Sync and Library commands as the window uses them. Records
// keep the host's snake_case names; every call that can answer unauthorized
// raises the page's sign-in request.

export type Invoke = <T = unknown>(name: string, args?: Args) => Promise<T>;

export interface SyncCommands {
  status(path: string | null): Promise<SyncAccessStatus>;
  setEnabled(enabled: boolean, folder: string | null, generation: string): Promise<SyncAccessStatus>;
  syncNow(generation: string): Promise<void>;
  refreshAccess(): Promise<void>;
  list(generation: string): Promise<LibraryEntry[]>;
  grant(path: string): Promise<LibraryGrant>;
  rename(docId: string, relPath: string, generation: string): Promise<string | null>;
  remove(docId: string, generation: string): Promise<boolean>;
  copyIn(grantId: string, generation: string): Promise<string>;
  /** The folder chooser; null when the user closed it. */
  chooseFolder(): Promise<string | null>;
}

export function syncCommands(invoke: Invoke = hostInvoke): SyncCommands {
  const call = <T>(name: string, args: Args = {}) => withAuthRequiredEvent(invoke<T>(name, args));
  return {
    status: (path) => call<SyncAccessStatus>("get_sync_status", { path }),
    setEnabled: (enabled, folder, expectedGeneration) => call<SyncAccessStatus>("set_sync_enabled", { enabled, folder, expectedGeneration }),
    syncNow: async (expectedGeneration) => void (await call("sync_now", { expectedGeneration })),
    refreshAccess: async () => void (await call("refresh_sync_access")),
    list: (expectedGeneration) => call<LibraryEntry[]>("list_library", { expectedGeneration }),
    grant: (path) => call<LibraryGrant>("grant_library_path", { path }),
    rename: (docId, relPath, expectedGeneration) => call<string | null>("rename_library_document", { docId, relPath, expectedGeneration }),
    remove: (docId, expectedGeneration) => call<boolean>("delete_library_document", { docId, expectedGeneration }),
    copyIn: (grantId, expectedGeneration) => call<string>("move_current_into_library", { grantId, expectedGeneration }),
    chooseFolder: () => call<string | null>("plugin:dialog|open", { directory: true }),
  };
}
