import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { startHarness, tempHome } from "./harness.mjs";

const SYNC_OFF = { code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel." };

test("names match exactly and unknown ones get the framework text", async () => {
  const harness = startHarness();
  for (const name of ["Sync_now", "sync_now ", "sync_no", "sync_nowx", ""]) {
    assert.deepEqual((await harness.call(name, { expectedGeneration: "1:1" })).err, `Command ${name} not found`);
  }
  assert.deepEqual((await harness.call("sync_now", { expectedGeneration: "1:1" })).err, SYNC_OFF);
  assert.equal(await harness.close(), 0);
});

test("argument refusals are plain texts and bytes payloads are named", async () => {
  const harness = startHarness();
  assert.equal(
    (await harness.call("rename_library_document", { docId: "d", relPath: 3, expectedGeneration: 7 })).err,
    "invalid args `relPath` for command `rename_library_document`: invalid type: integer, expected a string",
  );
  harness.send({ cmd: "sync_now", args: "raw bytes", id: 99 });
  const bytes = await harness.waitFor((line) => line.id === 99);
  assert.equal(
    bytes.err,
    "invalid args `expectedGeneration` for command `sync_now`: command sync_now expected a value for key expectedGeneration but the IPC call used a bytes payload",
  );
  await harness.close();
});

test("malformed and deeply nested lines are answered and the harness goes on", async () => {
  const harness = startHarness();
  const deep = (levels) => "[".repeat(levels) + "]".repeat(levels);
  harness.sendLine('{"cmd":42,"id":7}');
  assert.deepEqual(await harness.waitFor((line) => line.id === 7), { id: 7, err: "the request's cmd is missing or not a string" });
  harness.sendLine('{"menu":5,"id":"m"}');
  assert.deepEqual(await harness.waitFor((line) => line.id === "m"), { id: "m", err: "the request's menu is not a string" });
  harness.sendLine('{"cmd":42}');
  harness.sendLine(`{"cmd":"get_settings","args":${deep(48000)},"id":8}`);
  harness.sendLine(`{"cmd":"get_settings","args":{"a":${deep(100000)}},"id":9}`);
  const refused = await harness.waitFor((line) => !("id" in line) && line.err?.startsWith("the request line is not JSON"));
  assert.match(refused.err, /^the request line is not JSON: recursion limit exceeded at line 1 column \d+$/);
  // Nesting within the budget still reaches the command's own decoding.
  assert.equal(
    (await harness.call("remove_recent", { id: JSON.parse(deep(200)) })).err,
    "invalid args `id` for command `remove_recent`: invalid type: sequence, expected a string",
  );
  assert.equal((await harness.call("get_custom_words")).ok.length, 0);
  assert.equal(await harness.close(), 0);
  assert.equal(harness.lines.filter((line) => line.err === "the request's cmd is missing or not a string").length, 2);
  assert.equal(harness.lines.filter((line) => line.err?.startsWith("the request line is not JSON")).length, 2);
});

test("the shipped switches keep Cloud Sync and voice off; a switches file can turn them on", async () => {
  const shipped = startHarness();
  assert.equal((await shipped.call("refresh_sync_access")).ok, null);
  assert.deepEqual((await shipped.call("voice_arm_microphone", { requestId: "r" })).err, {
    code: "voiceDisabled",
    message: "Voice editing is not available in this version of Korvel.",
  });
  await shipped.close();

  const dir = tempHome().HOME;
  const switches = join(dir, "switches.json");
  writeFileSync(switches, JSON.stringify({ cloud_sync_enabled: true, voice_editing_enabled: true }));
  const on = startHarness({ args: ["--switches", switches] });
  // With the switch on the command reaches the engine, which checks the generation first.
  assert.deepEqual((await on.call("sync_now", { expectedGeneration: "1:1" })).err, {
    code: "cancelled",
    message: "Cloud Sync access or configuration changed",
  });
  await on.close();
});

test("menu items: document items become the page event, Exit with no window ends with 0", async () => {
  const harness = startHarness();
  harness.send({ menu: "document-open" });
  assert.deepEqual(await harness.waitFor((line) => "event" in line), {
    event: "korvel:document-menu",
    payload: "document-open",
  });
  harness.send({ menu: "korvel:help-feedback-board" });
  const opened = await harness.waitFor((line) => "open_url" in line);
  assert.match(opened.open_url, /^https:\/\/.+\/board\/features$/);
  harness.send({ menu: "korvel:quit" });
  assert.equal(await harness.exited, 0);
});

test("a deployment file that names a non-loopback plain http address is refused at start", async () => {
  const dir = tempHome().HOME;
  const file = join(dir, "deployment.json");
  writeFileSync(
    file,
    JSON.stringify({
      product_service_url: "http://example.com",
      auth_service_url: "http://127.0.0.1:9",
      auth_publishable_key: "k",
      telemetry_app_id: "t",
      account_portal_url: "https://korvel.app/account",
    }),
  );
  const harness = startHarness({ args: ["--deployment", file] });
  assert.equal(await harness.exited, 2);
  assert.match(harness.stderr, /product_service_url is not an allowed address/);
});
