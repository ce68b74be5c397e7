// The realtime speech provider and its session service for window tests, in
// front of korvel-fake-service: one address, one log. Requests under
// "/v1/voice/sessions" are answered here; every other request goes on to the
// fake service unchanged. Each session answers the relayed SDP offer with a
// real answer from a WebRTC peer of its own (werift), accepts the data channel
// "oai-events", counts the microphone's RTP packets, keeps the client's
// events, and sends whatever the test scripts.
import { randomUUID } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { RTCPeerConnection } from "werift";

const SESSIONS = "/v1/voice/sessions";
const FINAL = new Set(["closed", "mint_failed"]);

const iso = (ms) => new Date(ms).toISOString();

function readBody(request) {
  return new Promise((done) => {
    const parts = [];
    request.on("data", (part) => parts.push(part));
    request.on("end", () => done(Buffer.concat(parts)));
  });
}

function waitFor(check, timeoutMs, what) {
  return new Promise((done, fail) => {
    const started = Date.now();
    const poll = () => {
      const value = check();
      if (value) return done(value);
      if (Date.now() - started > timeoutMs) return fail(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}

/**
 * Starts the provider in front of `upstream` (the fake service's address).
 * `sessionSeconds`, `leaseSeconds` (lease length from the start), `heartbeatSeconds`.
 */
export async function startVoiceProvider({ upstream, sessionSeconds = 600, leaseSeconds = 60, heartbeatSeconds = 15 }) {
  const log = [];
  const sessions = new Map();
  // Scripted answers for a session's "/end" and GET, in order; once used up, "closed".
  const endReplies = [];
  const statusReplies = [];

  async function openSession(body, response) {
    const offer = JSON.parse(body);
    const peer = new RTCPeerConnection();
    const session = { id: offer.session_id, peer, channel: null, rtp: 0, events: [], status: "active", ended: [], expiresAt: Date.now() + sessionSeconds * 1000 };
    sessions.set(session.id, session);
    peer.onTrack.subscribe((track) => track.onReceiveRtp.subscribe(() => (session.rtp += 1)));
    peer.onDataChannel.subscribe((channel) => {
      if (channel.label !== "oai-events") return;
      session.channel = channel;
      channel.onMessage.subscribe((data) => {
        const event = JSON.parse(data.toString());
        session.events.push(event);
        const acknowledged = event.type === "session.commentary.append" ? "session.commentary.appended" : "session.thinking.appended";
        channel.send(JSON.stringify({ type: acknowledged, event_id: randomUUID(), client_event_id: event.event_id }));
      });
      const announce = () => channel.send(JSON.stringify({ type: "session.started", event_id: randomUUID(), session_id: session.id }));
      if (channel.readyState === "open") announce();
      else channel.stateChanged.subscribe((state) => state === "open" && announce());
    });
    await peer.setRemoteDescription({ type: "offer", sdp: offer.sdp });
    await peer.setLocalDescription(await peer.createAnswer());
    await waitFor(() => peer.iceGatheringState === "complete", 10000, "ICE gathering");
    const now = Date.now();
    session.expiresAt = now + sessionSeconds * 1000;
    reply(response, 200, {
      session_id: session.id,
      sdp: peer.localDescription.sdp,
      data_channel_label: "oai-events",
      model: "gpt-live-1",
      started_at: iso(now),
      expires_at: iso(session.expiresAt),
      lease_expires_at: iso(now + leaseSeconds * 1000),
      max_session_seconds: sessionSeconds,
      heartbeat_interval_seconds: heartbeatSeconds,
      budget: { remaining_seconds: sessionSeconds },
      allowed_client_events: ["session.commentary.append", "session.thinking.append"],
      delegation: "client",
      privacy: { store: false, backend_media_proxy: false, backend_stores_content: false, transient_close_socket_may_receive_content: true },
    });
  }

  function reply(response, status, body) {
    const text = JSON.stringify(body);
    response.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
    response.end(text);
  }

  function sessionState(session, scripted) {
    const next = scripted.shift();
    if (next) session.status = next.status;
    else if (session.status !== "mint_failed") session.status = "closed";
    const body = { status: session.status, reason: next?.reason ?? session.ended.at(-1) ?? null };
    if (next?.retryAfterSeconds !== undefined) body.retry_after_seconds = next.retryAfterSeconds;
    return body;
  }

  async function voice(request, response, path, body) {
    if (request.method === "POST" && path === SESSIONS) return openSession(body.toString(), response);
    const [id, action] = path.slice(SESSIONS.length + 1).split("/");
    let session = sessions.get(decodeURIComponent(id));
    // A session the service knows from before a restart of the window.
    if (!session) sessions.set(id, (session = { id, peer: null, channel: null, rtp: 0, events: [], status: "active", ended: [], expiresAt: Date.now() + sessionSeconds * 1000 }));
    if (request.method === "POST" && action === "heartbeat") {
      // The session's end stays put; the lease moves on.
      const now = Date.now();
      return reply(response, 200, {
        status: "active",
        expires_at: iso(session.expiresAt),
        lease_expires_at: iso(Math.min(session.expiresAt, now + leaseSeconds * 1000)),
        remaining_seconds: Math.max(0, (session.expiresAt - now) / 1000),
      });
    }
    if (request.method === "POST" && action === "end") {
      session.ended.push(JSON.parse(body.toString()).reason);
      const state = sessionState(session, endReplies);
      if (FINAL.has(state.status)) await session.peer?.close();
      return reply(response, FINAL.has(state.status) ? 200 : 202, state);
    }
    if (request.method === "GET" && action === undefined) {
      const scripted = statusReplies.shift();
      const state = scripted ? { status: (session.status = scripted.status), reason: null } : { status: session.status, reason: null };
      if (scripted?.retryAfterSeconds !== undefined) state.retry_after_seconds = scripted.retryAfterSeconds;
      return reply(response, FINAL.has(state.status) ? 200 : 202, state);
    }
    reply(response, 404, { error: { code: "not_found", message: "No such voice request" } });
  }

  function forward(request, response, body) {
    const target = new URL(request.url, upstream);
    const onward = httpRequest(target, { method: request.method, headers: { ...request.headers, host: target.host } }, (answer) => {
      response.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(response);
    });
    onward.on("error", () => {
      response.writeHead(502);
      response.end();
    });
    onward.end(body);
  }

  const server = createServer(async (request, response) => {
    const body = await readBody(request);
    const path = new URL(request.url, "http://x").pathname;
    log.push({ method: request.method, target: request.url, headers: request.headers, body: body.toString(), at: Date.now() });
    try {
      if (path === SESSIONS || path.startsWith(`${SESSIONS}/`)) await voice(request, response, path, body);
      else forward(request, response, body);
    } catch (error) {
      if (!response.headersSent) reply(response, 500, { error: { code: "fake", message: String(error) } });
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const url = `http://127.0.0.1:${server.address().port}`;

  const only = () => {
    if (sessions.size === 0) throw new Error("no voice session was opened");
    return [...sessions.values()].at(-1);
  };

  return {
    url,
    /** Every request through this address, in order, each with the time it arrived (`at`). */
    log: () => log.map((entry) => ({ ...entry })),
    /** The latest session: its RTP count, the client's events, its end reasons and status. */
    session: () => {
      const s = only();
      return { id: s.id, rtp: s.rtp, events: [...s.events], ended: [...s.ended], status: s.status, channelOpen: s.channel?.readyState === "open" };
    },
    /** Sends one provider event on the latest session's channel. */
    send: (event) => only().channel.send(JSON.stringify({ event_id: randomUUID(), ...event })),
    /** Sends what the user said, one transcript piece per word, 300 ms of speech each. */
    say(text, { from = 1000 } = {}) {
      const words = text.split(/(?<= )/);
      words.forEach((word, i) =>
        this.send({ type: "session.input_transcript.delta", delta: word, start_ms: from + i * 300, end_ms: from + i * 300 + 290 }),
      );
    },
    /** Scripts the next answers of "/end" and of the status read: [{status, retryAfterSeconds, reason}]. */
    scriptEnd: (...replies) => endReplies.push(...replies),
    scriptStatus: (...replies) => statusReplies.push(...replies),
    close: async () => {
      for (const s of sessions.values()) await s.peer?.close().catch(() => {});
      await new Promise((done) => server.close(done));
      server.closeAllConnections?.();
    },
  };
}
