import { currentHost, type HostChannel } from "./bridge";
import { cloudSyncEnabled } from "./switches";
import type { AppError } from "./errors";

export type Args = Record<string, unknown>;

/** A progress channel handed to a command as an argument. */
export class Channel<T> {
  private handle: HostChannel | undefined;
  constructor(private readonly onMessage: (message: T) => void) {}

  /** The argument form the host decodes; opens the channel on first use. */
  toJSON(): { __korvelChannel: number } {
    const host = currentHost();
    if (!host) throw new Error("Korvel's host is not available.");
    this.handle ??= host.channel((json) => this.onMessage(JSON.parse(json) as T));
    return { __korvelChannel: this.handle.id };
  }

  close(): void {
    this.handle?.close();
    this.handle = undefined;
  }
}

// Library commands never reach the host when Cloud Sync is not part of the build.
export const CLOUD_SYNC_COMMANDS: ReadonlySet<string> = new Set([
  "get_sync_status", "set_sync_enabled", "sync_now", "sync_refresh", "refresh_sync_access",
  "list_library", "acquire_document_lock", "takeover_document_lock", "release_document_lock",
  "notify_document_saved", "rename_library_document", "delete_library_document",
  "move_current_into_library", "reload_synced_document",
]);

const SYNC_DISABLED: AppError = {
  code: "syncDisabled",
  message: "Cloud Sync is not available in this version of Korvel.",
};

/**
 * Calls a host command. Resolves with the decoded result; rejects with the host's
 * AppError object or, for the host's own argument and name refusals, a plain text.
 */
export async function invoke<T = unknown>(name: string, args: Args = {}): Promise<T> {
  if (CLOUD_SYNC_COMMANDS.has(name) && !cloudSyncEnabled()) throw { ...SYNC_DISABLED };
  const host = currentHost();
  if (!host) throw new Error("Korvel's host is not available.");
  const resultJson = await host.invoke(name, JSON.stringify(args));
  return JSON.parse(resultJson) as T;
}

/**
 * Calls a host command that answers raw bytes. Rejects like `invoke`, and with
 * code io when fewer or more bytes arrived than the host announced.
 */
export async function invokeBytes(name: string, args: Args = {}): Promise<Uint8Array> {
  const host = currentHost();
  if (!host) throw new Error("Korvel's host is not available.");
  const answer = await host.invokeBytes(name, JSON.stringify(args));
  if (answer.bytes.byteLength !== answer.length) {
    throw { code: "io", message: "The host's binary answer arrived incomplete." } satisfies AppError;
  }
  return new Uint8Array(answer.bytes);
}

interface Hold {
  payloads: string[];
  handlers: Set<(json: string) => void>;
}

const holds = new Map<string, Hold>();

/** Subscribes to a host event; a no-op outside the host. Returns the unsubscribe function. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const host = currentHost();
  if (!host) return () => {};
  const deliver = (json: string) => {
    // While held events wait, a new one queues behind them.
    if ((holds.get(event)?.payloads.length ?? 0) > 0) return;
    handler(JSON.parse(json) as T);
  };
  holds.get(event)?.handlers.add(deliver);
  const stop = host.listen(event, deliver);
  return () => {
    holds.get(event)?.handlers.delete(deliver);
    stop();
  };
}

/**
 * Keeps the host's `event`s that arrive while the page has no listener for
 * them yet (the window's code is still loading); the returned release hands
 * them, in order, to whoever listens by then.
 */
export function holdEvents(event: string): () => void {
  const host = currentHost();
  if (!host || holds.has(event)) return () => {};
  const hold: Hold = { payloads: [], handlers: new Set() };
  holds.set(event, hold);
  const stop = host.listen(event, (json) => {
    if (hold.handlers.size === 0 || hold.payloads.length > 0) hold.payloads.push(json);
  });
  return () => {
    if (holds.get(event) !== hold) return;
    stop();
    holds.delete(event);
    for (const json of hold.payloads.splice(0)) for (const handler of [...hold.handlers]) handler(json);
  };
}
