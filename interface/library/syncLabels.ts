import type { DocSyncState, SyncStateName } from "../host/syncRecords";

// The host's state names are for programs; the panel and the document's bar
// say them in words.

const DOCUMENT_STATES: Record<DocSyncState, string> = {
  synced: "synced",
  pending: "waiting to upload",
  lockedElsewhere: "locked on another device",
  lockLost: "editing lock lost",
  conflict: "conflict",
  tooLarge: "too large to sync",
  overQuota: "over the storage limit",
  deletedRemote: "deleted from the Library",
  nameTooLong: "name too long for this disk",
};

const SYNC_STATES: Record<SyncStateName, string> = {
  disabled: "off",
  idle: "idle",
  syncing: "syncing",
  offline: "offline",
  authRequired: "sign-in needed",
  wrongAccount: "set up for another account",
  error: "error",
};

export const documentStateLabel = (state: DocSyncState): string => DOCUMENT_STATES[state] ?? state;
export const syncStateLabel = (state: SyncStateName): string => SYNC_STATES[state] ?? state;
