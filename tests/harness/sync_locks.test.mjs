import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { startFakeService } from "./fake_service.mjs";
import { tempHome } from "./harness.mjs";
import { read, syncFixture, until } from "./sync_devices.mjs";

test("one editor at a time across two devices, and the Library commands reach the other device", async () => {
  const fake = await startFakeService();
  const devices = syncFixture(fake);
  try {
    await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
    await fake.documents({ config: { lockTtlMs: 60000 } });
    // A's open dialog answers a file from outside the Library.
    const homeA = tempHome();
    const outside = join(homeA.HOME, "Outside");
    mkdirSync(outside);
    writeFileSync(join(homeA.HOME, "dialogs.json"), JSON.stringify([{ path: join(outside, "Imported.mdann") }]));
    const a = await devices.startDevice("Desk A", homeA, ["--dialogs", join(homeA.HOME, "dialogs.json")]);
    const b = await devices.startDevice("Laptop B");
    writeFileSync(join(a.library, "Plans.mdann"), "first");
    await a.passed();
    await b.passed();
    const id = (await devices.remoteAt("Plans.mdann")).id;
    const pathOn = (device) => join(device.library, "Plans.mdann");
    const save = async (device, contents) => {
      const grant = (await device.harness.call("grant_library_path", { path: pathOn(device) })).ok;
      return device.harness.call("write_granted", { grantId: grant.id, contents, binary: false, expected: grant.fingerprint });
    };
    const lockRequests = async () => (await fake.log()).filter((r) => r.method === "POST" && r.target.startsWith(`/v1/documents/${id}/lock`));

    // A opens and saves; B gets the bytes.
    assert.deepEqual((await a.call("acquire_document_lock", { path: pathOn(a) })).ok, {
      editable: true,
      state: "synced",
      lock: null,
      revision: 1,
      disk_changed: false,
    });
    assert.ok((await save(a, "saved on A")).ok);
    assert.equal((await a.harness.call("notify_document_saved", { path: pathOn(a) })).ok, null);
    await until("A's upload", async () => (await devices.remoteAt("Plans.mdann"))?.revision === 2);
    await b.passed();
    assert.equal(read(pathOn(b)), "saved on A");

    // B opens it read-only.
    const refused = (await b.call("acquire_document_lock", { path: pathOn(b) })).ok;
    assert.equal(refused.editable, false);
    assert.equal(refused.state, "lockedElsewhere");
    assert.equal(refused.lock.device_name, "Desk A");
    assert.equal((await b.status(pathOn(b))).doc.read_only, true);
    assert.deepEqual((await save(b, "saved on B")).err, { code: "locked", message: "Another device holds the editing lock. Save a copy." });

    // B takes over; A learns of it from its next pass.
    assert.equal((await b.call("takeover_document_lock", { path: pathOn(b) })).ok.editable, true);
    assert.equal(JSON.parse((await lockRequests()).at(-1).body).force, true);
    await a.passed();
    assert.equal((await a.status(pathOn(a))).doc.state, "lockLost");
    assert.equal((await save(a, "late on A")).err.code, "locked");

    // Destroying B's window gives its lock back at once; A may then edit.
    const before = (await lockRequests()).length;
    b.harness.send({ destroy_window: true });
    await until("B's release", async () => (await lockRequests()).slice(before).some((r) => r.target.endsWith("/lock/release")));
    assert.equal((await a.call("acquire_document_lock", { path: pathOn(a) })).ok.editable, true);

    // Rename, delete and copy-in on A, seen by a fresh B on the same Library.
    await b.harness.close();
    const b2 = await devices.startDevice("Laptop B", b.home);
    mkdirSync(join(a.library, "Work"));
    assert.equal((await a.call("rename_library_document", { docId: id, relPath: "Work/Plans.mdann" })).ok, join(a.library, "Work", "Plans.mdann"));
    writeFileSync(join(a.library, "Old.mdann"), "old");
    await a.passed();
    await b2.passed();
    assert.equal(read(join(b2.library, "Old.mdann")), "old");
    const old = (await devices.remoteAt("Old.mdann")).id;
    assert.equal((await a.call("delete_library_document", { docId: old })).ok, false);
    writeFileSync(join(outside, "Imported.mdann"), "from outside");
    const grant = (await a.harness.call("pick_document", { kind: "open", defaultName: null })).ok;
    assert.equal((await a.call("move_current_into_library", { grantId: grant.id })).ok, join(a.library, "Imported.mdann"));
    await a.passed();
    await b2.passed();
    assert.equal(read(join(b2.library, "Work", "Plans.mdann")), "saved on A");
    assert.equal(b2.index().docs[id].rel_path, "Work/Plans.mdann");
    assert.ok(!existsSync(join(b2.library, "Old.mdann")));
    assert.ok(readdirSync(join(b2.library, ".trash")).some((name) => name.endsWith("-Old.mdann")));
    assert.equal(read(join(b2.library, "Imported.mdann")), "from outside");
    assert.equal(read(join(outside, "Imported.mdann")), "from outside");

    // Sign-out gives A's lock back and asks to sign in again.
    const held = (await lockRequests()).length;
    assert.equal((await a.harness.call("auth_sign_out")).ok, null);
    assert.ok((await lockRequests()).slice(held).some((r) => r.target.endsWith("/lock/release")));
    const out = await a.status();
    assert.equal(out.state, "disabled");
    assert.equal(out.message, "Sign in to sync your Library.");
  } finally {
    await devices.closeAll();
    await fake.close();
  }
});
