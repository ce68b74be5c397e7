import { invoke } from "../host/invoke";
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
  /** Whether the changes so far reached the durable copy (true without one). */
  saved(): Promise<boolean>;
  /** Takes the durable copy's session back into local storage; null without a durable copy. */
  restore(): Promise<void> | null;
}

/** What the durable copy holds: the pending session and the refusal bound to it. */
export interface DurableReceipt {
  sessionId: string;
  refusal: BoundRefusal | null;
}

/**
 * A copy of the receipt that is on disk when `save` resolves. Local storage
 * alone reaches the disk in batches, up to a minute late, so a crash soon after
 * a start could otherwise forget a session the service still counts.
 */
export interface DurableReceiptCopy {
  load(): Promise<DurableReceipt | null>;
  save(receipt: DurableReceipt | null): Promise<unknown>;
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
export function createVoiceReceipt(storage: () => Storage | null = pageStorage, durable?: DurableReceiptCopy): VoiceReceipt {
  // The session the durable copy was last told of; saves go out one after another, in order.
  let mirrored: string | null = null;
  let lastSave: Promise<boolean> = Promise.resolve(true);
  const mirror = (receipt: DurableReceipt | null) => {
    if (!durable) return;
    mirrored = receipt?.sessionId ?? null;
    lastSave = lastSave.then(() => durable.save(receipt).then(() => true, () => false));
  };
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
    write: (id) => {
      const written =
        isSessionId(id) &&
        quietly(false, (store) => {
          store.setItem(PENDING_SESSION_KEY, id);
          return store.getItem(PENDING_SESSION_KEY) === id;
        });
      if (written) mirror({ sessionId: id, refusal: null });
      return written;
    },
    bindRefusal: (id, { refusal, user, backend }) => {
      if (!isSessionId(id) || !REFUSAL_CODES.has(refusal) || !nonEmpty(user) || !nonEmpty(backend)) return;
      quietly(undefined, (store) => store.setItem(PENDING_REFUSAL_KEY, JSON.stringify({ v: 1, id, refusal, user, backend })));
      if (mirrored === id) mirror({ sessionId: id, refusal: { refusal, user, backend } });
    },
    refusal: (id) =>
      quietly(null, (store) => {
        const record = readRefusalRecord(store.getItem(PENDING_REFUSAL_KEY));
        return record && record.id === id ? { refusal: record.refusal, user: record.user, backend: record.backend } : null;
      }),
    clear: (id) => {
      quietly(undefined, (store) => {
        if (store.getItem(PENDING_SESSION_KEY) === id) store.removeItem(PENDING_SESSION_KEY);
        if (readRefusalRecord(store.getItem(PENDING_REFUSAL_KEY))?.id === id) store.removeItem(PENDING_REFUSAL_KEY);
        if (store.getItem(PENDING_REFUSED_KEY) === id) store.removeItem(PENDING_REFUSED_KEY);
      });
      if (mirrored === id) mirror(null);
    },
    saved: () => lastSave,
    restore: () => {
      if (!durable) return null;
      return durable.load().then(
        (copy) => {
          // The durable copy is the newer one: local storage may not have reached the disk.
          if (!copy || !isSessionId(copy.sessionId)) return;
          mirrored = copy.sessionId;
          quietly(undefined, (store) => {
            store.setItem(PENDING_SESSION_KEY, copy.sessionId);
            const bound = copy.refusal;
            if (bound && REFUSAL_CODES.has(bound.refusal) && nonEmpty(bound.user) && nonEmpty(bound.backend))
              store.setItem(PENDING_REFUSAL_KEY, JSON.stringify({ v: 1, id: copy.sessionId, ...bound }));
          });
        },
        // Without the copy, local storage is what there is.
        () => undefined,
      );
    },
  };
}

/** The host's copy of the receipt, in a file of the application's data folder. */
export const hostReceiptCopy: DurableReceiptCopy = {
  load: () => invoke<DurableReceipt | null>("voice_pending_session_load"),
  save: (receipt) => invoke("voice_pending_session_save", { receipt }),
};
