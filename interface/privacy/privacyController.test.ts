import { describe, expect, it } from "vitest";
import { ASSENT_KEY, storageAssent } from "./release/assentStore";
import {
  DOWNLOAD_NOT_VERIFIED, PREFERENCE_NOT_SAVED, PrivacyController, type DetectorStart, type DownloadProgress, type ModelStatus, type PrivacyPolicy,
} from "./privacyController";
import { PrivacyDetectorLostError, PrivacyUnsupportedError, type LoadedDetector } from "./screening/privacyDetector";
import { privacyStatusSummary } from "./privacyStatus";
import { onPrivacyMayBeOn } from "./privacyInstance";

const REVISION = "c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9";
const TOTAL = 295_392_825;

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** A controller over scripted host commands, a fake clock and an in-memory device store. */
function scripted(options: { accepted?: boolean; preference?: boolean } = {}) {
  let clock = 1_000;
  const storage = new MemoryStorage();
  if (options.accepted ?? true) storage.setItem(ASSENT_KEY, JSON.stringify({ termsVersion: 2, revision: REVISION, acceptedAt: "2026-01-01T00:00:00.000Z" }));
  const reads: ReturnType<typeof deferred<boolean>>[] = [];
  const writes: { enabled: boolean; answer: ReturnType<typeof deferred<null>> }[] = [];
  const statuses: ReturnType<typeof deferred<ModelStatus>>[] = [];
  const downloads: { progress: (p: DownloadProgress) => void; answer: ReturnType<typeof deferred<ModelStatus>> }[] = [];
  const starts: { options: DetectorStart; answer: ReturnType<typeof deferred<LoadedDetector>> }[] = [];
  const signals: [string, Record<string, string> | undefined, number | undefined][] = [];
  const reports: [string, string][] = [];
  const policies: PrivacyPolicy[] = [];
  let cancels = 0;
  const controller = new PrivacyController({
    preference: {
      read: () => {
        const answer = deferred<boolean>();
        reads.push(answer);
        return answer.promise;
      },
      write: (enabled) => {
        const answer = deferred<null>();
        writes.push({ enabled, answer });
        return answer.promise;
      },
    },
    model: {
      status: () => {
        const answer = deferred<ModelStatus>();
        statuses.push(answer);
        return answer.promise;
      },
      download: (progress) => {
        const answer = deferred<ModelStatus>();
        downloads.push({ progress, answer });
        return answer.promise;
      },
      cancelDownload: async () => {
        cancels++;
        return true;
      },
    },
    startDetector: (start) => {
      const answer = deferred<LoadedDetector>();
      starts.push({ options: start, answer });
      return answer.promise;
    },
    assent: storageAssent(() => storage as unknown as Storage),
    revision: REVISION,
    totalBytes: TOTAL,
    now: () => clock,
    signal: (kind, payload, value) => signals.push([kind, payload, value]),
    report: (error, stage) => reports.push([stage, (error as Error).message]),
    publishPolicy: (policy) => policies.push(policy),
  });
  const kinds: string[] = [];
  controller.subscribe(() => {
    const kind = controller.getState().kind;
    if (kinds.at(-1) !== kind) kinds.push(kind);
  });
  const detector = () => {
    let disposed = 0;
    return { detect: async () => [], dispose: () => void disposed++, disposed: () => disposed };
  };
  return {
    controller, storage, reads, writes, statuses, downloads, starts, signals, reports, policies, kinds, detector,
    cancels: () => cancels,
    tick: (ms: number) => (clock += ms),
  };
}

describe("the privacy controller", () => {
  it("with the model present and accepted, goes from the stored preference through checking and loading to ready without a download", async () => {
    const s = scripted();
    s.controller.start();
    s.controller.start();
    expect(s.reads).toHaveLength(1);
    s.reads[0]!.resolve(true);
    await flush();
    s.statuses[0]!.resolve({ ready: true, totalBytes: TOTAL });
    await flush();
    expect(s.controller.getState()).toEqual({ kind: "loading", received: 0, total: TOTAL });
    s.starts[0]!.options.onProgress(137, TOTAL);
    expect(privacyStatusSummary(s.controller.getState()).sentence).toBe("Loading the screening model on this device… 0%");
    s.tick(2_345);
    const detector = s.detector();
    s.starts[0]!.answer.resolve(detector);
    await flush();
    expect(s.kinds).toEqual(["unknown", "checking", "loading", "ready"]);
    expect(s.controller.getState()).toEqual({ kind: "ready", loadMs: 2_345 });
    expect(s.controller.detector()).toBe(detector);
    expect(s.downloads).toHaveLength(0);
    expect(s.signals).toEqual([["Privacy.ready", {}, 2_345]]);
    expect(s.policies).toEqual([null, true]);
    expect(privacyStatusSummary(s.controller.getState())).toEqual({ word: "Ready", sentence: "Ready — screening runs on this device.", blocksSending: false });
  });

  it.each([
    ["off", (s: ReturnType<typeof scripted>) => s.reads[0]!.resolve(false), { kind: "off" }, [null, false]],
    ["a failed read", (s: ReturnType<typeof scripted>) => s.reads[0]!.reject(new Error("unreadable")), { kind: "unknown", message: "unreadable" }, [null]],
  ])("after reading %s the state is as stored", async (_name, answer, state, policies) => {
    const s = scripted();
    s.controller.start();
    answer(s);
    await flush();
    expect(s.controller.getState()).toEqual(state);
    expect(s.policies).toEqual(policies);
    expect(s.statuses).toHaveLength(0);
  });

  it("switching on downloads with the whole size first, then each file's progress, loads and is ready", async () => {
    const s = scripted();
    s.controller.start();
    s.reads[0]!.resolve(false);
    await flush();
    void s.controller.enable();
    expect(s.controller.policy()).toBe(true);
    await flush();
    expect(s.writes.map((w) => w.enabled)).toEqual([true]);
    s.writes[0]!.answer.resolve(null);
    await flush();
    s.statuses[0]!.resolve({ ready: false, totalBytes: TOTAL });
    await flush();
    expect(s.controller.getState()).toEqual({ kind: "downloading", file: "model", index: 0, count: 2, received: 0, total: TOTAL });
    s.downloads[0]!.progress({ file: "model", index: 0, count: 2, received: 137, total: 278_294_552 });
    expect(privacyStatusSummary(s.controller.getState()).sentence).toBe("Downloading the screening model (1 of 2)… 0%");
    s.downloads[0]!.progress({ file: "tokenizer", index: 1, count: 2, received: 17_098_273, total: 17_098_273 });
    expect(privacyStatusSummary(s.controller.getState()).sentence).toBe("Downloading the screening model (2 of 2)… 100%");
    s.downloads[0]!.answer.resolve({ ready: true });
    await flush();
    s.starts[0]!.answer.resolve(s.detector());
    await flush();
    expect(s.kinds).toEqual(["unknown", "off", "checking", "downloading", "loading", "ready"]);
    expect(s.signals.map(([kind]) => kind)).toEqual(["Privacy.enabled", "Privacy.ready"]);
  });

  it("switched on and then off before the status answers: off, no detector, one cancel sent to the host", async () => {
    const s = scripted();
    void s.controller.enable();
    await flush();
    s.writes[0]!.answer.resolve(null);
    await flush();
    expect(s.controller.getState().kind).toBe("checking");
    void s.controller.disable();
    s.statuses[0]!.resolve({ ready: true });
    await flush();
    expect(s.controller.getState()).toEqual({ kind: "off" });
    expect(s.starts).toHaveLength(0);
    expect(s.controller.detector()).toBeNull();
    expect(s.cancels()).toBe(1);
    expect(s.writes.map((w) => w.enabled)).toEqual([true, false]);
    expect(s.signals.map(([kind]) => kind)).toEqual(["Privacy.enabled", "Privacy.disabled"]);
    expect(s.policies.at(-1)).toBe(false);
  });

  it("writes the preference strictly one after another, so the last choice is the one stored", async () => {
    const s = scripted();
    void s.controller.enable();
    void s.controller.disable();
    await flush();
    expect(s.writes.map((w) => w.enabled)).toEqual([true]);
    s.writes[0]!.answer.resolve(null);
    await flush();
    expect(s.writes.map((w) => w.enabled)).toEqual([true, false]);
    expect(s.statuses).toHaveLength(0);
  });

  it.each([
    ["another revision", JSON.stringify({ termsVersion: 2, revision: "0".repeat(40), acceptedAt: "2026-01-01T00:00:00.000Z" })],
    ["terms version 1", JSON.stringify({ termsVersion: 1, revision: REVISION, acceptedAt: "2026-01-01T00:00:00.000Z" })],
    ["a time that is not text", JSON.stringify({ termsVersion: 2, revision: REVISION, acceptedAt: 5 })],
    ["no record", null],
    ["a record that does not parse", "{"],
  ])("an assent for %s needs assent; accepting stores version 2 and downloads", async (_name, stored) => {
    const s = scripted({ accepted: false });
    if (stored !== null) s.storage.setItem(ASSENT_KEY, stored);
    s.controller.start();
    s.reads[0]!.resolve(true);
    await flush();
    expect(s.controller.getState()).toEqual({ kind: "needsAssent" });
    expect(s.controller.termsAccepted()).toBe(false);
    s.controller.acceptTerms();
    expect(JSON.parse(s.storage.getItem(ASSENT_KEY)!)).toEqual({ termsVersion: 2, revision: REVISION, acceptedAt: new Date(1_000).toISOString() });
    await flush();
    s.statuses[0]!.resolve({ ready: false });
    await flush();
    expect(s.downloads).toHaveLength(1);
  });

  it("accepting while off switches privacy on; an acceptance the device could not store still holds in this window", async () => {
    const s = scripted({ accepted: false });
    s.storage.setItem = () => {
      throw new Error("quota");
    };
    s.controller.acceptTerms();
    expect(s.controller.policy()).toBe(true);
    expect(s.controller.termsAccepted()).toBe(true);
    await flush();
    s.writes[0]!.answer.resolve(null);
    await flush();
    expect(s.controller.getState().kind).toBe("checking");
  });

  it("a failed preference write stops everything at stage preference until a retry saves it", async () => {
    const s = scripted();
    void s.controller.enable();
    await flush();
    s.writes[0]!.answer.reject(new Error("disk full"));
    await flush();
    expect(s.controller.getState()).toEqual({ kind: "error", stage: "preference", message: PREFERENCE_NOT_SAVED, code: "io" });
    expect(privacyStatusSummary(s.controller.getState()).blocksSending).toBe(true);
    expect(s.reports).toEqual([["preference", "disk full"]]);
    expect(s.statuses).toHaveLength(0);
    void s.controller.retry();
    await flush();
    s.writes[1]!.answer.resolve(null);
    await flush();
    expect(s.writes.map((w) => w.enabled)).toEqual([true, true]);
    expect(s.controller.getState().kind).toBe("checking");
  });

  it("a loss while ready is an error at stage detector; Retry loads the files already present, without a download", async () => {
    const s = scripted();
    s.controller.start();
    s.reads[0]!.resolve(true);
    await flush();
    s.statuses[0]!.resolve({ ready: true });
    await flush();
    const first = s.detector();
    s.starts[0]!.answer.resolve(first);
    await flush();
    s.starts[0]!.options.onLost(new PrivacyDetectorLostError("inference timed out"));
    expect(s.controller.getState()).toEqual({
      kind: "error", stage: "detector", code: "detectorLost", message: "The screening model stopped responding, so nothing is sent until it is reloaded.",
    });
    expect(first.disposed()).toBe(1);
    expect(s.controller.detector()).toBeNull();
    expect(s.signals.at(-1)).toEqual(["Privacy.failed", { stage: "detector", code: "detectorLost" }, undefined]);
    void s.controller.retry();
    await flush();
    s.statuses[1]!.resolve({ ready: true });
    await flush();
    s.starts[1]!.answer.resolve(s.detector());
    await flush();
    expect(s.controller.getState().kind).toBe("ready");
    expect(s.downloads).toHaveLength(0);
    // A loss of the old detector no longer matters.
    s.starts[0]!.options.onLost(new PrivacyDetectorLostError("late"));
    expect(s.controller.getState().kind).toBe("ready");
  });

  it("a cancelled download shows its own sentence, is signalled but not reported, and Download model starts again", async () => {
    const s = scripted();
    void s.controller.enable();
    await flush();
    s.writes[0]!.answer.resolve(null);
    await flush();
    s.statuses[0]!.resolve({ ready: false });
    await flush();
    s.controller.cancelDownload();
    expect(s.cancels()).toBe(1);
    s.downloads[0]!.answer.reject({ code: "cancelled", message: "The model download was cancelled." });
    await flush();
    expect(s.controller.getState()).toMatchObject({ kind: "error", stage: "download", code: "cancelled" });
    expect(privacyStatusSummary(s.controller.getState()).sentence).toBe("The download was cancelled.");
    expect(s.reports).toEqual([]);
    expect(s.signals.at(-1)).toEqual(["Privacy.failed", { stage: "download", code: "cancelled" }, undefined]);
    s.controller.cancelDownload();
    expect(s.cancels()).toBe(1);
    void s.controller.retry();
    await flush();
    s.statuses[1]!.resolve({ ready: false });
    await flush();
    expect(s.downloads).toHaveLength(2);
  });

  it("fails at the stage that failed, with the failure's own code where it has one", async () => {
    const table: [string, (s: ReturnType<typeof scripted>) => void, object, boolean][] = [
      ["status", (s) => s.statuses[0]!.reject({ code: "io", message: "cannot stat" }), { stage: "status", code: "io", message: "cannot stat" }, true],
      ["download unverified", (s) => {
        s.statuses[0]!.resolve({ ready: false });
        void flush().then(() => s.downloads[0]!.answer.resolve({ ready: false }));
      }, { stage: "download", code: "parse", message: DOWNLOAD_NOT_VERIFIED }, false],
      ["unsupported load", (s) => {
        s.statuses[0]!.resolve({ ready: true });
        void flush().then(() => s.starts[0]!.answer.reject(new PrivacyUnsupportedError("This device's browser engine does not support WebAssembly.")));
      }, { stage: "load", code: "unsupported" }, false],
      ["plain load failure", (s) => {
        s.statuses[0]!.resolve({ ready: true });
        void flush().then(() => s.starts[0]!.answer.reject(new Error("The model file did not verify against its pinned hash; it was not loaded.")));
      }, { stage: "load", code: "http", message: "The model file did not verify against its pinned hash; it was not loaded." }, true],
    ];
    for (const [name, act, expected, reported] of table) {
      const s = scripted();
      void s.controller.enable();
      await flush();
      s.writes[0]!.answer.resolve(null);
      await flush();
      act(s);
      await flush();
      await flush();
      expect(s.controller.getState(), name).toMatchObject({ kind: "error", ...expected });
      expect(s.reports.length > 0, name).toBe(reported);
    }
    expect(privacyStatusSummary({ kind: "error", stage: "load", code: "unsupported", message: "No WebAssembly." }).sentence).toBe(
      "No WebAssembly. Privacy mode can't run here, and nothing is sent while it stays on.",
    );
  });

  it("tells voice editing when privacy mode may have come on", async () => {
    const s = scripted();
    let told = 0;
    s.controller.start();
    s.reads[0]!.resolve(false);
    await flush();
    onPrivacyMayBeOn(() => told++, s.controller);
    void s.controller.enable();
    void s.controller.enable();
    expect(told).toBe(1);
    void s.controller.disable();
    void s.controller.enable();
    expect(told).toBe(2);
  });
});

describe("the status summary", () => {
  it.each([
    [{ kind: "off" }, "Off", "Privacy mode is off.", false],
    [{ kind: "checking" }, "Starting", "Checking the screening model…", true],
    [{ kind: "downloading", file: "model", index: 0, count: 2, received: 137, total: 278_294_552 }, "Starting", "Downloading the screening model (1 of 2)… 0%", true],
    [{ kind: "loading", received: 300, total: 200 }, "Starting", "Loading the screening model on this device… 100%", true],
    [{ kind: "loading", received: 5, total: 0 }, "Starting", "Loading the screening model on this device… 0%", true],
    [{ kind: "needsAssent" }, "Terms", "The screening model's terms haven't been accepted on this device, so it isn't downloaded or loaded.", true],
    [{ kind: "needsDownload", totalBytes: 1 }, "Not ready", "The screening model isn't downloaded, so nothing can be sent yet.", true],
    [{ kind: "unknown" }, "Starting", "Reading the privacy setting…", true],
    [{ kind: "unknown", message: "bad file" }, "Error", "The privacy setting could not be read, so nothing is sent until it can be: bad file", true],
    [{ kind: "error", stage: "download", code: "cancelled", message: "The model download was cancelled." }, "Error", "The download was cancelled.", true],
  ] as const)("%j", (state, word, sentence, blocks) => {
    expect(privacyStatusSummary(state)).toEqual({ word, sentence, blocksSending: blocks });
  });
});
