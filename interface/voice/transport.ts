import { invoke } from "../host/invoke";
import type { ClientEvent } from "./events";
import { errorMessage } from "../host/errors";
import { VoiceStartError } from "./errors";
import { micLevel, type LevelMeter } from "./micLevel";

// The one WebRTC connection to the speech provider: the microphone behind the
// host's one-shot arm, the peer connection, its data channel "oai-events" and
// the provider's voice on a hidden audio element.

export class VoiceTransportError extends Error {
  override name = "VoiceTransportError";
}

export const ICE_GATHERING_WAIT_MS = 10_000;
export const CHANNEL_OPEN_WAIT_MS = 15_000;
export const DISCONNECT_GRACE_MS = 10_000;

export const PERMISSION_PENDING = "The earlier microphone permission request is still pending. Finish that prompt before trying again.";
export const ALREADY_OPEN = "A voice connection is already open.";
export const CANCELLED = "The voice session was cancelled.";
export const NOT_DESCRIBED = "The voice connection could not be described.";
export const OPEN_FAILED = "The voice connection failed while opening.";
export const CHANNEL_NOT_OPEN = "The voice channel is not open.";
export const MIC_DENIED =
  "Korvel does not have permission to use the microphone. Allow it for Korvel in your system's Privacy & Security settings, then try again.";

export function microphoneMessage(name: string): string {
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
      return MIC_DENIED;
    case "NotFoundError":
    case "OverconstrainedError":
      return "No microphone was found on this device.";
    case "NotReadableError":
    case "AbortError":
      return "The microphone is in use by something else, or could not be started.";
    default:
      return "The microphone could not be started.";
  }
}

export interface TransportHandlers {
  onMessage(data: unknown): void;
  onDropped(): void;
}

export interface VoiceTransport {
  prepare(handlers: TransportHandlers): Promise<{ sdp: string }>;
  connect(answerSdp: string): Promise<void>;
  send(event: ClientEvent): void;
  setMuted(muted: boolean): void;
  level(): number;
  stopCapture(): void;
  dispose(): void;
}

export interface TransportEnvironment {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createPeer(): RTCPeerConnection;
  createAudioContext(): AudioContext | null;
  document: Document;
  newId(): string;
}

function browserEnvironment(): TransportEnvironment {
  return {
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createPeer: () => new RTCPeerConnection(),
    createAudioContext: () => (typeof AudioContext === "function" ? new AudioContext() : null),
    document,
    newId: () => crypto.randomUUID(),
  };
}

export type ArmCall = (requestId: string) => Promise<unknown>;

export const hostArm: ArmCall = (requestId) => invoke("voice_arm_microphone", { requestId });
export const hostDisarm: ArmCall = (requestId) => invoke("voice_disarm_microphone", { requestId });

interface Connection {
  id: string;
  peer: RTCPeerConnection;
  audio: HTMLAudioElement;
  stream: MediaStream | null;
  channel: RTCDataChannel | null;
  context: AudioContext | null;
  meter: LevelMeter | null;
  handlers: TransportHandlers;
  disposed: boolean;
  dropped: boolean;
  armed: boolean;
  disconnectTimer: ReturnType<typeof setTimeout> | null;
  waits: Set<() => void>;
}

export function createVoiceTransport(arm: ArmCall = hostArm, disarm: ArmCall = hostDisarm, env: TransportEnvironment = browserEnvironment()): VoiceTransport {
  let connection: Connection | null = null;
  let micPending = false;

  const dropped = (c: Connection) => {
    if (c.dropped || c.disposed) return;
    c.dropped = true;
    c.handlers.onDropped();
  };

  const disarmOnce = (c: Connection) => {
    if (!c.armed) return;
    c.armed = false;
    disarm(c.id).catch(() => {});
  };

  const stopCaptureOf = (c: Connection) => {
    c.audio.muted = true;
    c.stream?.getTracks().forEach((track) => track.stop());
    c.meter = null;
    void c.context?.close().catch(() => {});
    c.context = null;
    disarmOnce(c);
  };

  const disposeOf = (c: Connection) => {
    if (c.disposed) return;
    stopCaptureOf(c);
    c.disposed = true;
    if (c.disconnectTimer) clearTimeout(c.disconnectTimer);
    for (const cancel of [...c.waits]) cancel();
    c.waits.clear();
    c.peer.onconnectionstatechange = null;
    c.peer.ontrack = null;
    if (c.channel) {
      c.channel.onmessage = null;
      c.channel.onclose = null;
      c.channel.onerror = null;
      c.channel.onopen = null;
      c.channel.close();
    }
    c.peer.close();
    c.audio.srcObject = null;
    c.audio.remove();
    if (connection === c) connection = null;
  };

  /** Waits for `ready` until `limit` ms, failing with `message`; a dispose meanwhile cancels. */
  const waitFor = (c: Connection, limit: number, start: (done: () => void, fail: (message: string) => void) => void, onTimeout: "resolve" | string) =>
    new Promise<void>((resolve, reject) => {
      let settled = false;
      const finish = (action: () => void) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        c.waits.delete(cancel);
        action();
      };
      const cancel = () => finish(() => reject(new VoiceTransportError(CANCELLED)));
      const timer = setTimeout(() => finish(() => (onTimeout === "resolve" ? resolve() : reject(new VoiceTransportError(onTimeout)))), limit);
      c.waits.add(cancel);
      start(
        () => finish(resolve),
        (message) => finish(() => reject(new VoiceTransportError(message))),
      );
    });

  return {
    async prepare(handlers) {
      if (micPending) throw new VoiceTransportError(PERMISSION_PENDING);
      if (connection) throw new VoiceTransportError(ALREADY_OPEN);
      const peer = env.createPeer();
      const audio = env.document.createElement("audio");
      audio.autoplay = true;
      audio.hidden = true;
      audio.setAttribute("aria-hidden", "true");
      audio.style.display = "none";
      env.document.body.appendChild(audio);
      const c: Connection = {
        id: env.newId(), peer, audio, stream: null, channel: null, context: null, meter: null, handlers,
        disposed: false, dropped: false, armed: false, disconnectTimer: null, waits: new Set(),
      };
      connection = c;
      peer.ontrack = (event) => {
        audio.srcObject = event.streams[0] ?? new MediaStream([event.track]);
        audio.play().catch(() => {});
      };
      peer.onconnectionstatechange = () => {
        const state = peer.connectionState;
        if (state === "failed" || state === "closed") return dropped(c);
        if (state === "disconnected") {
          c.disconnectTimer ??= setTimeout(() => dropped(c), DISCONNECT_GRACE_MS);
          return;
        }
        if (c.disconnectTimer) clearTimeout(c.disconnectTimer);
        c.disconnectTimer = null;
      };
      try {
        micPending = true;
        let stream: MediaStream;
        try {
          // Disarmed afterwards whatever the arm answered.
          c.armed = true;
          try {
            await arm(c.id);
          } catch (error) {
            throw new VoiceStartError(errorMessage(error));
          }
          try {
            stream = await env.getUserMedia({ audio: true, video: false });
          } catch (error) {
            throw new VoiceTransportError(microphoneMessage(error instanceof Error || (typeof error === "object" && error !== null) ? String((error as { name?: unknown }).name) : ""));
          }
        } finally {
          micPending = false;
          // An arm the web view did not use must not linger.
          disarmOnce(c);
        }
        if (c.disposed) {
          stream.getTracks().forEach((track) => track.stop());
          throw new VoiceTransportError(CANCELLED);
        }
        c.stream = stream;
        c.context = env.createAudioContext();
        if (c.context) {
          void c.context.resume().catch(() => {});
          const analyser = c.context.createAnalyser();
          analyser.fftSize = 512;
          c.context.createMediaStreamSource(stream).connect(analyser);
          c.meter = analyser;
        }
        for (const track of stream.getAudioTracks()) peer.addTrack(track, stream);
        const channel = peer.createDataChannel("oai-events");
        c.channel = channel;
        channel.onmessage = (event) => handlers.onMessage(event.data);
        channel.onclose = () => dropped(c);
        const offer = await peer.createOffer();
        await peer.setLocalDescription(offer);
        if (peer.iceGatheringState !== "complete") {
          await waitFor(
            c,
            ICE_GATHERING_WAIT_MS,
            (done) =>
              peer.addEventListener("icegatheringstatechange", () => {
                if (peer.iceGatheringState === "complete") done();
              }),
            "resolve",
          );
        }
        const sdp = peer.localDescription?.sdp ?? "";
        if (sdp === "") throw new VoiceTransportError(NOT_DESCRIBED);
        return { sdp };
      } catch (error) {
        disposeOf(c);
        throw error;
      }
    },
    async connect(answerSdp) {
      const c = connection;
      if (!c || c.disposed) throw new VoiceTransportError(CANCELLED);
      await c.peer.setRemoteDescription({ type: "answer", sdp: answerSdp });
      const channel = c.channel;
      if (!channel) throw new VoiceTransportError(OPEN_FAILED);
      if (channel.readyState === "open") return;
      await waitFor(
        c,
        CHANNEL_OPEN_WAIT_MS,
        (done, fail) => {
          channel.onopen = () => done();
          channel.onerror = () => fail(OPEN_FAILED);
          channel.onclose = () => {
            fail(OPEN_FAILED);
            dropped(c);
          };
        },
        OPEN_FAILED,
      );
      channel.onclose = () => dropped(c);
    },
    send(event) {
      const channel = connection?.channel;
      if (!channel || channel.readyState !== "open") throw new VoiceTransportError(CHANNEL_NOT_OPEN);
      channel.send(JSON.stringify(event));
    },
    setMuted(muted) {
      connection?.stream?.getAudioTracks().forEach((track) => (track.enabled = !muted));
    },
    level: () => micLevel(connection?.meter ?? null),
    stopCapture() {
      if (connection) stopCaptureOf(connection);
    },
    dispose() {
      if (connection) disposeOf(connection);
    },
  };
}

/** Whether this page can capture the microphone and open a peer connection at all. */
export function checkVoiceSupport(
  scope: { navigator?: Navigator; RTCPeerConnection?: unknown } = globalThis as never,
): { supported: true } | { supported: false; reason: "no-media-devices" | "no-webrtc" } {
  if (typeof scope.navigator?.mediaDevices?.getUserMedia !== "function") return { supported: false, reason: "no-media-devices" };
  if (typeof scope.RTCPeerConnection !== "function") return { supported: false, reason: "no-webrtc" };
  return { supported: true };
}
