// The records the host's Cloud Sync commands answer, with the host's own
// member names.

export type SyncStateName = "disabled" | "idle" | "syncing" | "offline" | "authRequired" | "wrongAccount" | "error";
export type DocSyncState =
  | "synced" | "pending" | "lockedElsewhere" | "lockLost" | "conflict" | "tooLarge" | "overQuota" | "deletedRemote"
  | "nameTooLong";

export interface LockView {
  device_name: string;
  expires_at: string;
}

export interface UsageView {
  storage_bytes: number;
  quota_bytes: number | null;
  document_count: number;
}

export interface DocumentSyncStatus {
  rel_path: string;
  state: DocSyncState;
  lock: LockView | null;
  disk_changed: boolean;
  read_only: boolean;
}

export interface SyncAccessStatus {
  feature_available: boolean;
  enabled: boolean;
  access_generation: string;
  state: SyncStateName;
  message: string | null;
  folder: string | null;
  usage: UsageView | null;
  pending: number;
  doc: DocumentSyncStatus | null;
  last_synced_ms: number | null;
}

export interface LibraryEntry {
  doc_id: string;
  rel_path: string;
  revision: number;
  size: number;
  state: DocSyncState;
  lock: LockView | null;
}

export interface LockStatus {
  editable: boolean;
  state: DocSyncState;
  lock: LockView | null;
  revision: number;
  disk_changed: boolean;
}

export interface LibraryGrant {
  id: string;
  path: string;
  fingerprint: string | null;
}
