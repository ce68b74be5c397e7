import { afterEach, describe, expect, it, vi } from "vitest";
import { createReviewController, type ReviewController } from "../review/reviewController";
import { lineNumbersVisible } from "../review/blockNumbers";
import { doc, paragraph, text } from "../editor/testDocs";
import type { VoiceBackend } from "./backend";
import { INITIAL_VOICE_VIEW, type VoiceView } from "./controller";
import { createVoiceFeature, BUILD_OFF_MESSAGE, STOP_TEXTS, type VoiceFeature, type VoiceFeatureOptions } from "./feature";
import { DISCLOSURE_KEY, voiceDisclosure } from "./disclosure";
import { badgeLabel, badgeText, CLOSURE_TEXTS } from "./labels";
import { micLevel } from "./micLevel";
import { createVoiceReceipt, PENDING_REFUSAL_KEY, PENDING_REFUSED_KEY, PENDING_SESSION_KEY } from "./receipt";
import { createVoiceTransport, MIC_DENIED, PERMISSION_PENDING, type TransportEnvironment } from "./transport";
import type { ClientEvent } from "./events";

const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const controllers: ReviewController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.destroy();
  localStorage.clear();
});

/** A review controller whose voice is the feature, over a scripted host that never gets far. */
function windowWith(over: Partial<VoiceFeatureOptions> = {}) {
  let policy: boolean | null = false;
  const privacyListeners = new Set<() => void>();
  let email: string | null = "ada@example.com";
  const accountListeners = new Set<() => void>();
  const signals: [string, Record<string, string> | undefined][] = [];
  const prepared: string[] = [];
  const transport = {
    prepare: vi.fn(async () => {
      prepared.push("prepare");
      return new Promise<{ sdp: string }>(() => {});
    }),
    connect: vi.fn(async () => {}),
    send: vi.fn((_event: ClientEvent) => {}),
    setMuted: vi.fn(),
    level: () => 0,
    stopCapture: vi.fn(),
    dispose: vi.fn(),
  };
  const backend: VoiceBackend = {
    preflight: vi.fn(async () => {}),
    start: vi.fn(() => new Promise<never>(() => {})),
    heartbeat: vi.fn(() => new Promise<never>(() => {})),
    end: vi.fn(async () => ({ status: "closed" as const, reason: null })),
    status: vi.fn(async () => ({ status: "active" as const, reason: null })),
  };
  let feature!: VoiceFeature;
  const controller = createReviewController({
    voice: (deps) =>
      (feature = createVoiceFeature(deps, {
        switchedOn: () => true,
        supported: () => true,
        privacy: { policy: () => policy, subscribe: (l) => (privacyListeners.add(l), () => privacyListeners.delete(l)) },
        account: { current: () => email, subscribe: (l) => (accountListeners.add(l), () => accountListeners.delete(l)) },
        chat: async () => ({ content: '{"action":"none"}' }),
        cancelRun: async () => {},
        signal: (kind, payload) => void signals.push([kind, payload]),
        reportSelfCheck: () => {},
        transport,
        backend,
        ...over,
      })),
  });
  controllers.push(controller);
  controller.editor.commands.setContent(doc(paragraph(text("One")), paragraph(text("Two"))));
  const view = (): VoiceView => feature.store.snapshot().view;
  return {
    controller,
    feature: () => feature,
    view,
    signals,
    prepared,
    backend,
    setPolicy(next: boolean | null) {
      policy = next;
      for (const l of [...privacyListeners]) l();
    },
    setEmail(next: string | null) {
      email = next;
      for (const l of [...accountListeners]) l();
    },
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("voice feature", () => {
  it("the disclosure shows until {v: 2, ack: true} is stored; an older acknowledgement shows it again", async () => {
    localStorage.setItem(DISCLOSURE_KEY, JSON.stringify({ v: 1, ack: true }));
    const w = windowWith();
    w.feature().start();
    expect(w.feature().store.snapshot().disclosurePending).toBe(true);
    expect(w.prepared).toEqual([]);
    w.feature().acceptDisclosureAndStart();
    expect(JSON.parse(localStorage.getItem(DISCLOSURE_KEY)!)).toEqual({ v: 2, ack: true });
    expect(w.signals).toContainEqual(["Voice.started", { disclosure: "accepted" }]);
    await flush();
    expect(w.prepared).toEqual(["prepare"]);
    expect(w.view().phase).toBe("preparing");
    // A running session numbers the blocks.
    expect(lineNumbersVisible(w.controller.editor.state)).toBe(true);
  });

  it.each([
    ["another account signed in", (w: ReturnType<typeof windowWith>) => (w.setEmail("ada@example.com"), w.setEmail("bob@example.com"))],
    ["privacy mode came on", (w: ReturnType<typeof windowWith>) => w.setPolicy(true)],
    ["the document cannot be written", (w: ReturnType<typeof windowWith>) => w.feature().setWritable(false)],
  ])("accepting after %s starts nothing and leaves the disclosure unacknowledged", async (_case, change) => {
    const w = windowWith();
    w.setEmail("ada@example.com");
    w.feature().start();
    change(w);
    w.feature().acceptDisclosureAndStart();
    await flush();
    expect(w.prepared).toEqual([]);
    expect(voiceDisclosure().pending()).toBe(true);
    expect(w.feature().store.snapshot().disclosurePending).toBe(false);
  });

  it.each([
    ["privacy mode turns on", (w: ReturnType<typeof windowWith>) => w.setPolicy(true), STOP_TEXTS.privacyOn],
    ["privacy mode becomes undecided", (w: ReturnType<typeof windowWith>) => w.setPolicy(null), STOP_TEXTS.privacyOn],
    ["the user signs out", (w: ReturnType<typeof windowWith>) => w.setEmail(null), STOP_TEXTS.signedOut],
    ["the document stops being writable", (w: ReturnType<typeof windowWith>) => w.feature().setWritable(false), STOP_TEXTS.notWritable],
    ["a document operation is cancelled", (w: ReturnType<typeof windowWith>) => w.controller.session.cancelOperations.forEach((cancel) => cancel()), STOP_TEXTS.cancelled],
  ])("a live session stops when %s", async (_case, change, message) => {
    voiceDisclosure().acknowledge();
    const w = windowWith();
    w.setEmail("ada@example.com");
    w.feature().start();
    await flush();
    expect(w.view().phase).toBe("preparing");
    change(w);
    expect(w.view()).toMatchObject({ phase: "ended", error: message });
    expect(lineNumbersVisible(w.controller.editor.state)).toBe(false);
  });

  it("with the switch off, or after a voiceDisabled answer, voice is off and pressing does nothing", async () => {
    const off = windowWith({ switchedOn: () => false });
    expect(off.feature().store.snapshot().availability).toEqual({ available: false, reason: "build", message: BUILD_OFF_MESSAGE });
    off.feature().start();
    expect(off.feature().store.snapshot().disclosurePending).toBe(false);
    expect(badgeLabel(off.view(), off.feature().store.snapshot().availability)).toBe("Voice off");

    voiceDisclosure().acknowledge();
    localStorage.setItem(PENDING_SESSION_KEY, ID);
    const switchedOff = { code: "voiceDisabled", message: "Voice editing is not available in this version of Korvel." };
    const refused = windowWith({
      backend: {
        preflight: async () => {},
        start: () => Promise.reject(switchedOff),
        heartbeat: () => Promise.reject(switchedOff),
        end: () => Promise.reject(switchedOff),
        status: () => Promise.reject(switchedOff),
      },
    });
    await flush();
    expect(refused.feature().store.snapshot().availability.available).toBe(false);
  });

  it("a stored receipt is checked as the view comes up", async () => {
    localStorage.setItem(PENDING_SESSION_KEY, ID);
    const w = windowWith();
    expect(w.view()).toMatchObject({ phase: "ended", cleanupPending: true });
    await flush();
    expect(w.backend.status).toHaveBeenCalledWith(ID);
    expect(w.backend.end).toHaveBeenCalledWith(ID, "client_error");
    expect(localStorage.getItem(PENDING_SESSION_KEY)).toBeNull();
  });
});

describe("receipt", () => {
  it("reads only a session id, and a refusal only with its exact shape, id and a known code", () => {
    const storage = localStorage;
    const receipt = createVoiceReceipt(() => storage);
    storage.setItem(PENDING_SESSION_KEY, "{0f8fad5b-d9cb-469f-a165-70867728950e}");
    expect(receipt.read()).toBeNull();
    expect(receipt.write(ID.toUpperCase())).toBe(true);
    expect(receipt.read()).toBe(ID.toUpperCase());
    const refusal = { refusal: "rateLimited", user: "u", backend: "b" };
    receipt.bindRefusal(ID, refusal);
    expect(receipt.refusal(ID)).toEqual(refusal);
    expect(receipt.refusal("1f8fad5b-d9cb-469f-a165-70867728950e")).toBeNull();
    storage.setItem(PENDING_REFUSAL_KEY, JSON.stringify({ v: 1, id: ID, refusal: "http", user: "u", backend: "b" }));
    expect(receipt.refusal(ID)).toBeNull();
    storage.setItem(PENDING_REFUSAL_KEY, JSON.stringify({ v: 1, id: ID, ...refusal, extra: 1 }));
    expect(receipt.refusal(ID)).toBeNull();
    receipt.bindRefusal(ID, refusal);
    storage.setItem(PENDING_REFUSED_KEY, ID);
    receipt.clear(ID);
    expect([storage.getItem(PENDING_REFUSAL_KEY), storage.getItem(PENDING_REFUSED_KEY)]).toEqual([null, null]);
    expect(receipt.read()).toBe(ID.toUpperCase());
  });

  it("storage that throws reads as no receipt and refuses the write", () => {
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); } } as unknown as Storage;
    const receipt = createVoiceReceipt(() => broken);
    expect(receipt.read()).toBeNull();
    expect(receipt.write(ID)).toBe(false);
    expect(() => receipt.clear(ID)).not.toThrow();
  });
});

describe("transport", () => {
  function environment(getUserMedia: TransportEnvironment["getUserMedia"]) {
    const closed: string[] = [];
    const env: TransportEnvironment = {
      getUserMedia,
      createPeer: () => ({ close: () => void closed.push("peer"), addTrack: vi.fn() }) as unknown as RTCPeerConnection,
      createAudioContext: () => null,
      document,
      newId: () => "conn-1",
    };
    return { env, closed };
  }

  it("a second prepare while the microphone is asked is refused; a denied microphone is explained and the arm taken back", async () => {
    const calls: string[] = [];
    let deny!: (reason: unknown) => void;
    const { env, closed } = environment(() => new Promise((_resolve, reject) => (deny = reject)));
    const transport = createVoiceTransport(
      async (id) => void calls.push(`arm ${id}`),
      async (id) => void calls.push(`disarm ${id}`),
      env,
    );
    const first = transport.prepare({ onMessage: () => {}, onDropped: () => {} });
    await expect(transport.prepare({ onMessage: () => {}, onDropped: () => {} })).rejects.toThrow(PERMISSION_PENDING);
    await flush();
    deny(Object.assign(new Error("no"), { name: "NotAllowedError" }));
    await expect(first).rejects.toThrow(MIC_DENIED);
    expect(calls).toEqual(["arm conn-1", "disarm conn-1"]);
    expect(closed).toEqual(["peer"]);
    expect(document.querySelectorAll("audio")).toHaveLength(0);
  });

  it("an arm the host refused fails with the host's message and is still disarmed", async () => {
    const calls: string[] = [];
    const { env } = environment(async () => {
      throw new Error("never asked");
    });
    const transport = createVoiceTransport(
      async () => {
        throw { code: "blocked", message: "Voice editing is unavailable in privacy mode." };
      },
      async (id) => void calls.push(`disarm ${id}`),
      env,
    );
    await expect(transport.prepare({ onMessage: () => {}, onDropped: () => {} })).rejects.toThrow("Voice editing is unavailable in privacy mode.");
    expect(calls).toEqual(["disarm conn-1"]);
  });
});

describe("controls' texts and the level", () => {
  const available = { available: true, reason: "", message: "" };
  it.each([
    [{ phase: "active" }, "Listening", "Listening. Say the line number and full change, then “submit command”."],
    [{ phase: "ended", error: "Boom", cleanupPending: true }, "Voice stopped", `Boom ${CLOSURE_TEXTS.confirming}`],
    [{ phase: "active", error: "Boom", cleanupPending: true, backendStatus: "settling" }, "Voice issue", `Boom ${CLOSURE_TEXTS.settling}`],
    [{ phase: "ended", cleanupPending: true, recoveryIssue: "unavailable" }, "Voice needs help", CLOSURE_TEXTS.unavailable],
    [{ phase: "active", degraded: true }, "Voice offline", expect.stringContaining("Korvel cannot be reached.")],
    [{ phase: "ended" }, null, "Voice editing stopped."],
  ] as [Partial<VoiceView>, string | null, string][])("%j: badge %j", (view, label, tooltip) => {
    const full = { ...INITIAL_VOICE_VIEW, ...view };
    expect(badgeLabel(full, available)).toBe(label);
    expect(badgeText(full, available)).toEqual(tooltip);
  });

  it.each([
    [0, 0],
    [0.01, 0],
    [0.26, 1],
    [0.135, 0.5],
  ])("an RMS of %f reads as %f", (rms, level) => {
    // A square wave of the given amplitude has that RMS.
    const amplitude = Math.round(rms * 128);
    const meter = { fftSize: 512, getByteTimeDomainData: (samples: Uint8Array) => samples.forEach((_v, i) => (samples[i] = 128 + (i % 2 ? amplitude : -amplitude))) };
    expect(micLevel(meter)).toBeCloseTo(Math.min(1, Math.max(0, amplitude / 128 - 0.01) * 4), 5);
    expect(Math.abs(micLevel(meter) - level)).toBeLessThan(0.05);
  });
});
