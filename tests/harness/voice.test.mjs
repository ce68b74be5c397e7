import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";

const sessionId = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; // braced: sent and echoed exactly so
const sessionPath = `/v1/voice/sessions/${sessionId}`;
const offer = { sessionId, sdp: "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", mode: "paragraph_edit" };
const signIn = {
  access_token: "tok-1",
  refresh_token: "ref-1",
  expires_in: 3600,
  user: { id: "u1", email: "u1@example.com" },
};
const started = {
  session_id: sessionId,
  sdp: "v=0 answer",
  data_channel_label: "oai-events",
  model: "gpt-live-1",
  started_at: "2026-03-01T10:00:00Z",
  expires_at: "2026-03-01T11:10:00+01:00", // ten minutes after the start, written in another zone
  lease_expires_at: "2026-03-01T10:09:00.250Z",
  max_session_seconds: 600,
  heartbeat_interval_seconds: 15,
  budget: { remaining_seconds: 120 },
  allowed_client_events: ["session.commentary.append", "session.thinking.append", "session.extra"],
  delegation: "client",
  privacy: { store: false, backend_media_proxy: false, backend_stores_content: false, transient_close_socket_may_receive_content: true },
};

async function signedInHarness(fake, { switches } = {}) {
  const home = tempHome();
  const args = ["--deployment", deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }), "--secrets", "memory"];
  if (switches) {
    const file = join(home.HOME, "switches.json");
    writeFileSync(file, JSON.stringify(switches));
    args.push("--switches", file);
  }
  const harness = startHarness({ args, env: home });
  await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: signIn });
  assert.equal((await harness.call("auth_sign_in", { email: "u1@example.com", password: "pw" })).ok.authenticated, true);
  return harness;
}

const voiceRequests = async (fake) => (await fake.log()).filter((r) => r.target.startsWith("/v1/voice"));

test("a session opened, renewed, ended and looked up through the product service", async () => {
  const fake = await startFakeService();
  const harness = await signedInHarness(fake, { switches: { cloud_sync_enabled: false, voice_editing_enabled: true } });
  try {
    assert.equal((await harness.call("voice_session_start_preflight", offer)).ok, null);
    assert.deepEqual(await voiceRequests(fake), []);

    await fake.script("POST", "/v1/voice/sessions", { body: started });
    await fake.script("POST", `${sessionPath}/heartbeat`, {
      text: '{"status":"active","expires_at":"2026-03-01T10:10:00Z","lease_expires_at":"2026-03-01T10:09:45Z","remaining_seconds":100.5}',
    });
    await fake.script("POST", `${sessionPath}/end`, { status: 202, body: { status: "terminating", reason: null, retry_after_seconds: 2 } });
    await fake.script("GET", sessionPath, { body: { status: "closed", reason: "user_stopped" } });

    assert.deepEqual((await harness.call("voice_session_start", offer)).ok, {
      sessionId,
      sdp: "v=0 answer",
      maxSessionSeconds: 600,
      heartbeatIntervalSeconds: 15,
      sessionSeconds: 600,
      leaseBeforeExpirySeconds: 59.75,
      remainingSeconds: 120,
      allowedClientEvents: ["session.commentary.append", "session.thinking.append", "session.extra"],
    });
    assert.deepEqual((await harness.call("voice_session_heartbeat", { sessionId })).ok, {
      status: "active",
      leaseBeforeExpirySeconds: 15,
      remainingSeconds: 100.5,
    });
    assert.deepEqual((await harness.call("voice_session_end", { sessionId, reason: "completed" })).ok, {
      status: "terminating",
      reason: null,
      retryAfterSeconds: 2,
    });
    assert.deepEqual((await harness.call("voice_session_status", { sessionId })).ok, { status: "closed", reason: "user_stopped" });
    const bad = await harness.call("voice_session_end", { sessionId, reason: "stopped" });
    assert.match(bad.err, /^invalid args `reason` for command `voice_session_end`: unknown variant/);

    const [start, heartbeat, end, status] = await voiceRequests(fake);
    const deviceId = JSON.parse(start.body).device_id;
    assert.match(deviceId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(
      start.body,
      JSON.stringify({ device_id: deviceId, mode: "paragraph_edit", privacy_mode: "off", sdp: offer.sdp, session_id: sessionId }),
    );
    assert.equal(start.headers.authorization, "Bearer tok-1");
    assert.deepEqual([heartbeat.method, heartbeat.target, heartbeat.body], ["POST", `${sessionPath}/heartbeat`, `{"device_id":"${deviceId}"}`]);
    assert.deepEqual([end.method, end.body], ["POST", `{"device_id":"${deviceId}","reason":"completed"}`]);
    assert.deepEqual([status.method, status.target, status.body], ["GET", sessionPath, ""]);

    // A refused end names the session, the account and the service, members in byte order.
    await fake.script("POST", `${sessionPath}/end`, { status: 404, body: { error: { message: "No such session" } } });
    const gone = (await harness.call("voice_session_end", { sessionId, reason: "user_stopped" })).err;
    assert.deepEqual(Object.keys(gone), ["code", "evidence", "message"]);
    assert.deepEqual(Object.keys(gone.evidence), ["backend", "sessionId", "user"]);
    assert.equal(gone.evidence.sessionId, sessionId);
    assert.equal(gone.evidence.user, "0880956292ab1be95aa0733055c926c3");
    assert.match(gone.evidence.backend, /^[0-9a-f]{32}$/);

    // A reply that repeats a member is refused like any other broken reply.
    await fake.script("POST", "/v1/voice/sessions", { text: JSON.stringify(started).replace('"model":"gpt-live-1"', '"model":"gpt-live-1","model":"gpt-live-1"') });
    assert.deepEqual((await harness.call("voice_session_start", offer)).err, {
      code: "parse",
      message: "The voice service returned an unsupported response.",
    });
  } finally {
    await harness.close();
    await fake.close();
  }
});

test("the shipped switch refuses opening and renewing, while end and status still reach the service", async () => {
  const fake = await startFakeService();
  const home = tempHome();
  const harness = startHarness({
    args: ["--deployment", deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }), "--secrets", "memory"],
    env: home,
  });
  const disabled = { code: "voiceDisabled", message: "Voice editing is not available in this version of Korvel." };
  try {
    assert.deepEqual((await harness.call("voice_arm_microphone", { requestId: "r" })).err, disabled);
    assert.deepEqual((await harness.call("voice_session_start_preflight", offer)).err, disabled);
    const signedOut = { code: "unauthorized", message: "Sign in to use AI" };
    assert.deepEqual((await harness.call("voice_session_start", offer)).err, signedOut);
    assert.deepEqual((await harness.call("voice_session_heartbeat", { sessionId })).err, signedOut);

    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: signIn });
    await harness.call("auth_sign_in", { email: "u1@example.com", password: "pw" });
    assert.deepEqual((await harness.call("voice_session_start", offer)).err, disabled);
    assert.deepEqual((await harness.call("voice_session_heartbeat", { sessionId })).err, disabled);
    assert.deepEqual(await voiceRequests(fake), []);

    await fake.script("POST", `${sessionPath}/end`, { body: { status: "closed" } });
    await fake.script("GET", sessionPath, { status: 202, body: { status: "settling", retry_after_seconds: null } });
    assert.deepEqual((await harness.call("voice_session_end", { sessionId, reason: "user_stopped" })).ok, { status: "closed", reason: null });
    assert.deepEqual((await harness.call("voice_session_status", { sessionId })).ok, { status: "settling", reason: null });
    assert.equal((await voiceRequests(fake)).length, 2);
    assert.deepEqual((await harness.call("voice_disarm_microphone", { requestId: "r" })).ok, null);

    // Privacy mode refuses the opening first, and only the opening.
    assert.equal((await harness.call("set_privacy_mode_enabled", { enabled: true })).ok, null);
    const privacy = { code: "blocked", message: "Voice editing is unavailable in privacy mode." };
    assert.deepEqual((await harness.call("voice_session_start_preflight", offer)).err, privacy);
    assert.deepEqual((await harness.call("voice_session_start", offer)).err, privacy);
    assert.deepEqual((await harness.call("voice_session_heartbeat", { sessionId })).err, disabled);
  } finally {
    await harness.close();
    await fake.close();
  }
});
