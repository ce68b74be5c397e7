import { toAppError } from "../host/errors";
import type { UsageSignal } from "../ui/usageSignals";
import type { AssentStore } from "./release";
import type { LoadedDetector, PrivacyDetectorLostError } from "./screening";
import type { PrivacyControllerState } from "./masking";

// Privacy mode of the whole page: the user's preference (kept by the host),
// the acceptance of the model's terms (kept on this device), the model files
// on the host and the one running detector. Requests may go out under privacy
// mode only in the state ready. A pass (check, download, load) supersedes any
// earlier one, whose later steps then change nothing.

export type PrivacyState = PrivacyControllerState;
export type PrivacyStage = Extract<PrivacyState, { kind: "error" }>["stage"];
export type PrivacyPolicy = boolean | null;

export interface PrivacyView {
  state: PrivacyState;
  policy: PrivacyPolicy;
}

export interface ModelStatus {
  ready: boolean;
  totalBytes?: number;
}

export interface DownloadProgress {
  file: string;
  index: number;
  count: number;
  received: number;
  total: number;
}

export interface DetectorStart {
  signal: AbortSignal;
  onProgress: (received: number, total: number) => void;
  onLost: (error: PrivacyDetectorLostError) => void;
}

export interface PrivacyControllerDeps {
  preference: { read(): Promise<boolean>; write(enabled: boolean): Promise<unknown> };
  model: {
    status(): Promise<ModelStatus>;
    download(onProgress: (progress: DownloadProgress) => void): Promise<ModelStatus>;
    cancelDownload(): Promise<unknown>;
  };
  startDetector(options: DetectorStart): Promise<LoadedDetector>;
  assent: AssentStore;
  /** The pinned model revision the terms are accepted for. */
  revision: string;
  /** Both pinned files together, in bytes. */
  totalBytes: number;
  now(): number;
  signal: UsageSignal;
  /** A failure worth a crash report; never called for unsupported or cancelled ones. */
  report(error: unknown, stage: PrivacyStage): void;
  /** The editor's pause flag: remote content waits while the policy is not known to be off. */
  publishPolicy(policy: PrivacyPolicy): void;
}

export const PREFERENCE_NOT_SAVED = "The privacy setting could not be saved; nothing is sent until it is.";
export const DOWNLOAD_NOT_VERIFIED = "The download finished but the model did not verify.";

const OWN_CODES = new Set(["unsupported", "cancelled", "detectorLost"]);

/** The code and message a failure is shown and recorded with. */
export function failureOf(error: unknown): { code: string; message: string } {
  const app = toAppError(error);
  const own = (error as { code?: unknown } | null)?.code;
  return { code: typeof own === "string" && OWN_CODES.has(own) ? own : app.code, message: app.message };
}

export class PrivacyController {
  private state: PrivacyState = { kind: "unknown" };
  private currentPolicy: PrivacyPolicy = null;
  private view: PrivacyView = { state: this.state, policy: null };
  private readonly listeners = new Set<() => void>();
  private pass = 0;
  private passAbort: AbortController | null = null;
  private current: LoadedDetector | null = null;
  private preferenceGeneration = 0;
  private writes: Promise<unknown> = Promise.resolve();
  private started = false;
  private disposed = false;

  constructor(private readonly deps: PrivacyControllerDeps) {
    deps.publishPolicy(null);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): PrivacyState => this.state;
  policy = (): PrivacyPolicy => this.currentPolicy;
  isEnabled = (): boolean => this.currentPolicy === true;
  termsAccepted = (): boolean => this.deps.assent.accepted(this.deps.revision);
  detector = (): LoadedDetector | null => (this.state.kind === "ready" ? this.current : null);

  private setState(next: PrivacyState): void {
    if (this.disposed) return;
    this.state = next;
    this.notify();
  }

  private setPolicy(next: PrivacyPolicy): void {
    if (next === this.currentPolicy) return;
    this.currentPolicy = next;
    this.deps.publishPolicy(next);
    this.notify();
  }

  private notify(): void {
    this.view = { state: this.state, policy: this.currentPolicy };
    for (const listener of [...this.listeners]) listener();
  }

  /** The state and policy together, a new object at every change (for React). */
  snapshot = (): PrivacyView => this.view;

  private report(error: unknown, stage: PrivacyStage): void {
    const { code } = failureOf(error);
    if (code === "unsupported" || code === "cancelled") return;
    try {
      this.deps.report(error, stage);
    } catch {
      // Reporting never fails privacy mode.
    }
  }

  /** Ends the running pass: its signal is aborted and its detector disposed. */
  private endPass(): void {
    this.pass++;
    this.passAbort?.abort();
    this.passAbort = null;
    const detector = this.current;
    this.current = null;
    detector?.dispose();
  }

  private runPass(allowDownload: boolean): void {
    this.endPass();
    const pass = this.pass;
    const abort = new AbortController();
    this.passAbort = abort;
    const live = () => pass === this.pass && !abort.signal.aborted && !this.disposed;
    void this.passSteps(allowDownload, abort.signal, live);
  }

  private fail(stage: PrivacyStage, error: unknown, signalled: boolean): void {
    this.report(error, stage);
    const { code, message } = failureOf(error);
    if (signalled) this.deps.signal("Privacy.failed", { stage, code });
    this.setState({ kind: "error", stage, message, code });
  }

  private async passSteps(allowDownload: boolean, signal: AbortSignal, live: () => boolean): Promise<void> {
    const startedAt = this.deps.now();
    if (!this.termsAccepted()) {
      this.setState({ kind: "needsAssent" });
      return;
    }
    this.setState({ kind: "checking" });
    let status: ModelStatus;
    try {
      status = await this.deps.model.status();
    } catch (error) {
      if (live()) this.fail("status", error, false);
      return;
    }
    if (!live()) return;
    const totalBytes = this.deps.totalBytes;
    if (!status.ready) {
      if (!allowDownload) {
        this.setState({ kind: "needsDownload", totalBytes: status.totalBytes ?? totalBytes });
        return;
      }
      this.setState({ kind: "downloading", file: "model", index: 0, count: 2, received: 0, total: status.totalBytes ?? totalBytes });
      try {
        status = await this.deps.model.download((progress) => {
          if (live()) this.setState({ kind: "downloading", ...progress });
        });
      } catch (error) {
        if (live()) this.fail("download", error, true);
        return;
      }
      if (!live()) return;
      if (!status.ready) {
        this.setState({ kind: "error", stage: "download", message: DOWNLOAD_NOT_VERIFIED, code: "parse" });
        return;
      }
    }
    this.setState({ kind: "loading", received: 0, total: totalBytes });
    let early: PrivacyDetectorLostError | null = null;
    let detector: LoadedDetector | null = null;
    const onLost = (error: PrivacyDetectorLostError) => {
      if (detector === null) early = error;
      else if (this.current === detector) this.lose(error);
    };
    try {
      detector = await this.deps.startDetector({
        signal,
        onProgress: (received, total) => {
          if (live()) this.setState({ kind: "loading", received, total });
        },
        onLost,
      });
    } catch (error) {
      if (live()) this.fail("load", error, true);
      return;
    }
    if (!live()) {
      detector.dispose();
      return;
    }
    this.current = detector;
    if (early) {
      this.lose(early);
      return;
    }
    const loadMs = Math.round(this.deps.now() - startedAt);
    this.deps.signal("Privacy.ready", {}, loadMs);
    this.setState({ kind: "ready", loadMs });
  }

  private lose(error: unknown): void {
    const detector = this.current;
    this.current = null;
    detector?.dispose();
    this.fail("detector", error, true);
  }

  private writePreference(enabled: boolean): Promise<boolean> {
    const write = this.writes.then(() => this.deps.preference.write(enabled));
    const outcome = write.then(
      () => true,
      (error: unknown) => {
        this.report(error, "preference");
        return false;
      },
    );
    this.writes = outcome;
    return outcome;
  }

  private async readPreference(): Promise<void> {
    const generation = this.preferenceGeneration;
    let enabled: boolean;
    try {
      enabled = await this.deps.preference.read();
    } catch (error) {
      if (generation !== this.preferenceGeneration || this.disposed) return;
      this.report(error, "preference");
      this.setPolicy(null);
      this.setState({ kind: "unknown", message: failureOf(error).message });
      return;
    }
    if (generation !== this.preferenceGeneration || this.disposed) return;
    this.setPolicy(enabled);
    if (enabled) this.runPass(false);
    else this.setState({ kind: "off" });
  }

  /** Reads the preference once; later calls do nothing. */
  start = (): void => {
    if (this.started || this.disposed) return;
    this.started = true;
    void this.readPreference();
  };

  enable = async (): Promise<void> => {
    if (this.disposed || (this.currentPolicy === true && this.state.kind !== "off")) return;
    const generation = ++this.preferenceGeneration;
    this.setPolicy(true);
    this.deps.signal("Privacy.enabled", {});
    const saved = await this.writePreference(true);
    if (generation !== this.preferenceGeneration || this.disposed) return;
    if (!saved) {
      this.setState({ kind: "error", stage: "preference", message: PREFERENCE_NOT_SAVED, code: "io" });
      return;
    }
    this.runPass(true);
  };

  disable = async (): Promise<void> => {
    if (this.disposed) return;
    this.preferenceGeneration++;
    const wasOn = this.currentPolicy === true;
    this.setPolicy(false);
    this.endPass();
    this.setState({ kind: "off" });
    this.deps.model.cancelDownload().catch(() => {});
    if (wasOn) this.deps.signal("Privacy.disabled", {});
    await this.writePreference(false);
  };

  acceptTerms = (): void => {
    if (this.disposed) return;
    this.deps.assent.accept(this.deps.revision, new Date(this.deps.now()));
    if (this.currentPolicy === true) this.runPass(true);
    else void this.enable();
  };

  download = (): void => {
    if (this.currentPolicy === true && !this.disposed) this.runPass(true);
  };

  retry = async (): Promise<void> => {
    if (this.disposed) return;
    if (this.currentPolicy === null) return this.readPreference();
    if (this.currentPolicy !== true) return;
    const state = this.state;
    if (state.kind === "error" && state.stage === "preference") {
      const generation = ++this.preferenceGeneration;
      const saved = await this.writePreference(true);
      if (saved && generation === this.preferenceGeneration && this.currentPolicy === true) this.runPass(true);
      return;
    }
    this.runPass(state.kind === "needsDownload" || (state.kind === "error" && state.stage === "download"));
  };

  cancelDownload = (): void => {
    if (this.state.kind !== "downloading") return;
    this.deps.model.cancelDownload().catch(() => {});
  };

  dispose = (): void => {
    this.endPass();
    this.disposed = true;
    this.listeners.clear();
  };
}
