import { pageStorage } from "../../ui/storage";

// The user's acceptance of the screening model's terms on this device. It
// counts only for the current terms text and the pinned model revision, so a
// new text or a new model asks again. Storage failures read as no assent and
// are otherwise ignored, except that an acceptance that could not be stored
// still holds in this window (the user did accept).

export const TERMS_VERSION = 2;
export const ASSENT_KEY = "korvel.privacyModelAssent";

export interface AssentRecord {
  termsVersion: number;
  revision: string;
  acceptedAt: string;
}

export interface AssentStore {
  accepted(revision: string): boolean;
  accept(revision: string, at: Date): void;
  clear(): void;
}

export function readAssent(text: string | null, revision: string): AssentRecord | null {
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Partial<AssentRecord> | null;
    if (!value || typeof value !== "object") return null;
    if (typeof value.termsVersion !== "number" || typeof value.revision !== "string" || typeof value.acceptedAt !== "string") return null;
    if (value.termsVersion !== TERMS_VERSION || value.revision !== revision) return null;
    return value as AssentRecord;
  } catch {
    return null;
  }
}

export function storageAssent(storage: () => Storage | null = pageStorage): AssentStore {
  let unstored: AssentRecord | null = null;
  return {
    accepted(revision) {
      if (unstored?.revision === revision) return true;
      try {
        return readAssent(storage()?.getItem(ASSENT_KEY) ?? null, revision) !== null;
      } catch {
        return false;
      }
    },
    accept(revision, at) {
      const record: AssentRecord = { termsVersion: TERMS_VERSION, revision, acceptedAt: at.toISOString() };
      unstored = null;
      try {
        const target = storage();
        if (!target) throw new Error("no storage");
        target.setItem(ASSENT_KEY, JSON.stringify(record));
      } catch {
        unstored = record;
      }
    },
    clear() {
      unstored = null;
      try {
        storage()?.removeItem(ASSENT_KEY);
      } catch {
        // Nothing to do: an unreadable record counts as no assent.
      }
    },
  };
}
