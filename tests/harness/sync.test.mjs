import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";
import { read, session, sha256, syncFixture, until } from "./sync_devices.mjs";

const SYNC_OFF = { code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel." };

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
    // Switching on wakes the loop, whose pass may already be running.
    assert.ok(["idle", "syncing"].includes(on.state), on.state);
    assert.equal(on.folder, library);
    assert.equal(configPart(on.access_generation), configPart(before) + 1);
    assert.deepEqual((await harness.call("set_sync_enabled", { enabled: false, folder: null, expectedGeneration: before })).err, {
      code: "cancelled",
      message: "Cloud Sync access or configuration changed",
    });
    // The switch is a usage signal; the refused call records none.
    const queue = JSON.parse(readFileSync(join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "telemetry-queue.json"), "utf8"));
    assert.deepEqual(
      queue.filter((signal) => signal.type === "Sync.enabled").map((signal) => [signal.payload.enabled, signal.floatValue]),
      [["true", undefined]],
    );
    // Binding an empty folder stores nothing on the document service (the pass it wakes may read it).
    assert.deepEqual((await fake.documents({ state: true })).state.accounts.u1?.documents ?? [], []);
    const settings = JSON.parse(readFileSync(join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "settings.json"), "utf8"));
    assert.equal(settings.sync_enabled, true);
    assert.equal(settings.sync_user_id, "u1");
    assert.equal(settings.sync_folder, library);

    // The first pass over the empty folder ends before the folder is filled.
    for (let status; !(status = (await harness.call("get_sync_status", { path: null })).ok).last_synced_ms; ) {
      assert.equal(status.message, null);
      await new Promise((done) => setTimeout(done, 25));
    }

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

test("two devices keep a Library folder in step through the commands", async () => {
  const fake = await startFakeService();
  const devices = syncFixture(fake);
  try {
    await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
    const { startDevice, documents, remoteAt } = devices;
    const a = await startDevice("Desk A");
    const b = await startDevice("Laptop B");

    writeFileSync(join(a.library, "a.mdann"), "written on A");
    await a.syncNow();
    const created = await until("the upload", async () => (await remoteAt("a.mdann"))?.revision === 1 && remoteAt("a.mdann"));
    await b.syncNow();
    await until("the download", () => read(join(b.library, "a.mdann")) === "written on A");
    const index = await until("B's index", () => {
      const text = read(join(b.library, ".korvel-sync.json"));
      const parsed = text && JSON.parse(text);
      return parsed?.docs?.[created.id] && parsed;
    });
    assert.equal(index.version, 1);
    assert.equal(index.owner_user_id, "u1");
    assert.equal(index.docs[created.id].revision, 1);
    assert.equal(index.docs[created.id].plain_hash, sha256("written on A"));

    const before = (await fake.log()).length;
    writeFileSync(join(b.library, "a.mdann"), "edited on B");
    await b.syncNow();
    await until("the edit's upload", async () => (await remoteAt("a.mdann"))?.revision === 2);
    // The release follows the upload's reply: wait for it rather than race it.
    const posts = async () =>
      (await fake.log())
        .slice(before)
        .filter((r) => r.method === "POST" && r.target.startsWith(`/v1/documents/${created.id}/`))
        .map((r) => r.target.slice(`/v1/documents/${created.id}`.length) + (r.headers["x-korvel-base-revision"] ?? ""));
    const steps = await until("the lock's release", async () => {
      const seen = await posts();
      return seen.includes("/lock/release") && seen;
    });
    assert.deepEqual(steps, ["/lock", "/content1", "/lock/release"]);
    await a.syncNow();
    await until("the edit on A", () => read(join(a.library, "a.mdann")) === "edited on B");

    mkdirSync(join(a.library, "Work"));
    renameSync(join(a.library, "a.mdann"), join(a.library, "Work", "b.mdann"));
    await a.syncNow();
    await until("the rename", async () => (await remoteAt("Work/b.mdann"))?.id === created.id);
    await b.syncNow();
    await until("the move on B", () => read(join(b.library, "Work", "b.mdann")) === "edited on B" && !existsSync(join(b.library, "a.mdann")));

    rmSync(join(a.library, "Work", "b.mdann"));
    await a.syncNow();
    await until("the deletion", async () => (await documents()).find((doc) => doc.id === created.id)?.deleted);
    await b.syncNow();
    const trashed = await until("the trash on B", () => {
      const trash = join(b.library, ".trash");
      return !existsSync(join(b.library, "Work", "b.mdann")) && existsSync(trash) && readdirSync(trash);
    });
    assert.equal(trashed.length, 1);
    assert.match(trashed[0], /^\d{8}T\d{6}Z-b\.mdann$/);
    assert.equal(read(join(b.library, ".trash", trashed[0])), "edited on B");
    const status = await until("B's pass to end", async () => {
      const now = (await b.harness.call("get_sync_status", { path: null })).ok;
      return now.state !== "syncing" && now;
    });
    assert.equal(status.state, "idle");
    assert.equal(status.pending, 0);
  } finally {
    // The end of input stops each device's loop: both exit.
    assert.deepEqual(await devices.closeAll(), [0, 0]);
    await fake.close();
  }
});
