import { useEffect, useId, useState, useSyncExternalStore } from "react";
import { formatByteSize } from "../privacy/screening";
import type { LibraryEntry, LockView } from "../host/syncRecords";
import { baseName } from "../session/fileLayer";
import { RELOAD_KEEPS_COPY, writePauseFor, type LibrarySync, type LibraryView } from "./librarySync";
import { documentStateLabel, syncStateLabel } from "./syncLabels";
import "./library.css";

// The Library's screens: the panel (switch, folder, status, list and the
// actions on its rows) and the open document's sync bar.

export function useLibraryView(sync: LibrarySync): LibraryView {
  return useSyncExternalStore(sync.subscribe, sync.getSnapshot);
}

/** The status hook the account dialog reports to. */
export function useSyncStatus(sync: LibrarySync | null): { accountChanged: () => void; refresh: () => void } {
  return {
    accountChanged: () => sync?.accountChanged(),
    refresh: () => void sync?.refresh(),
  };
}

function formatTime(ms: number | null): string {
  return ms === null ? "Never" : new Date(ms).toLocaleString();
}

function holderText(lock: LockView | null): string | null {
  if (!lock) return null;
  const until = new Date(lock.expires_at);
  const expiry = Number.isNaN(until.getTime()) ? lock.expires_at : until.toLocaleTimeString();
  return `Held by ${lock.device_name} until ${expiry}`;
}

function keptText(copies: LibraryEntry[]): string {
  if (copies.length === 0) return "This device's version was kept as a copy beside it in the Library.";
  return `This device's version was kept as ${copies.map((copy) => copy.rel_path).join(", ")}.`;
}

export function LibraryToggle({ sync }: { sync: LibrarySync }) {
  const view = useLibraryView(sync);
  return (
    <button
      type="button"
      className="toolbar-toggle library-toggle"
      aria-expanded={view.panelOpen}
      title={view.panelOpen ? "Hide the Library" : "Show the Library: Cloud Sync and its documents"}
      onClick={() => sync.setPanelOpen(!view.panelOpen)}
    >
      Library
    </button>
  );
}

function LibraryRow({ sync, entry, view }: { sync: LibrarySync; entry: LibraryEntry; view: LibraryView }) {
  const [mode, setMode] = useState<"idle" | "rename" | "delete">("idle");
  const [name, setName] = useState(entry.rel_path);
  const inputId = useId();
  const busy = view.busy !== null;
  const open = view.path !== null && view.path === sync.absolutePath(entry);
  // The open document's row says what its bar says: the list is read less often.
  const shown = open && view.document ? view.document : null;
  const state = shown?.state ?? entry.state;
  const holder = holderText(shown ? shown.lock : entry.lock);
  return (
    <li className="library-row" data-rel-path={entry.rel_path} data-state={state}>
      <div className="library-row-head">
        <span className="library-row-name" title={entry.rel_path}>{entry.rel_path}</span>
        <span className="library-row-state">{documentStateLabel(state)}{open ? " · open" : ""}</span>
      </div>
      {holder && <div className="library-row-lock">{holder}</div>}
      {entry.state === "nameTooLong" && (
        <p className="library-row-note">This disk cannot hold a file of this name, so the document is not here. Give it a shorter name on another device to get it on this one.</p>
      )}
      {mode === "idle" && entry.state !== "nameTooLong" && (
        <div className="button-row">
          <button type="button" className="button small" disabled={busy || open} onClick={() => void sync.open(entry)}>Open</button>
          <button type="button" className="button small" disabled={busy} onClick={() => { setName(entry.rel_path); setMode("rename"); }}>Rename…</button>
          <button type="button" className="button small danger" disabled={busy} onClick={() => setMode("delete")}>Delete…</button>
        </div>
      )}
      {mode === "rename" && (
        <form
          className="library-rename"
          onSubmit={(event) => {
            event.preventDefault();
            setMode("idle");
            void sync.rename(entry, name.trim());
          }}
        >
          <label htmlFor={inputId} className="library-label">New path in the Library</label>
          <input id={inputId} className="text-field" value={name} autoFocus spellCheck={false} onChange={(event) => setName(event.target.value)} />
          <span className="button-row">
            <button type="submit" className="button small primary" disabled={busy || name.trim() === "" || name.trim() === entry.rel_path}>Rename</button>
            <button type="button" className="button small" onClick={() => setMode("idle")}>Cancel</button>
          </span>
        </form>
      )}
      {mode === "delete" && (
        <div className="library-confirm" role="group" aria-label={`Delete ${entry.rel_path}`}>
          <p>Delete {baseName(entry.rel_path)} on every device? Its file goes to the Library trash.</p>
          <span className="button-row">
            <button type="button" className="button small danger" disabled={busy} onClick={() => { setMode("idle"); void sync.remove(entry); }}>Delete</button>
            <button type="button" className="button small" onClick={() => setMode("idle")}>Cancel</button>
          </span>
        </div>
      )}
    </li>
  );
}

/** The Cloud Sync switch and the Library folder, in the panel and in Settings. */
export function CloudSyncControls({ sync }: { sync: LibrarySync }) {
  const view = useLibraryView(sync);
  const switchId = useId();
  const status = view.status;
  const busy = view.busy !== null;
  return (
    <div className="cloud-sync-controls">
      <label className="library-switch" htmlFor={switchId}>
        <input
          id={switchId}
          type="checkbox"
          role="switch"
          checked={status?.enabled ?? false}
          disabled={busy || status === null}
          onChange={(event) => void sync.setEnabled(event.target.checked)}
        />
        Cloud Sync
      </label>
      <div className="library-folder">
        <span className="library-label">Folder</span>
        <span className="library-folder-path" title={view.folder ?? undefined}>{view.folder ?? "None chosen"}</span>
        <button type="button" className="button small" disabled={busy || status === null} onClick={() => void sync.chooseFolder()}>Choose folder…</button>
      </div>
    </div>
  );
}

export function LibraryPanel({ sync, canCopyIn }: { sync: LibrarySync; canCopyIn: { path: string | null; dirty: boolean } }) {
  const view = useLibraryView(sync);
  if (!view.panelOpen) return null;
  const status = view.status;
  const busy = view.busy !== null;
  const usage = status?.usage;
  const copyBlocked = canCopyIn.path === null ? "Save the document first" : canCopyIn.dirty ? "Save your changes first: the saved file is copied" : null;
  return (
    <aside className="library-panel" aria-label="Library">
      <header className="library-head">
        <h2 className="library-title">Library</h2>
        <button type="button" className="button small" aria-label="Close the Library" onClick={() => sync.setPanelOpen(false)}>Close</button>
      </header>
      <section className="library-section" aria-label="Cloud Sync">
        <CloudSyncControls sync={sync} />
      </section>
      {status && (
        <section className="library-section library-status" aria-label="Sync status">
          <dl className="library-facts">
            <dt>State</dt>
            <dd className="library-state" data-state={status.state}>{syncStateLabel(status.state)}</dd>
            {status.message && (
              <>
                <dt>Message</dt>
                <dd className="library-message">{status.message}</dd>
              </>
            )}
            <dt>Storage</dt>
            <dd className="library-usage">{usage ? `${formatByteSize(usage.storage_bytes)} of ${usage.quota_bytes === null ? "unlimited" : formatByteSize(usage.quota_bytes)}` : "Unknown"}</dd>
            <dt>Pending</dt>
            <dd className="library-pending">{status.pending}</dd>
            <dt>Last synced</dt>
            <dd className="library-last-synced">{formatTime(status.last_synced_ms)}</dd>
          </dl>
          <button type="button" className="button small" disabled={busy || !status.enabled} onClick={() => void sync.syncNow()}>Sync now</button>
        </section>
      )}
      {view.panelError && <p className="library-error" role="alert">{view.panelError}</p>}
      {view.panelNotice && <p className="library-notice" role="status">{view.panelNotice}</p>}
      {status?.enabled && status.folder && (
        <section className="library-section" aria-label="Library documents">
          {view.document === null && (
            <button
              type="button"
              className="button small library-copy-in"
              disabled={busy || copyBlocked !== null}
              title={copyBlocked ?? "Copy the open document's file into the Library; the original stays where it is"}
              onClick={() => void sync.copyIn()}
            >
              Copy into Library
            </button>
          )}
          {view.entries.length === 0 ? (
            <p className="library-empty">No documents in the Library yet.</p>
          ) : (
            <ul className="library-list">
              {view.entries.map((entry) => <LibraryRow key={entry.doc_id} sync={sync} entry={entry} view={view} />)}
            </ul>
          )}
        </section>
      )}
    </aside>
  );
}

/** The open Library document's state, why saving is paused, and takeover and reload. */
export function LibraryDocumentBar({ sync }: { sync: LibrarySync }) {
  const view = useLibraryView(sync);
  const [confirming, setConfirming] = useState(false);
  const document = view.document;
  useEffect(() => setConfirming(false), [view.path]);
  if (!document) return null;
  const pause = writePauseFor(document, false);
  const holder = holderText(document.lock);
  const busy = view.busy !== null;
  const kept = view.keptCopies;
  return (
    <div
      className={`banner banner-sync${pause ? " banner-sync-paused" : ""}${view.panelOpen ? " banner-sync-beside-panel" : ""}`}
      role="status"
      aria-label="Library document"
    >
      <div className="banner-body">
        <span className="sync-badge" data-state={document.state ?? "synced"}>Library · {documentStateLabel(document.state ?? "synced")}</span>
        {holder && <span className="sync-holder">{holder}</span>}
        {pause && <span className="sync-pause">{pause}</span>}
        {(document.diskChanged || document.state === "conflict") && view.keptCopies === null && <span className="sync-reload-note">{RELOAD_KEEPS_COPY}</span>}
        {kept !== null && (
          <span className="sync-kept" role="group" aria-label="Kept copy">
            <span>{keptText(kept)}</span>
            {kept.length === 1 && (
              <button type="button" className="button small" disabled={busy} onClick={() => void sync.openCopy(kept[0]!)}>Open the copy</button>
            )}
            <button type="button" className="button small" onClick={() => sync.copiesSeen()}>Dismiss</button>
          </span>
        )}
        {view.documentError && <span className="sync-error" role="alert">{view.documentError}</span>}
        {confirming ? (
          <span className="button-row" role="group" aria-label="Take over">
            <span>Take over editing here? Unsynced edits on {document.lock?.device_name ?? "the other device"} will no longer save.</span>
            <button type="button" className="button small primary" disabled={busy} onClick={() => { setConfirming(false); void sync.takeover(); }}>Take over</button>
            <button type="button" className="button small" onClick={() => setConfirming(false)}>Cancel</button>
          </span>
        ) : (
          <span className="button-row">
            {document.readOnly && <button type="button" className="button small" disabled={busy} onClick={() => setConfirming(true)}>Take over…</button>}
            <button type="button" className="button small" disabled={busy} onClick={() => void sync.reload()}>Reload</button>
          </span>
        )}
      </div>
    </div>
  );
}
