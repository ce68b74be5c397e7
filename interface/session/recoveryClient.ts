import { checkDocumentLimits } from "../editor/limits";
import { errorMessage } from "../host/errors";
import type { DocumentSession, SessionState } from "./documentSession";
import type { RecoveryPersistence } from "./sessionServices";

// Unsaved work survives a crash because it is checkpointed into the host's
// recovery store a few seconds after every change; a saved document is also
// autosaved then. Checkpoints run strictly one after another, so the store never
// sees two records of one document at once and a discard never overtakes a write.

export const QUIET_MS = 2_000;
export const MAX_WAIT_MS = 10_000;
export const RETRY_START_MS = 2_000;
export const RETRY_MAX_MS = 60_000;

export interface RecoveryRecord {
  id: string;
  revision: number;
  savedRevision: number;
  displayName: string;
  checkpointedAt: number;
  file: unknown;
  drafts: Record<string, string>;
}

export interface RecoveryEntry {
  id: string;
  displayName: string;
  checkpointedAt: number;
  error: string | null;
}

export interface RecoveryPorts {
  save(): Promise<boolean>;
  checkpoint(record: RecoveryRecord): Promise<unknown>;
  discard(id: string): Promise<unknown>;
  hold(id: string, hold: "closing" | "live"): Promise<boolean>;
  discardOnClose(id: string, attempt: string): Promise<unknown>;
  closeDiscarding(attempt: string): Promise<unknown>;
  signal(type: string, payload?: Record<string, string>, durationMs?: number): void;
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

const keyOf = (state: SessionState) =>
  JSON.stringify([state.id, state.revision, state.savedRevision, state.draftRevision, state.displayName]);

export class RecoveryClient implements RecoveryPersistence {
  private quietTimer: unknown = null;
  private maxTimer: unknown = null;
  private observedKey = "";
  private activeFlush: Promise<void> | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private disposed = false;
  private protectedKey: string | null = null;
  private recoveryError: string | null = null;
  private retryDelay = RETRY_START_MS;
  private readonly unsubscribe: () => void;

  constructor(
    private readonly session: DocumentSession,
    private readonly ports: RecoveryPorts,
  ) {
    this.unsubscribe = session.subscribe(() => this.observe());
  }

  /** Whether a checkpoint timer is waiting (tests and the status read it). */
  get timerPending(): boolean {
    return this.quietTimer !== null || this.maxTimer !== null;
  }

  private atRisk(state: SessionState): boolean {
    return state.revision !== state.savedRevision || this.session.hasUnsentDrafts(state.drafts) || state.recoveryRevision >= 0;
  }

  private observe(): void {
    if (this.disposed) return;
    const state = this.session.read();
    const key = `${state.id}:${state.revision}:${state.draftRevision}`;
    if (key === this.observedKey) return;
    this.observedKey = key;
    this.retryDelay = RETRY_START_MS;
    this.clearQuiet();
    if (state.file && !state.practice && this.atRisk(state)) {
      this.quietTimer = this.ports.setTimer(() => this.fire(), QUIET_MS);
      if (this.maxTimer === null) this.maxTimer = this.ports.setTimer(() => this.fire(), MAX_WAIT_MS);
    }
  }

  private fire(): void {
    void this.flush();
  }

  private clearQuiet(): void {
    if (this.quietTimer !== null) this.ports.clearTimer(this.quietTimer);
    this.quietTimer = null;
  }

  private stopTimers(): void {
    this.clearQuiet();
    if (this.maxTimer !== null) this.ports.clearTimer(this.maxTimer);
    this.maxTimer = null;
  }

  checkpoint(state: SessionState = this.session.capture()): Promise<boolean> {
    if (!state.file || state.practice) return Promise.resolve(true);
    const started = this.ports.now();
    let skipped = false;
    const step = this.queue.then(async () => {
      const key = keyOf(state);
      if (key === this.protectedKey) {
        skipped = true;
        return;
      }
      if (state.revision === state.savedRevision && !this.session.hasUnsentDrafts(state.drafts)) {
        await this.ports.discard(state.id);
        if (this.session.read().id === state.id) this.session.update({ recoveryRevision: -1, recoveryDraftRevision: -1, recoveryAt: null });
      } else {
        checkDocumentLimits(state.file!);
        await this.ports.checkpoint({
          id: state.id,
          revision: state.revision,
          savedRevision: state.savedRevision,
          displayName: state.displayName,
          checkpointedAt: this.ports.now(),
          file: state.file,
          drafts: { ...state.drafts },
        });
        if (this.session.read().id === state.id) {
          this.session.update({ recoveryRevision: state.revision, recoveryDraftRevision: state.draftRevision, recoveryAt: this.ports.now() });
        }
      }
      this.protectedKey = key;
    });
    this.queue = step.catch(() => undefined);
    return step.then(
      () => {
        if (keyOf(this.session.read()) === keyOf(state)) {
          if (this.recoveryError !== null && this.session.read().error === this.recoveryError) this.session.update({ error: null });
          this.recoveryError = null;
        }
        if (!skipped) this.ports.signal("Document.recoveryCompleted", {}, this.ports.now() - started);
        return true;
      },
      (error: unknown) => {
        if (this.session.read().id === state.id) {
          this.recoveryError = `Recovery checkpoint failed: ${errorMessage(error)}`;
          this.session.update({ error: this.recoveryError });
        }
        this.ports.signal("Document.recoveryFailed");
        return false;
      },
    );
  }

  private canAutosave(state: SessionState): boolean {
    return state.path !== null && this.session.writePause === null && !this.session.externalConflict;
  }

  flush(): Promise<void> {
    this.stopTimers();
    if (this.activeFlush) {
      void this.checkpoint();
      return this.activeFlush;
    }
    const run = (async () => {
      const state = this.session.capture();
      await this.checkpoint(state);
      const now = this.session.read();
      if (now.id === state.id && this.canAutosave(now) && this.session.dirtyRef) {
        const started = this.ports.now();
        let saved = false;
        try {
          saved = await this.ports.save();
        } catch {
          saved = false;
        }
        this.ports.signal(saved ? "Document.autosaveCompleted" : "Document.autosaveFailed", {}, this.ports.now() - started);
        if (saved) await this.checkpoint();
      }
    })();
    const flush = run.finally(() => {
      this.activeFlush = null;
      this.afterFlush();
    });
    this.activeFlush = flush;
    return flush;
  }

  private afterFlush(): void {
    const state = this.session.read();
    const atRisk = this.atRisk(state) || this.recoveryError !== null;
    const toSave = state.revision !== state.savedRevision && this.canAutosave(state);
    const unprotected = this.protectedKey !== keyOf(state);
    if (!this.disposed && state.file && !state.practice && ((atRisk && unprotected) || toSave)) {
      if (!this.timerPending) {
        this.quietTimer = this.ports.setTimer(() => this.fire(), this.retryDelay);
        this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
      }
    } else {
      this.retryDelay = RETRY_START_MS;
    }
  }

  resume(): void {
    this.observedKey = "";
    this.observe();
  }

  private async settle(): Promise<void> {
    if (this.activeFlush) await this.activeFlush.catch(() => undefined);
    await this.queue;
  }

  async discard(state: SessionState = this.session.read()): Promise<void> {
    this.stopTimers();
    await this.settle();
    await this.ports.discard(state.id);
    this.protectedKey = null;
  }

  async setAside(state: SessionState = this.session.capture()): Promise<boolean> {
    this.stopTimers();
    await this.settle();
    if (!state.file || state.practice) return false;
    return this.ports.hold(state.id, "closing");
  }

  commitAside(id: string, attempt: string): Promise<unknown> {
    return this.ports.discardOnClose(id, attempt);
  }

  closeDiscarding(attempt: string): Promise<unknown> {
    return this.ports.closeDiscarding(attempt);
  }

  async takeBack(id: string): Promise<boolean> {
    try {
      return await this.ports.hold(id, "live");
    } finally {
      this.protectedKey = null;
      this.resume();
    }
  }

  async discardRecord(id: string): Promise<void> {
    await this.settle();
    await this.ports.discard(id);
  }

  dispose(): void {
    this.disposed = true;
    this.stopTimers();
    this.unsubscribe();
  }
}
