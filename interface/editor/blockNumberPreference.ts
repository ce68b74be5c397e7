import { pageStorage } from "../ui/storage";

// The stored wish to always number the document's blocks. A choice storage
// refused still holds for this page, so the checkbox applies at once either way.

export const LINE_NUMBERS_KEY = "korvel.lineNumbers";

const unstored = new Map<Storage | null, boolean>();
const listeners = new Set<() => void>();

function readStored(storage: Storage | null): boolean {
  try {
    const raw = storage?.getItem(LINE_NUMBERS_KEY);
    if (raw == null) return false;
    const value = JSON.parse(raw) as unknown;
    return typeof value === "object" && value !== null && (value as { v?: unknown }).v === 1 && (value as { on?: unknown }).on === true;
  } catch {
    return false;
  }
}

export const lineNumbersPreference = {
  /** What storage holds. */
  enabled(storage: Storage | null = pageStorage()): boolean {
    return readStored(storage);
  },
  /** What the page follows now: the last choice, stored or not. */
  current(storage: Storage | null = pageStorage()): boolean {
    return unstored.get(storage) ?? readStored(storage);
  },
  /** Stores the choice and tells the open editors; false when storage refused it. */
  setEnabled(on: boolean, storage: Storage | null = pageStorage()): boolean {
    let stored = false;
    if (storage) {
      try {
        if (on) storage.setItem(LINE_NUMBERS_KEY, JSON.stringify({ v: 1, on: true }));
        else storage.removeItem(LINE_NUMBERS_KEY);
        stored = true;
      } catch {
        stored = false;
      }
    }
    if (stored) unstored.delete(storage);
    else unstored.set(storage, on);
    for (const listener of [...listeners]) listener();
    return stored;
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
};
