import { describe, expect, it, vi } from "vitest";
import type { VoiceBackend, VoiceSessionEnded, VoiceSessionStarted } from "./backend";
import { createVoiceController, TEXTS, type GuardRefusal, type VoiceView } from "./controller";
import { VoiceStartError } from "./errors";
import type { ClientEvent } from "./events";
import { createVoiceReceipt, PENDING_REFUSAL_KEY, PENDING_SESSION_KEY } from "./receipt";
import { VoiceTransportError, type TransportHandlers, type VoiceTransport } from "./transport";

const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

/** A page clock: timers run when the test moves time on. */
function clock() {
  let time = 0;
  let timers: { at: number; run: () => void; id: number }[] = [];
  let next = 0;
  return {
    now: () => time,
    schedule(delay: number, run: () => void) {
      const id = next++;
      timers.push({ at: time + delay, run, id });
      return () => void (timers = timers.filter((t) => t.id !== id));
    },
    /** Moves the clock without running timers, as a busy page would. */
    jump(ms: number) {
      time += ms;
    },
    async advance(ms: number) {
      const end = time + ms;
      for (;;) {
        await flush();
        const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        time = due.at;
        due.run();
      }
      time = end;
      await flush();
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, String(v)),
  };
}

const started = (over: Partial<VoiceSessionStarted> = {}): VoiceSessionStarted => ({
  sessionId: ID,
  sdp: "answer",
  maxSessionSeconds: 600,
  heartbeatIntervalSeconds: 15,
  sessionSeconds: 600,
  leaseBeforeExpirySeconds: 540,
  remainingSeconds: 600,
  allowedClientEvents: ["session.commentary.append", "session.thinking.append"],
  ...over,
});

type Deferred<T> = { promise: Promise<T>; resolve(value: T): void; reject(reason: unknown): void };
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function setup(options: { guard?: () => GuardRefusal | null; onUtterance?: () => Promise<{ spoken: string }>; acknowledge?: boolean } = {}) {
  const c = clock();
  const storage = memoryStorage();
  const calls: string[] = [];
  const sent: ClientEvent[] = [];
  let handlers: TransportHandlers | null = null;
  const transport: VoiceTransport & { prepareResult: () => Promise<{ sdp: string }> } = {
    prepareResult: async () => ({ sdp: "offer" }),
    prepare: vi.fn(async (h: TransportHandlers) => {
      handlers = h;
      calls.push("prepare");
      return transport.prepareResult();
    }),
    connect: vi.fn(async () => void calls.push("connect")),
    send: vi.fn((event: ClientEvent) => {
      sent.push(event);
      if (options.acknowledge !== false) {
        queueMicrotask(() => handlers?.onMessage(JSON.stringify({ type: "session.thinking.appended", event_id: `a${sent.length}`, client_event_id: event.event_id })));
      }
    }),
    setMuted: vi.fn(),
    level: () => 0,
    stopCapture: vi.fn(() => void calls.push("stopCapture")),
    dispose: vi.fn(() => void calls.push("dispose")),
  };
  const replies = {
    start: (): Promise<VoiceSessionStarted> => Promise.resolve(started()),
    // Each heartbeat moves the lease to a minute from now.
    heartbeat: () => Promise.resolve({ status: "active" as const, leaseBeforeExpirySeconds: 540 - c.now() / 1000, remainingSeconds: 500 }),
    end: (): Promise<VoiceSessionEnded> => Promise.resolve({ status: "closed", reason: "user_stopped" }),
    status: (): Promise<VoiceSessionEnded> => Promise.resolve({ status: "closed", reason: null }),
  };
  const backend: VoiceBackend = {
    preflight: vi.fn(async () => void calls.push("preflight")),
    start: vi.fn(async () => (calls.push("start"), replies.start())),
    heartbeat: vi.fn(async () => (calls.push("heartbeat"), replies.heartbeat())),
    end: vi.fn(async (_id: string, reason: string) => (calls.push(`end:${reason}`), replies.end())),
    status: vi.fn(async () => (calls.push("status"), replies.status())),
  };
  const views: VoiceView[] = [];
  const selfCheck: string[][] = [];
  const utterances: string[] = [];
  const receipt = createVoiceReceipt(() => storage);
  const controller = createVoiceController<string>({
    transport,
    backend,
    receipt,
    snapshot: () => "snapshot",
    onUtterance:
      options.onUtterance ??
      (async (turn) => {
        utterances.push(turn.text);
        return { spoken: `Working on ${turn.text}.` };
      }),
    guard: options.guard ?? (() => null),
    onChange: (view) => views.push(view),
    now: c.now,
    schedule: c.schedule,
    newId: (() => {
      let n = 0;
      return () => (n++ === 0 ? ID : `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`);
    })(),
    onSelfCheckFailure: (missing) => selfCheck.push(missing),
  });
  const event = (value: object) => handlers!.onMessage(JSON.stringify({ event_id: `e${Math.random()}`, ...value }));
  const say = (text: string, from = 100) =>
    text.split(/(?<= )/).forEach((word, i) => event({ type: "session.input_transcript.delta", delta: word, start_ms: from + i * 10, end_ms: from + i * 10 + 9 }));
  const view = () => controller.view();
  async function active() {
    controller.start();
    await c.advance(0);
    event({ type: "session.started" });
    await c.advance(0);
    expect(view().phase).toBe("active");
  }
  return { c, storage, calls, sent, transport, backend, replies, views, selfCheck, utterances, controller, event, say, view, active, receipt };
}

describe("voice session controller", () => {
  it("starts through preflight, receipt and start, goes active on the provider's start and sends the readiness note", async () => {
    const s = setup();
    s.controller.start();
    expect(s.view().phase).toBe("preparing");
    await s.c.advance(0);
    expect(s.calls).toEqual(["prepare", "preflight", "start", "connect"]);
    expect(s.storage.getItem(PENDING_SESSION_KEY)).toBe(ID);
    expect(s.view()).toMatchObject({ phase: "starting", remainingSeconds: 600 });
    s.event({ type: "session.started" });
    expect(s.view().phase).toBe("active");
    expect(s.sent.map((e) => [e.type, e.content])).toEqual([["session.thinking.append", TEXTS.ready]]);
    expect(s.sent[0]!.delegation_id).toBeNull();
  });

  it.each([
    [2, [5000, 10000, 15000]],
    [20, [20000, 40000, 60000]],
  ])("heartbeat interval %i s gives heartbeats at %j ms", async (seconds, expected) => {
    const s = setup();
    s.replies.start = () => Promise.resolve(started({ heartbeatIntervalSeconds: seconds }));
    await s.active();
    const at: number[] = [];
    (s.backend.heartbeat as ReturnType<typeof vi.fn>).mockImplementation(async () => (at.push(s.c.now()), s.replies.heartbeat()));
    await s.c.advance(expected.at(-1)!);
    expect(at).toEqual(expected);
  });

  it("a lease of 600/570 s stops at 30 s without a heartbeat, and the session is ended", async () => {
    const s = setup();
    s.replies.start = () => Promise.resolve(started({ leaseBeforeExpirySeconds: 570, heartbeatIntervalSeconds: 60 }));
    await s.active();
    await s.c.advance(29_999);
    expect(s.view().phase).toBe("active");
    await s.c.advance(1);
    expect(s.view()).toMatchObject({ phase: "ended", error: TEXTS.unreachable });
    expect(s.calls).toContain("end:client_error");
    expect(s.calls.indexOf("stopCapture")).toBeLessThan(s.calls.indexOf("end:client_error"));
  });

  it("no start reply within 15 s stops the session; the reply that comes later is not used", async () => {
    const s = setup();
    const reply = deferred<VoiceSessionStarted>();
    s.replies.start = () => reply.promise;
    s.controller.start();
    await s.c.advance(14_999);
    expect(s.view().phase).toBe("connecting");
    await s.c.advance(1);
    expect(s.view()).toMatchObject({ phase: "ended", error: TEXTS.noReply });
    reply.resolve(started());
    await s.c.advance(0);
    expect(s.calls).not.toContain("connect");
    expect(s.calls).toContain("end:client_error");
  });

  it.each([
    ["arrives 15 s after the request", 15_000, {}],
    ["comes with its lease already over", 0, { leaseBeforeExpirySeconds: 600 }],
  ])("a reply that %s is refused with the too-late message and the session is ended", async (_case, late, over) => {
    const s = setup();
    s.replies.start = async () => {
      s.c.jump(late);
      return started(over);
    };
    s.controller.start();
    await s.c.advance(0);
    expect(s.view().error).toBe(TEXTS.tooLate);
    expect(s.calls).not.toContain("connect");
    expect(s.calls).toContain("end:client_error");
  });

  it("a reply missing an allowed client event fails the start and reports it", async () => {
    const s = setup();
    s.replies.start = () => Promise.resolve(started({ allowedClientEvents: ["session.commentary.append"] }));
    s.controller.start();
    await s.c.advance(0);
    expect(s.view().error).toBe(TEXTS.disagree);
    expect(s.selfCheck).toEqual([["session.thinking.append"]]);
  });

  it("start failures: the client's own errors keep their message, anything else reads the generic text; a denial sends nothing", async () => {
    const cases: [string, () => Promise<never>, string, string[]][] = [
      ["host refusal", () => Promise.reject(new VoiceStartError("Voice editing is unavailable in privacy mode.")), "Voice editing is unavailable in privacy mode.", ["prepare", "stopCapture", "dispose"]],
      ["denied microphone", () => Promise.reject(new VoiceTransportError("denied")), "denied", ["prepare", "stopCapture", "dispose"]],
      ["unexpected", () => Promise.reject(new TypeError("boom")), TEXTS.generic, ["prepare", "stopCapture", "dispose"]],
    ];
    for (const [, prepare, message, calls] of cases) {
      const s = setup();
      s.transport.prepareResult = prepare;
      s.controller.start();
      await s.c.advance(0);
      expect(s.view()).toMatchObject({ phase: "ended", error: message, cleanupPending: false });
      expect(s.calls).toEqual(calls);
      expect(s.storage.getItem(PENDING_SESSION_KEY)).toBeNull();
    }
  });

  it("a refused preflight keeps the host's message and writes no receipt", async () => {
    const s = setup();
    (s.backend.preflight as ReturnType<typeof vi.fn>).mockRejectedValue({ code: "unauthorized", message: "Sign in to use AI" });
    s.controller.start();
    await s.c.advance(0);
    expect(s.view().error).toBe("Sign in to use AI");
    expect(s.storage.getItem(PENDING_SESSION_KEY)).toBeNull();
    expect(s.calls).not.toContain("start");
  });

  it("a start the service refused is bound to the receipt and recognised when the end finds no such session", async () => {
    const s = setup();
    const evidence = { sessionId: ID, refusal: "rateLimited", user: "u".repeat(32), backend: "b".repeat(32) };
    s.replies.start = () => Promise.reject({ code: "rateLimited", message: "Slow down", evidence });
    s.replies.end = () => Promise.reject({ code: "notFound", message: "gone", evidence: { sessionId: ID, user: evidence.user, backend: evidence.backend } });
    s.controller.start();
    await s.c.advance(0);
    expect(s.view()).toMatchObject({ phase: "ended", error: "Slow down", cleanupPending: false });
    expect(s.storage.getItem(PENDING_SESSION_KEY)).toBeNull();
    expect(s.storage.getItem(PENDING_REFUSAL_KEY)).toBeNull();
    // Not polled further.
    await s.c.advance(120_000);
    expect(s.calls.filter((c) => c === "status")).toEqual([]);
  });

  it("heartbeat failures: a refusal stops the session, the daily limit with its own text, anything else only degrades", async () => {
    const cases: [string, string | null, boolean][] = [
      ["forbidden", TEXTS.notAuthorized, false],
      ["notFound", TEXTS.notAuthorized, false],
      ["dailyLimitReached", TEXTS.dailyLimit, false],
      ["timeout", null, true],
    ];
    for (const [code, message, degraded] of cases) {
      const s = setup();
      s.replies.heartbeat = () => Promise.reject({ code, message: "no" });
      await s.active();
      await s.c.advance(15_000);
      expect(s.view().error).toBe(message);
      expect(s.view().degraded).toBe(degraded);
      expect(s.view().phase).toBe(degraded ? "active" : "ended");
    }
  });

  it("a stop during preparing ends at once without any request", async () => {
    const s = setup();
    const prepared = deferred<{ sdp: string }>();
    s.transport.prepareResult = () => prepared.promise;
    s.controller.start();
    await s.c.advance(0);
    s.controller.stop();
    expect(s.view().phase).toBe("ended");
    prepared.resolve({ sdp: "offer" });
    await s.c.advance(60_000);
    expect(s.calls).toEqual(["prepare", "stopCapture", "dispose"]);
  });

  it("stop sends the end with its reason and clears the receipt once the service says closed", async () => {
    const s = setup();
    await s.active();
    s.controller.stop();
    expect(s.view()).toMatchObject({ phase: "stopping", cleanupPending: true });
    await s.c.advance(0);
    expect(s.calls).toContain("end:user_stopped");
    expect(s.view()).toMatchObject({ phase: "ended", cleanupPending: false, backendStatus: "closed", endedReason: "user_stopped" });
    expect(s.storage.getItem(PENDING_SESSION_KEY)).toBeNull();
  });

  it("an abort during stopping finishes the stop at once; with privacy mode a second end goes out with that reason", async () => {
    const s = setup();
    await s.active();
    const firstEnd = deferred<VoiceSessionEnded>();
    s.replies.end = () => firstEnd.promise;
    s.controller.stop();
    await s.c.advance(0);
    expect(s.view().phase).toBe("stopping");
    s.replies.end = () => Promise.resolve({ status: "closed", reason: "privacy_mode" });
    s.controller.abort("Privacy mode was turned on", "privacy_mode");
    expect(s.view().phase).toBe("ended");
    await s.c.advance(0);
    expect(s.calls.filter((c) => c.startsWith("end:"))).toEqual(["end:user_stopped", "end:privacy_mode"]);
  });

  it("status back-off: 5, 10, 20, 40 s after failures, unavailable from the third", async () => {
    const s = setup();
    await s.active();
    s.replies.end = () => Promise.reject({ code: "timeout", message: "offline" });
    s.replies.status = () => Promise.reject({ code: "timeout", message: "offline" });
    const at: number[] = [];
    (s.backend.status as ReturnType<typeof vi.fn>).mockImplementation(async () => {
      at.push(s.c.now());
      throw { code: "timeout", message: "offline" };
    });
    s.controller.stop();
    await s.c.advance(0);
    expect(s.view()).toMatchObject({ phase: "ended", cleanupPending: true, recoveryIssue: null });
    const issues: (string | null)[] = [];
    const start = s.c.now();
    for (let i = 0; i < 4; i++) {
      const count = at.length;
      while (at.length === count) await s.c.advance(1000);
      issues.push(s.view().recoveryIssue);
    }
    expect(at.map((t, i) => t - (i === 0 ? start : at[i - 1]!))).toEqual([5000, 10000, 20000, 40000]);
    expect(issues).toEqual([null, "unavailable", "unavailable", "unavailable"]);
  });

  it.each([
    [{ status: "terminating", reason: null, retryAfterSeconds: 2 }, 5000],
    [{ status: "terminating", reason: null, retryAfterSeconds: 12 }, 12000],
    [{ status: "termination_unconfirmed", reason: null }, 30000],
  ] as [VoiceSessionEnded, number][])("an end answered %j is checked again after %i ms", async (reply, delay) => {
    const s = setup();
    await s.active();
    s.replies.end = () => Promise.resolve(reply);
    const at: number[] = [];
    (s.backend.status as ReturnType<typeof vi.fn>).mockImplementation(async () => (at.push(s.c.now()), { status: "closed", reason: null }));
    s.controller.stop();
    const stoppedAt = s.c.now();
    await s.c.advance(60_000);
    expect(at).toEqual([stoppedAt + delay]);
    expect(s.storage.getItem(PENDING_SESSION_KEY)).toBeNull();
  });

  it("after a restart a stored receipt shows ended with cleanup pending, is checked at once and an active session is ended as client_error", async () => {
    const s = setup();
    s.storage.setItem(PENDING_SESSION_KEY, ID);
    s.replies.status = () => Promise.resolve({ status: "active", reason: null });
    s.controller.reconcile();
    expect(s.view()).toMatchObject({ phase: "ended", cleanupPending: true });
    await s.c.advance(0);
    expect(s.calls).toEqual(["status", "end:client_error"]);
    expect(s.storage.getItem(PENDING_SESSION_KEY)).toBeNull();
    expect(s.view().cleanupPending).toBe(false);
    // A receipt that is no session id reads as none.
    const t = setup();
    t.storage.setItem(PENDING_SESSION_KEY, "not-a-uuid");
    t.controller.reconcile();
    expect(t.view().phase).toBe("idle");
  });

  it("no second session while the first may still count: start is ignored while cleanup is pending", async () => {
    const s = setup();
    s.storage.setItem(PENDING_SESSION_KEY, ID);
    s.replies.status = () => Promise.reject({ code: "timeout", message: "offline" });
    s.controller.reconcile();
    await s.c.advance(0);
    s.controller.start();
    expect(s.calls).not.toContain("prepare");
  });

  it("turns: a complete request goes to the intent handler, an incomplete one is asked again without it", async () => {
    const s = setup();
    await s.active();
    s.say("delete line 2, submit command");
    await s.c.advance(450);
    expect(s.utterances).toEqual(["delete line 2"]);
    expect(s.sent.at(-1)).toMatchObject({ type: "session.commentary.append", content: "Working on delete line 2." });
    expect(s.view().heard).toBe("delete line 2, submit command");
    s.say("submit command now", 1000);
    await s.c.advance(450);
    expect(s.utterances).toEqual(["delete line 2"]);
    expect(s.sent.at(-1)!.content).toBe(TEXTS.repeatWhole);
    expect(s.view().phase).toBe("active");
  });

  it("speech during a command interrupts it; a document change aborts it silently and notes the change at most every 4 s", async () => {
    let release: (() => void) | null = null;
    const s = setup({
      onUtterance: (_turn?: unknown, signal?: AbortSignal) =>
        new Promise((done) => {
          release = () => done({ spoken: "done" });
          signal?.addEventListener("abort", () => done({ spoken: "ignored" }));
        }),
    } as never);
    await s.active();
    s.say("make line 1 bold submit command");
    await s.c.advance(450);
    expect(s.view().phase).toBe("working");
    s.say("wait", 5000);
    await s.c.advance(0);
    expect(s.sent.at(-1)!.content).toBe(TEXTS.interrupted);
    s.say("make line 1 bold submit command", 9000);
    await s.c.advance(450);
    expect(s.view().phase).toBe("working");
    const before = s.sent.length;
    s.controller.documentChanged();
    s.controller.documentChanged();
    await s.c.advance(0);
    expect(s.sent.slice(before).map((e) => e.content)).toEqual([TEXTS.documentEdited]);
    await s.c.advance(4000);
    s.controller.documentChanged();
    expect(s.sent.at(-1)!.content).toBe(TEXTS.documentEdited);
    expect(s.sent.length).toBe(before + 2);
    void release;
  });

  it("an unacknowledged client event shows its warning after 5 s, cleared by the acknowledgement", async () => {
    const s = setup({ acknowledge: false });
    await s.active();
    await s.c.advance(5000);
    expect(s.view().error).toBe(TEXTS.noAck);
    s.event({ type: "session.thinking.appended", client_event_id: s.sent[0]!.event_id });
    expect(s.view().error).toBeNull();
  });

  it("a guard refusal before anything opens fails the start; one at a command ends the session with privacy_mode", async () => {
    let refusal: GuardRefusal | null = { reason: "privacy", message: "Privacy on" };
    const s = setup({ guard: () => refusal });
    s.controller.start();
    expect(s.view()).toMatchObject({ phase: "failed", error: "Privacy on" });
    expect(s.calls).toEqual([]);
    refusal = null;
    await s.active();
    s.say("delete line 2 submit command");
    refusal = { reason: "privacy", message: "Privacy on" };
    await s.c.advance(450);
    expect(s.view()).toMatchObject({ phase: "ended", error: "Privacy on" });
    expect(s.calls).toContain("end:privacy_mode");
  });
});
