// A host for session tests: files on a map, scripted dialogs, a recovery store
// and the recent list, answering the way the real commands do.
import { createHash } from "node:crypto";
import { writeDocumentFile, type DocumentFile } from "../formats/mdannFile";
import type { Args } from "../host/invoke";
import type { RecoveryRecord } from "./recoveryClient";

export const fingerprintOf = (contents: string) => createHash("sha256").update(contents).digest("hex");

/** A one-paragraph .mdann file's text. */
export function mdann(text: string, extra: Partial<DocumentFile> = {}): string {
  return writeDocumentFile({
    version: 3,
    doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] },
    markdown: text,
    comments: [],
    history: [],
    ...extra,
  });
}

export class TestHost {
  readonly disk = new Map<string, string>();
  readonly dialogs: (string | null | { fail: string })[] = [];
  readonly recovery = new Map<string, RecoveryRecord & { hold?: string }>();
  readonly recent: { id: string; path: string; openedAt: number; missing: boolean }[] = [];
  readonly calls: { name: string; args: Args }[] = [];
  readonly grants = new Map<string, string>();
  /** Commands that fail once with this error. */
  readonly failNext = new Map<string, unknown>();
  /** A write waits until this resolves. */
  writeGate: Promise<void> | null = null;
  closeAttempt: string | null = null;
  destroyed = false;
  private nextGrant = 1;
  private readonly handlers = new Map<string, (args: Args) => unknown>();

  /** Answers a command the host below does not know, such as the Library's; a handler throws to refuse. */
  on(name: string, handler: (args: Args) => unknown): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** A grant of a path, as the Library's grant command gives one. */
  grantOf(path: string) {
    return this.grant(path);
  }

  private grant(path: string) {
    const id = `grant-${this.nextGrant++}`;
    this.grants.set(id, path);
    const contents = this.disk.get(path);
    return { id, path, fingerprint: contents === undefined ? null : fingerprintOf(contents) };
  }

  private pathOf(grantId: unknown): string {
    const path = this.grants.get(String(grantId));
    if (!path) throw { code: "blocked", message: "Unknown grant" };
    return path;
  }

  invoke = async <T = unknown>(name: string, args: Args = {}): Promise<T> => {
    this.calls.push({ name, args });
    await Promise.resolve();
    const failure = this.failNext.get(name);
    if (failure !== undefined) {
      this.failNext.delete(name);
      throw failure;
    }
    const handler = this.handlers.get(name);
    return (handler ? await handler(args) : await this.answer(name, args)) as T;
  };

  listen = () => () => {};

  callsOf(name: string) {
    return this.calls.filter((call) => call.name === name);
  }

  private async answer(name: string, args: Args): Promise<unknown> {
    switch (name) {
      case "pick_document": {
        const step = this.dialogs.shift();
        if (step === undefined || step === null) return null;
        if (typeof step === "object") throw { code: "io", message: step.fail };
        return this.grant(step);
      }
      case "read_granted": {
        const contents = this.disk.get(this.pathOf(args.grantId));
        if (contents === undefined) throw { code: "notFound", message: "The file does not exist" };
        return { contents, fingerprint: fingerprintOf(contents) };
      }
      case "write_granted": {
        const path = this.pathOf(args.grantId);
        if (this.writeGate) await this.writeGate;
        const now = this.disk.get(path);
        const actual = now === undefined ? null : fingerprintOf(now);
        if (actual !== args.expected) throw { code: "revisionConflict", message: "The file changed outside Korvel. Reload it or save a copy." };
        this.disk.set(path, String(args.contents));
        return fingerprintOf(String(args.contents));
      }
      case "write_granted_media": {
        const path = this.pathOf(args.grantId).replace(/\.(md|mdannt)$/i, "_media/");
        this.disk.set(`${path}${String(args.name)}`, String(args.contents));
        return null;
      }
      case "record_recent": {
        const path = this.pathOf(args.grantId);
        const index = this.recent.findIndex((entry) => entry.path === path);
        if (index >= 0) this.recent.splice(index, 1);
        this.recent.unshift({ id: `recent-${path}`, path, openedAt: 1, missing: !this.disk.has(path) });
        return null;
      }
      case "list_recent":
        return this.recent.map((entry) => ({ ...entry, missing: !this.disk.has(entry.path) }));
      case "open_recent": {
        const entry = this.recent.find((candidate) => candidate.id === args.id);
        if (!entry) throw { code: "notFound", message: "That recent document is gone" };
        return this.grant(entry.path);
      }
      case "remove_recent":
        this.recent.splice(0, this.recent.length, ...this.recent.filter((entry) => args.id !== null && entry.id !== args.id));
        return null;
      case "list_recovery":
        return [...this.recovery.values()]
          .filter((record) => record.hold !== "closing")
          .map((record) => ({ id: record.id, displayName: record.displayName, checkpointedAt: record.checkpointedAt, error: null }));
      case "load_recovery": {
        const record = this.recovery.get(String(args.id));
        if (!record) throw { code: "notFound", message: "No such recovery" };
        const { hold: _hold, ...rest } = record;
        return structuredClone(rest);
      }
      case "checkpoint_recovery": {
        const record = structuredClone(args.record as RecoveryRecord);
        this.recovery.set(record.id, record);
        return null;
      }
      case "discard_recovery":
        this.recovery.delete(String(args.id));
        return null;
      case "hold_recovery": {
        const record = this.recovery.get(String(args.id));
        if (!record) return false;
        record.hold = String(args.hold);
        return true;
      }
      case "discard_recovery_on_close":
        this.closeAttempt = String(args.attempt);
        return null;
      case "close_window_discarding_recovery":
        if (args.attempt !== this.closeAttempt) throw { code: "io", message: "Could not close the window" };
        for (const [id, record] of this.recovery) if (record.hold === "closing") this.recovery.delete(id);
        this.destroyed = true;
        return null;
      case "plugin:window|destroy":
        this.destroyed = true;
        return null;
      case "grant_library_path":
        return this.grant(String(args.path));
      default:
        throw `Command ${name} not found`;
    }
  }
}
