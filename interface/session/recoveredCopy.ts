import { writeDocumentFile } from "../formats/mdannFile";
import type { RecoveredWork } from "../ui/CrashBoundary";
import { isUnsentDraft, lastConsistentSnapshot, type SessionState } from "./documentSession";
import { createFileLayer, type SessionFiles } from "./fileLayer";

// What the crash screen offers of the last consistent snapshot: its file
// object saved as a .mdann copy through the save dialog, and the unsent drafts.

export const RECOVERED_COPY_NAME = "Recovered document.mdann";

// Where the composer stands rather than what the user wrote.
const NOT_LISTED = new Set(["composer-anchor", "composer-mode"]);

export function listedDrafts(drafts: Readonly<Record<string, string>>): string[] {
  return Object.entries(drafts)
    .filter(([key]) => isUnsentDraft(key) && !NOT_LISTED.has(key))
    .map(([, text]) => text);
}

/** Writes the snapshot's file object where the user chooses; false when the dialog was cancelled. */
export async function saveRecoveredCopy(files: Pick<SessionFiles, "pickDocument" | "writeGrantedFile">, snapshot: SessionState): Promise<boolean> {
  if (!snapshot.file) throw new Error("There is no document snapshot to save.");
  // Checked before the dialog: a copy over the limits is refused without asking for a name.
  const text = writeDocumentFile(snapshot.file);
  const target = await files.pickDocument("mdann", RECOVERED_COPY_NAME);
  if (!target) return false;
  await files.writeGrantedFile(target, text);
  return true;
}

export function recoveredWork(files: Pick<SessionFiles, "pickDocument" | "writeGrantedFile">, snapshot: SessionState | null): RecoveredWork {
  if (!snapshot) return { drafts: [] };
  return {
    save: snapshot.file ? () => saveRecoveredCopy(files, snapshot) : undefined,
    drafts: listedDrafts(snapshot.drafts),
  };
}

/** The window's: the snapshot last published, saved through a file layer of its own. */
export const windowRecoveredWork = (): RecoveredWork => recoveredWork(createFileLayer(), lastConsistentSnapshot());
