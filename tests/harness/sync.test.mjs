import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";

const SYNC_OFF = { code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel." };
const session = (user) => ({
  access_token: `tok-${user}`,
  refresh_token: `ref-${user}`,
  expires_in: 3600,
  user: { id: user, email: `${user}@example.com` },
});

test("the shipped build answers the switch-off replies", async () => {
  const harness = startHarness();
  const gated = [
    ["set_sync_enabled", { enabled: true, folder: null, expectedGeneration: "0:0" }],
    ["sync_now", { expectedGeneration: "0:0" }],
    ["sync_refresh", { expectedGeneration: "0:0" }],
    ["list_library", { expectedGeneration: "0:0" }],
    ["takeover_document_lock", { path: "/x.mdann", expectedGeneration: "0:0" }],
    ["rename_library_document", { docId: "d", relPath: "a.mdann", expectedGeneration: "0:0" }],
    ["delete_library_document", { docId: "d", expectedGeneration: "0:0" }],
    ["move_current_into_library", { grantId: "g", expectedGeneration: "0:0" }],
    ["reload_synced_document", { path: "/x.mdann", expectedGeneration: "0:0" }],
  ];
  for (const [name, args] of gated) assert.deepEqual((await harness.call(name, args)).err, SYNC_OFF, name);
  assert.equal((await harness.call("refresh_sync_access")).ok, null);
  const status = (await harness.call("get_sync_status", { path: null })).ok;
  assert.match(status.access_generation, /^\d+:\d+$/);
  assert.deepEqual(status, {
    feature_available: false,
    enabled: false,
    access_generation: status.access_generation,
    state: "disabled",
    message: null,
    folder: null,
    usage: null,
    pending: 0,
    doc: null,
    last_synced_ms: null,
  });
  await harness.close();
});

test("switched on: a signed-in user binds a Library folder, another account does not see it", async () => {
  const fake = await startFakeService();
  try {
    const home = tempHome();
    const switches = join(home.HOME, "switches.json");
    writeFileSync(switches, JSON.stringify({ cloud_sync_enabled: true, voice_editing_enabled: false }));
    const deployment = deploymentFile({ product: fake.url, auth: `${fake.url}/auth` });
    const harness = startHarness({
      args: ["--deployment", deployment, "--switches", switches, "--secrets", "memory"],
      env: { ...home, KORVEL_DEVICE_NAME: "Harness Desk" },
    });
    const library = join(home.HOME, "Library");
    mkdirSync(library);
    const generation = async () => (await harness.call("get_sync_status", { path: null })).ok.access_generation;
    const configPart = (text) => Number(text.split(":")[1]);

    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u1") });
    assert.equal((await harness.call("auth_sign_in", { email: "u1@example.com", password: "pw" })).ok.authenticated, true);
    const before = await generation();
    const on = (await harness.call("set_sync_enabled", { enabled: true, folder: library, expectedGeneration: before })).ok;
    assert.equal(on.enabled, true);
    assert.equal(on.state, "idle");
    assert.equal(on.folder, library);
    assert.equal(configPart(on.access_generation), configPart(before) + 1);
    assert.deepEqual((await harness.call("set_sync_enabled", { enabled: false, folder: null, expectedGeneration: before })).err, {
      code: "cancelled",
      message: "Cloud Sync access or configuration changed",
    });
    // Binding a folder asks nothing of the document service.
    assert.deepEqual((await fake.documents({ state: true })).state, { accounts: {} });
    const settings = JSON.parse(readFileSync(join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "settings.json"), "utf8"));
    assert.equal(settings.sync_enabled, true);
    assert.equal(settings.sync_user_id, "u1");
    assert.equal(settings.sync_folder, library);

    // A document the index lists can be granted and written through the Library.
    writeFileSync(
      join(library, ".korvel-sync.json"),
      JSON.stringify({ version: 1, owner_user_id: "u1", last_seen_seq: 0, docs: { d1: { rel_path: "a.mdann", revision: 1, size: 2 } } }),
    );
    writeFileSync(join(library, "a.mdann"), "{}");
    assert.deepEqual((await harness.call("list_library", { expectedGeneration: on.access_generation })).ok, [
      { doc_id: "d1", rel_path: "a.mdann", revision: 1, size: 2, state: "synced", lock: null },
    ]);
    const grant = (await harness.call("grant_library_path", { path: join(library, "a.mdann") })).ok;
    assert.equal(grant.path, join(library, "a.mdann"));
    assert.deepEqual((await harness.call("grant_library_path", { path: join(library, "b.mdann") })).err, {
      code: "blocked",
      message: "This file is not a Library document",
    });

    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u2") });
    await harness.call("auth_sign_in", { email: "u2@example.com", password: "pw" });
    const other = (await harness.call("get_sync_status", { path: null })).ok;
    assert.equal(other.enabled, false);
    assert.equal(other.folder, null);
    assert.equal(other.state, "disabled");
    assert.deepEqual((await harness.call("list_library", { expectedGeneration: other.access_generation })).err, {
      code: "syncDisabled",
      message: "Cloud Sync is unavailable for this account",
    });
    await harness.close();
  } finally {
    await fake.close();
  }
});
