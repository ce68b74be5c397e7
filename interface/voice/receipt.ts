import { pageStorage } from "../ui/storage";

// The device's record of the voice session it asked the service to open, kept
// until the service says it is closed, so a crash cannot leave one counting.

export const PENDING_SESSION_KEY = "korvel.voicePendingSession";
export const PENDING_REFUSAL_KEY = "korvel.voicePendingSessionRefusal";
export const PENDING_REFUSED_KEY = "korvel.voicePendingSessionRefused";

export const REFUSAL_CODES: ReadonlySet<string> = new Set([
  "unauthorized", "forbidden", "rateLimited", "dailyLimitReached", "quotaExceeded", "payloadTooLarge", "blocked", "voiceDisabled",
]);

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export const isSessionId = (value: unknown): value is string => typeof value === "string" && UUID.test(value);

export interface BoundRefusal {
  refusal: string;
  user: string;
  backend: string;
}

export interface VoiceReceipt {
  read(): string | null;
  write(id: string): boolean;
  bindRefusal(id: string, refusal: BoundRefusal): void;
  refusal(id: string): BoundRefusal | null;
  clear(id: string): void;
}

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";

function readRefusalRecord(raw: string | null): ({ id: string } & BoundRefusal) | null {
  if (raw == null) return null;
  try {
    const value = JSON.parse(raw) as unknown;
    if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record).sort().join(",");
    if (keys !== "backend,id,refusal,user,v" || record.v !== 1) return null;
    const { id, refusal, user, backend } = record;
    if (!isSessionId(id) || typeof refusal !== "string" || !REFUSAL_CODES.has(refusal) || !nonEmpty(user) || !nonEmpty(backend)) return null;
    return { id, refusal, user, backend };
  } catch {
    return null;
  }
}

/** Every storage failure is swallowed: reading fails closed, writing answers false. */
export function createVoiceReceipt(storage: () => Storage | null = pageStorage): VoiceReceipt {
  const quietly = <T>(fallback: T, work: (store: Storage) => T): T => {
    try {
      const store = storage();
      return store ? work(store) : fallback;
    } catch {
      return fallback;
    }
  };
  return {
    read: () =>
      quietly(null, (store) => {
        const id = store.getItem(PENDING_SESSION_KEY);
        return isSessionId(id) ? id : null;
      }),
    write: (id) =>
      isSessionId(id) &&
      quietly(false, (store) => {
        store.setItem(PENDING_SESSION_KEY, id);
        return store.getItem(PENDING_SESSION_KEY) === id;
      }),
    bindRefusal: (id, { refusal, user, backend }) => {
      if (!isSessionId(id) || !REFUSAL_CODES.has(refusal) || !nonEmpty(user) || !nonEmpty(backend)) return;
      quietly(undefined, (store) => store.setItem(PENDING_REFUSAL_KEY, JSON.stringify({ v: 1, id, refusal, user, backend })));
    },
    refusal: (id) =>
      quietly(null, (store) => {
        const record = readRefusalRecord(store.getItem(PENDING_REFUSAL_KEY));
        return record && record.id === id ? { refusal: record.refusal, user: record.user, backend: record.backend } : null;
      }),
    clear: (id) =>
      quietly(undefined, (store) => {
        if (store.getItem(PENDING_SESSION_KEY) === id) store.removeItem(PENDING_SESSION_KEY);
        if (readRefusalRecord(store.getItem(PENDING_REFUSAL_KEY))?.id === id) store.removeItem(PENDING_REFUSAL_KEY);
        if (store.getItem(PENDING_REFUSED_KEY) === id) store.removeItem(PENDING_REFUSED_KEY);
      }),
  };
}
