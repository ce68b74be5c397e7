import { afterEach, describe, expect, it, vi } from "vitest";
import { AdmissionQueue } from "./admissionQueue";
import type { DetectedSpan } from "./detectionPolicy";
import {
  CancelledLoad, PrivacyDetectorLostError, PrivacyUnsupportedError, SHORT_READ_MESSAGE, TEST_SENTENCE, paragraphPieces, startPrivacyDetector,
  type DetectorWorker, type PrivacyDetectorOptions,
} from "./privacyDetector";
import type { FromWorker, ToWorker } from "./worker/messages";

const REAL_FILES = [
  { name: "model", size: 278_294_552, sha256: "a".repeat(64) },
  { name: "tokenizer", size: 17_098_273, sha256: "b".repeat(64) },
];
const SMALL_FILES = [
  { name: "model", size: 10, sha256: "a".repeat(64) },
  { name: "tokenizer", size: 4, sha256: "b".repeat(64) },
];

/** Answers like the worker: ready on load, and each detect from `answer` unless told to hold. */
class FakeWorker implements DetectorWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  onmessageerror: ((event: MessageEvent) => void) | null = null;
  readonly received: ToWorker[] = [];
  readonly transfers: (Transferable[] | undefined)[] = [];
  terminated = false;
  session = "";
  hold = false;
  held: Extract<ToWorker, { type: "detect" }>[] = [];
  answer: (text: string) => FromWorker | DetectedSpan[] = (text) => {
    const at = text.indexOf("Ann");
    return at < 0 ? [] : [{ start: at, end: at + 3, kind: "PERSON", text: "Ann", confidence: 0.9 }];
  };

  postMessage(message: ToWorker, transfer?: Transferable[]): void {
    if (this.terminated) throw new Error("terminated");
    this.received.push(message);
    this.transfers.push(transfer);
    if (message.type === "begin") this.session = message.session;
    if (message.type === "load") queueMicrotask(() => this.send({ type: "ready", session: this.session, loadMs: 12 }));
    if (message.type === "detect") {
      if (this.hold && message.text !== TEST_SENTENCE) this.held.push(message);
      else queueMicrotask(() => this.reply(message));
    }
  }

  reply(message: Extract<ToWorker, { type: "detect" }>): void {
    const answer = this.answer(message.text);
    this.send(Array.isArray(answer) ? { type: "spans", session: this.session, id: message.id, spans: answer } : answer);
  }

  release(): void {
    for (const message of this.held.splice(0)) this.reply(message);
  }

  send(message: unknown): void {
    if (!this.terminated) this.onmessage?.({ data: message } as MessageEvent);
  }

  terminate(): void {
    this.terminated = true;
  }

  detects(): string[] {
    return this.received.flatMap((m) => (m.type === "detect" && m.text !== TEST_SENTENCE ? [m.text] : []));
  }
}

function options(worker: FakeWorker, more: Partial<PrivacyDetectorOptions> = {}): PrivacyDetectorOptions {
  return {
    createWorker: () => worker,
    read: async (_name, _offset, length) => new Uint8Array(length),
    files: SMALL_FILES,
    labels: ["O", "B-PER", "I-PER"],
    session: "session-1",
    platform: { workers: true, webAssembly: true, digests: true },
    ...more,
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.useRealTimers();
});

describe("starting the detector", () => {
  it("streams real-size files in 8 MiB pieces, transferring each, and proves the model before answering", async () => {
    const worker = new FakeWorker();
    const shared = new Uint8Array(8_388_608);
    const reads: [string, number, number][] = [];
    const progress: [number, number][] = [];
    const detector = await startPrivacyDetector(
      options(worker, {
        files: REAL_FILES,
        read: async (name, offset, length) => {
          reads.push([name, offset, length]);
          return shared.subarray(0, length);
        },
        onProgress: (received, total) => progress.push([received, total]),
      }),
    );
    const modelReads = reads.filter(([name]) => name === "model");
    const tokenizerReads = reads.filter(([name]) => name === "tokenizer");
    expect(modelReads).toHaveLength(34);
    expect(modelReads.slice(0, 33).every(([, , length]) => length === 8_388_608)).toBe(true);
    expect(modelReads[33]).toEqual(["model", 276_824_064, 1_470_488]);
    expect(tokenizerReads.map(([, , length]) => length)).toEqual([8_388_608, 8_388_608, 321_057]);
    expect(progress[0]).toEqual([0, 295_392_825]);
    expect(progress.at(-1)).toEqual([295_392_825, 295_392_825]);
    expect(progress).toHaveLength(38);
    const chunks = worker.received.flatMap((m, i) => (m.type === "chunk" ? [{ m, transfer: worker.transfers[i] }] : []));
    expect(chunks).toHaveLength(37);
    expect(chunks.every(({ m, transfer }) => transfer?.[0] === m.bytes)).toBe(true);
    expect(worker.received[0]).toMatchObject({ type: "begin", session: "session-1", labels: ["O", "B-PER", "I-PER"] });
    const order = worker.received.map((m) => m.type).filter((t) => t !== "chunk");
    expect(order).toEqual(["begin", "load", "detect"]);
    expect(worker.received.at(-1)).toEqual({ type: "detect", id: 1, text: TEST_SENTENCE });
    expect(await detector.detect("Ann is here")).toEqual([{ start: 0, end: 3, kind: "PERSON", text: "Ann", confidence: 0.9 }]);
  });

  it.each([
    ["no workers", { workers: false, webAssembly: true, digests: true }, "This device's browser engine does not support background workers."],
    ["no WebAssembly", { workers: true, webAssembly: false, digests: true }, "This device's browser engine does not support WebAssembly."],
    ["no Web Crypto", { workers: true, webAssembly: true, digests: false }, "This device's browser engine cannot verify the model (no Web Crypto)."],
  ])("refuses a device with %s", async (_name, platform, message) => {
    const start = startPrivacyDetector(options(new FakeWorker(), { platform }));
    await expect(start).rejects.toThrow(PrivacyUnsupportedError);
    await expect(start).rejects.toThrow(message);
  });

  it("fails the start, ending the worker, for a short read, a worker's refusal, a bad queue capacity or a test sentence it cannot screen", async () => {
    const short = new FakeWorker();
    await expect(startPrivacyDetector(options(short, { read: async (_n, _o, length) => new Uint8Array(length - 1) }))).rejects.toThrow(SHORT_READ_MESSAGE);
    expect(short.terminated).toBe(true);
    expect(short.received.some((m) => m.type === "load")).toBe(false);

    const digest = new FakeWorker();
    const original = digest.postMessage.bind(digest);
    digest.postMessage = (message, transfer) => {
      if (message.type === "load") {
        digest.received.push(message);
        queueMicrotask(() => digest.send({ type: "failed", message: "The model file did not verify against its pinned hash; it was not loaded." }));
        return;
      }
      original(message, transfer);
    };
    await expect(startPrivacyDetector(options(digest))).rejects.toThrow("The model file did not verify against its pinned hash; it was not loaded.");
    expect(digest.terminated).toBe(true);

    const unsupported = new FakeWorker();
    const plain = unsupported.postMessage.bind(unsupported);
    unsupported.postMessage = (message, transfer) => {
      if (message.type === "load") return queueMicrotask(() => unsupported.send({ type: "failed", message: "no wasm here", code: "unsupported" }));
      plain(message, transfer);
    };
    await expect(startPrivacyDetector(options(unsupported))).rejects.toBeInstanceOf(PrivacyUnsupportedError);

    await expect(startPrivacyDetector(options(new FakeWorker(), { maxQueued: 0 }))).rejects.toThrow("The screening queue capacity must be a positive integer.");

    const mute = new FakeWorker();
    mute.answer = () => ({ type: "detectFailed", session: mute.session, id: 1, message: "bad tensor", code: "inference" });
    const failing = startPrivacyDetector(options(mute));
    await expect(failing).rejects.toThrow("The screening model loaded but could not screen a test sentence, so it isn't in use.");
    await expect(failing).rejects.toMatchObject({ code: "detectorLost", reason: "bad tensor" });
  });

  it("stops with the cancelled load while pieces stream, reading nothing more and ending the worker", async () => {
    const worker = new FakeWorker();
    const controller = new AbortController();
    let reads = 0;
    const start = startPrivacyDetector(
      options(worker, {
        files: REAL_FILES,
        signal: controller.signal,
        read: async (_name, _offset, length) => {
          reads++;
          if (reads === 3) controller.abort();
          return new Uint8Array(length);
        },
      }),
    );
    await expect(start).rejects.toBeInstanceOf(CancelledLoad);
    await expect(start).rejects.toThrow("Loading the privacy model was cancelled.");
    expect(reads).toBe(3);
    expect(worker.terminated).toBe(true);
    expect(await startPrivacyDetector(options(new FakeWorker(), { signal: controller.signal })).catch((e: unknown) => e)).toBeInstanceOf(CancelledLoad);
  });

  it("is lost when a worker reports ready for another load, or when loading takes too long", async () => {
    const stranger = new FakeWorker();
    const plain = stranger.postMessage.bind(stranger);
    stranger.postMessage = (message, transfer) => {
      if (message.type === "load") return queueMicrotask(() => stranger.send({ type: "ready", session: "someone-else", loadMs: 1 }));
      plain(message, transfer);
    };
    await expect(startPrivacyDetector(options(stranger))).rejects.toMatchObject({
      reason: "ready from another session",
      message: "The screening model's worker reported ready for a load it was not given, so it isn't in use.",
    });

    vi.useFakeTimers();
    const silent = new FakeWorker();
    silent.postMessage = (message) => silent.received.push(message);
    const start = startPrivacyDetector(options(silent, { loadTimeoutMs: 180_000 }));
    const outcome = start.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(179_999);
    expect(silent.terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toMatchObject({ code: "detectorLost", reason: "loading the screening model timed out" });
    expect(silent.terminated).toBe(true);
  });
});

describe("detecting", () => {
  it("answers paragraphs with offsets into the whole text, shares and caches pieces, and evicts the least recently used past 400", async () => {
    const worker = new FakeWorker();
    const detector = await startPrivacyDetector(options(worker));
    const text = "Hello Ann.\n\n\nNothing here\n\nAnn again\nsame paragraph\n\nHello Ann.";
    const spans = await detector.detect(text);
    expect(spans.map((s) => [s.start, text.slice(s.start, s.end)])).toEqual([
      [6, "Ann"], [text.indexOf("Ann again"), "Ann"], [text.lastIndexOf("Ann"), "Ann"],
    ]);
    expect(worker.detects()).toEqual(["Hello Ann.", "Nothing here", "Ann again\nsame paragraph"]);
    expect(await detector.detect("   \n\n  ")).toEqual([]);

    for (let i = 0; i < 400; i++) await detector.detect(`paragraph ${i}`);
    const before = worker.detects().length;
    await detector.detect("paragraph 0"); // now the most recently used
    await detector.detect("paragraph 400"); // evicts "paragraph 1"
    expect(worker.detects().length).toBe(before + 1);
    await detector.detect("paragraph 0");
    expect(worker.detects().length).toBe(before + 1);
    await detector.detect("paragraph 1");
    expect(worker.detects().length).toBe(before + 2);
  });

  it("fails only the one detect whose inference failed, and refuses spans that do not match the text", async () => {
    const worker = new FakeWorker();
    const detector = await startPrivacyDetector(options(worker));
    worker.answer = (text) =>
      text === "bad"
        ? { type: "detectFailed", session: worker.session, id: Number.NaN, message: "one input failed", code: "inference" }
        : text === "lying"
          ? [{ start: 0, end: 3, kind: "PERSON", text: "Ann", confidence: 1 }]
          : text === "odd kind"
            ? [{ start: 0, end: 3, kind: "person", text: "odd", confidence: 1 }]
            : [];
    const reply = worker.reply.bind(worker);
    worker.reply = (message) => {
      const answer = worker.answer(message.text);
      if (!Array.isArray(answer) && answer.type === "detectFailed") worker.send({ ...answer, id: message.id });
      else reply(message);
    };
    await expect(detector.detect("bad")).rejects.toThrow("one input failed");
    await expect(detector.detect("lying")).rejects.toMatchObject({ name: "PrivacyDetectorError" });
    await expect(detector.detect("odd kind")).rejects.toMatchObject({ name: "PrivacyDetectorError" });
    expect(await detector.detect("fine")).toEqual([]);
    expect(await detector.detect("bad").catch((e: Error) => e.message)).toBe("one input failed"); // not cached
  });

  /** A loaded detector on fake timers whose worker holds every inference until told to answer. */
  const heldOnFakeClock = async () => {
    vi.useFakeTimers();
    const worker = new FakeWorker();
    const lost: PrivacyDetectorLostError[] = [];
    const detector = await startPrivacyDetector(options(worker, { onLost: (error) => lost.push(error) }));
    worker.hold = true;
    return { worker, lost, detector };
  };

  it("loses the whole detector when an inference takes over 60 s: every waiting detect fails with it and onLost is told once", async () => {
    const { worker, lost, detector } = await heldOnFakeClock();
    const waiting = ["one", "two", "three"].map((text) => detector.detect(text).catch((e: unknown) => e));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(lost).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const errors = await Promise.all(waiting);
    expect(errors.every((e) => e instanceof PrivacyDetectorLostError && e.reason === "inference timed out")).toBe(true);
    expect(lost).toHaveLength(1);
    expect(worker.terminated).toBe(true);
    await expect(detector.detect("later")).rejects.toBe(lost[0]);
  });

  it.each([
    ["spans from another session", (w: FakeWorker) => w.send({ type: "spans", session: "other", id: 2, spans: [] }), "spans from another session"],
    ["a runtime trap", (w: FakeWorker) => w.send({ type: "detectFailed", session: w.session, id: 2, message: "unreachable", code: "runtime" }), "runtime: unreachable"],
    ["an unreadable message", (w: FakeWorker) => w.send(42), "a message from the worker could not be read"],
    ["a crash", (w: FakeWorker) => w.onerror?.({ message: "", preventDefault: () => {} } as unknown as ErrorEvent), "The privacy worker crashed."],
    ["a failure after ready", (w: FakeWorker) => w.send({ type: "failed", message: "out of memory" }), "out of memory"],
  ])("is lost on %s", async (_name, act, reason) => {
    const worker = new FakeWorker();
    const lost: PrivacyDetectorLostError[] = [];
    const detector = await startPrivacyDetector(options(worker, { onLost: (error) => lost.push(error) }));
    worker.hold = true;
    const waiting = detector.detect("held").catch((e: unknown) => e);
    await settle();
    act(worker);
    expect(await waiting).toMatchObject({ code: "detectorLost", reason, message: "The screening model stopped responding, so nothing is sent until it is reloaded." });
    expect(lost.map((e) => e.reason)).toEqual([reason]);
  });

  it("fails waiting detects with the shut-down message when disposed", async () => {
    const worker = new FakeWorker();
    const detector = await startPrivacyDetector(options(worker));
    worker.hold = true;
    const waiting = detector.detect("held").catch((e: Error) => e.message);
    await settle();
    detector.dispose();
    expect(await waiting).toBe("The privacy detector was shut down.");
    expect(worker.received.at(-1)).toEqual({ type: "dispose" });
    expect(worker.terminated).toBe(true);
    await expect(detector.detect("after")).rejects.toThrow("The privacy detector was shut down.");
  });

  it("hands inferences to the worker in the order asked and times only the one at the head", async () => {
    const { worker, lost, detector } = await heldOnFakeClock();
    const answers = ["a", "b", "c"].map((text) => detector.detect(text));
    await vi.advanceTimersByTimeAsync(0);
    expect(worker.held.map((m) => m.text)).toEqual(["a", "b", "c"]);
    // The worker answers one at a time: each answer restarts the clock for the next.
    for (const _ of ["a", "b"]) {
      await vi.advanceTimersByTimeAsync(59_000);
      worker.reply(worker.held.shift()!);
    }
    await vi.advanceTimersByTimeAsync(59_000);
    worker.reply(worker.held.shift()!);
    expect(await Promise.all(answers)).toEqual([[], [], []]);
    expect(lost).toEqual([]);
    expect(worker.detects()).toEqual(["a", "b", "c"]);
  });

  it("times a new head from when it took over, not from when the line began", async () => {
    const { worker, lost, detector } = await heldOnFakeClock();
    const answers = ["a", "b"].map((text) => detector.detect(text).catch((e: unknown) => e));
    await vi.advanceTimersByTimeAsync(30_000);
    worker.reply(worker.held.shift()!);
    // "b" has been at the head since 30 s: it has until 90 s.
    await vi.advanceTimersByTimeAsync(59_999);
    expect(lost).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(lost.map((e) => e.reason)).toEqual(["inference timed out"]);
    expect(await answers[0]).toEqual([]);
    expect(await answers[1]).toBe(lost[0]);
  });
});

describe("admission", () => {
  it("admits 64 at once; the 65th waits until one leaves", async () => {
    const queue = new AdmissionQueue(64);
    for (let i = 0; i < 64; i++) await queue.enter();
    let admitted = false;
    const waiting = queue.enter().then(() => (admitted = true));
    await settle();
    expect([queue.admitted, queue.queued, admitted]).toEqual([64, 1, false]);
    queue.leave();
    await waiting;
    expect([queue.admitted, queue.queued]).toEqual([64, 0]);
    expect(() => new AdmissionQueue(1.5)).toThrow("The screening queue capacity must be a positive integer.");
  });
});

describe("paragraph pieces", () => {
  it("cuts at runs of two or more line feeds and keeps offsets", () => {
    expect(paragraphPieces("a\nb\n\n\nc\n\n \n\nd")).toEqual([
      { text: "a\nb", offset: 0 }, { text: "c", offset: 6 }, { text: "d", offset: 12 },
    ]);
  });
});
