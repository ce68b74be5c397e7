import { toAppError } from "../host/errors";
import type { UpdateState, UpdateTransport } from "./commands";
import { updateViewFromState, type LastCheck, type UpdateControllerState, type UpdateFailure, type UpdateStage, type UpdateView } from "./updateView";

/** A check at most this often unless the user asks. */
export const AUTO_CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

const INITIAL: UpdateControllerState = {
  currentVersion: null,
  channel: "stable",
  exitsToInstall: false,
  view: { kind: "idle" },
  failure: null,
};

/** The page's mirror of the host's update flow, and the steps that move it. */
export class UpdateController {
  private state: UpdateControllerState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private running: Promise<void> | null = null;
  private manualWaiting = false;
  private disposed = false;

  constructor(
    private readonly transport: UpdateTransport,
    private readonly now: () => number,
    private readonly lastCheck: LastCheck,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): UpdateControllerState => this.state;

  private set(change: Partial<UpdateControllerState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private failed(stage: UpdateStage, error: unknown): UpdateFailure {
    const { code, message } = toAppError(error);
    return { stage, code, message };
  }

  async init(): Promise<void> {
    try {
      const status = await this.transport.status();
      const base = { currentVersion: status.currentVersion, channel: status.channel, exitsToInstall: status.exitsToInstall };
      if (!status.enabled) {
        this.set({ ...base, view: { kind: "unavailable", reason: status.disabledReason ?? "Updates are not available in this build." } });
      } else if (status.phase.phase === "idle") {
        this.set({ ...base, view: { kind: "idle" } });
      } else {
        this.set({ ...base, view: updateViewFromState(status.phase, this.now()) });
      }
    } catch (error) {
      this.set({ view: { kind: "unavailable", reason: toAppError(error).message } });
    }
  }

  check({ manual }: { manual: boolean }): Promise<void> {
    if (manual) this.manualWaiting = true;
    if (this.running) return this.running;
    const kind = this.state.view.kind;
    if (kind === "unavailable" || kind === "downloading" || kind === "installing" || kind === "restartPending") {
      this.manualWaiting = false;
      return Promise.resolve();
    }
    const previous = this.state.view;
    if (manual) this.set({ view: { kind: "checking" }, failure: null });
    this.running = this.runCheck(previous).finally(() => {
      this.running = null;
      this.manualWaiting = false;
    });
    return this.running;
  }

  private async runCheck(previous: UpdateView): Promise<void> {
    try {
      const answer = await this.transport.check();
      const now = this.now();
      this.lastCheck.set(now);
      this.set({ view: updateViewFromState(answer, now), failure: null });
    } catch (error) {
      const failure = this.failed("check", error);
      if (failure.code === "notFound") {
        const now = this.now();
        this.lastCheck.set(now);
        const keep = ["available", "downloading", "ready", "restartPending"].includes(previous.kind);
        this.set({ view: keep ? previous : { kind: "notPublished", checkedAt: now }, failure: null });
      } else if (this.manualWaiting) {
        this.set({ view: previous.kind === "checking" ? { kind: "idle" } : previous, failure });
      } else {
        this.set({ view: previous });
      }
    }
  }

  autoCheckDue(): boolean {
    const last = this.lastCheck.get();
    if (last === null) return true;
    const now = this.now();
    return now < last || now - last >= AUTO_CHECK_INTERVAL_MS;
  }

  autoCheck(): Promise<void> {
    return this.autoCheckDue() ? this.check({ manual: false }) : Promise.resolve();
  }

  private async settled(): Promise<void> {
    while (this.running) await this.running.catch(() => undefined);
  }

  async download(): Promise<void> {
    await this.settled();
    const view = this.state.view;
    if (view.kind !== "available") return;
    const { generation, offer } = view;
    this.set({ view: { kind: "downloading", generation, offer, received: 0, total: null }, failure: null });
    try {
      const answer = await this.transport.download(generation, (message) => {
        const now = this.state.view;
        if (now.kind !== "downloading" || now.generation !== generation || message.generation !== generation) return;
        this.set({ view: { ...now, received: message.received, total: message.total } });
      });
      this.set({ view: updateViewFromState(answer, this.now()) });
    } catch (error) {
      const failure = this.failed("download", error);
      if (failure.code === "cancelled") {
        this.set({ view: { kind: "available", generation, offer } });
      } else if (failure.code === "conflict") {
        this.set({ failure });
        await this.reread();
      } else {
        this.set({ view: { kind: "available", generation, offer }, failure });
      }
    }
  }

  cancelDownload(): void {
    if (this.state.view.kind !== "downloading") return;
    this.transport.cancelDownload().catch(() => undefined);
  }

  /** Handed to the document shell, which runs it once unsaved work is safe: true when a restart is under way. */
  install = async (): Promise<boolean> => {
    await this.settled();
    const view = this.state.view;
    if (view.kind === "restartPending") return this.restart();
    if (view.kind !== "ready") return false;
    const { generation, offer } = view;
    this.set({ view: { kind: "installing", generation, offer }, failure: null });
    let answer: UpdateState;
    try {
      answer = await this.transport.install(generation);
    } catch (error) {
      const failure = this.failed("install", error);
      if (failure.code === "conflict") {
        this.set({ failure });
        await this.reread();
      } else {
        this.set({ view: { kind: "ready", generation, offer }, failure });
      }
      return false;
    }
    if (answer.phase === "installing") {
      // The host has handed the package to its installer and is closing.
      this.set({ view: { kind: "installing", generation: answer.generation, offer: answer.offer } });
      return true;
    }
    if (answer.phase !== "installed") {
      this.set({ view: updateViewFromState(answer, this.now()) });
      return false;
    }
    this.set({ view: { kind: "restartPending", version: answer.version } });
    return this.restart();
  };

  private async restart(): Promise<boolean> {
    try {
      await this.transport.restart();
      return true;
    } catch (error) {
      this.set({ failure: this.failed("restart", error) });
      return false;
    }
  }

  private async reread(): Promise<void> {
    try {
      const status = await this.transport.status();
      this.set({ view: status.phase.phase === "idle" ? { kind: "idle" } : updateViewFromState(status.phase, this.now()) });
    } catch {
      this.set({ view: { kind: "idle" } });
    }
  }

  clearFailure(): void {
    if (this.state.failure) this.set({ failure: null });
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }
}
