import assert from "node:assert/strict";
import { readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { startFakeService } from "./fake_service.mjs";
import { read, sha256, syncFixture, until } from "./sync_devices.mjs";

const today = () => new Date().toISOString().slice(0, 10);
const conflictFiles = (folder) => readdirSync(folder).filter((name) => name.includes("(conflict from"));

test("both sides changed: every version survives on both devices, once", async () => {
  const fake = await startFakeService();
  const devices = syncFixture(fake);
  try {
    await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
    const a = await devices.startDevice("Desk A");
    const b = await devices.startDevice("Laptop B");
    writeFileSync(join(a.library, "Plans.mdann"), "agreed");
    await a.passed();
    await b.passed();
    assert.equal(read(join(b.library, "Plans.mdann")), "agreed");

    // Offline edits on both sides, then A, then B.
    writeFileSync(join(a.library, "Plans.mdann"), "A's plans");
    writeFileSync(join(b.library, "Plans.mdann"), "B's plans");
    writeFileSync(join(a.library, "New.mdann"), "new on A");
    writeFileSync(join(b.library, "New.mdann"), "new on B");
    await a.passed();
    await b.passed();
    const copy = `Plans (conflict from Laptop B ${today()}).mdann`;
    assert.equal(read(join(b.library, "Plans.mdann")), "A's plans");
    assert.equal(read(join(b.library, copy)), "B's plans");
    assert.equal((await b.status(join(b.library, "Plans.mdann"))).doc.state, "conflict");

    await a.passed();
    assert.equal(read(join(a.library, copy)), "B's plans");
    for (const device of [a, b]) {
      const texts = readdirSync(device.library)
        .filter((name) => name.endsWith(".mdann"))
        .map((name) => read(join(device.library, name)));
      assert.ok(texts.includes("new on A") && texts.includes("new on B"), device.name);
    }
    const settled = await devices.documents();
    await b.passed();
    await a.passed();
    assert.equal((await devices.documents()).length, settled.length);
    assert.deepEqual(conflictFiles(a.library).sort(), conflictFiles(b.library).sort());
    assert.equal(conflictFiles(b.library).length, 2);

    // A reload on B with a local change and a newer service version.
    writeFileSync(join(a.library, "Plans.mdann"), "A's second plans");
    await a.passed();
    writeFileSync(join(b.library, "Plans.mdann"), "B's second plans");
    assert.equal((await b.call("reload_synced_document", { path: join(b.library, "Plans.mdann") })).ok, null);
    assert.equal(read(join(b.library, "Plans.mdann")), "A's second plans");
    const kept = conflictFiles(b.library).find((name) => read(join(b.library, name)) === "B's second plans");
    assert.ok(kept, conflictFiles(b.library).join(", "));
    assert.ok(await devices.remoteAt(kept), "the copy is on the service");
    // With no local change the reload writes no copy and the document is synced.
    writeFileSync(join(a.library, "Plans.mdann"), "A's third plans");
    await a.passed();
    const copies = conflictFiles(b.library).length;
    assert.equal((await b.call("reload_synced_document", { path: join(b.library, "Plans.mdann") })).ok, null);
    assert.equal(read(join(b.library, "Plans.mdann")), "A's third plans");
    assert.equal(conflictFiles(b.library).length, copies);
    assert.equal((await b.status(join(b.library, "Plans.mdann"))).doc.state, "synced");
  } finally {
    await devices.closeAll();
    await fake.close();
  }
});

test("a device killed in the middle of a pass loses nothing and copies nothing on restart", async () => {
  const fake = await startFakeService();
  const devices = syncFixture(fake);
  try {
    await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
    const a = await devices.startDevice("Desk A");
    const names = Array.from({ length: 20 }, (_, i) => `Doc ${String(i + 1).padStart(2, "0")}.mdann`);
    for (const name of names) writeFileSync(join(a.library, name), `body of ${name}`);
    await a.passed();
    const stored = await devices.documents();
    assert.equal(stored.length, 20);

    // B's first download stalls on the 11th document; B is killed there.
    const eleventh = [...stored].sort((x, y) => x.seq - y.seq)[10];
    await fake.documents({ fault: { method: "GET", target: `/v1/documents/${eleventh.id}/content`, stallMs: 60000 } });
    let b = await devices.startDevice("Laptop B");
    await until("the stalled download", async () =>
      (await fake.log()).some((r) => r.method === "GET" && r.target === `/v1/documents/${eleventh.id}/content`),
    );
    await b.harness.kill();
    // Files were written, the pass's one index write was not.
    const written = names.filter((name) => read(join(b.library, name)) !== null);
    assert.ok(written.length >= 10 && written.length < 20, written.join(", "));
    assert.deepEqual(b.index().docs, {});
    b = await devices.startDevice("Laptop B", b.home);
    await until("all 20 on B", () => names.every((name) => read(join(b.library, name)) === `body of ${name}`));
    await b.passed();
    assert.deepEqual(conflictFiles(b.library), []);
    assert.equal((await devices.documents()).length, 20);
    for (const name of names) assert.equal(read(join(b.library, name)), `body of ${name}`);

    // A is killed while the service holds back the reply to an upload it stored.
    const held = stored.find((doc) => doc.rel_path === "Doc 01.mdann");
    writeFileSync(join(a.library, "Doc 01.mdann"), "edited before the crash");
    await fake.documents({ fault: { method: "POST", target: `/v1/documents/${held.id}/content`, delayMs: 60000 } });
    await a.syncNow();
    await until("the stored upload", async () => (await devices.remoteAt("Doc 01.mdann"))?.revision === 2);
    await a.harness.kill();
    assert.equal(a.index().docs[held.id].revision, 1);
    const restarted = await devices.startDevice("Desk A", a.home);
    await until("A's index to agree", () => restarted.index().docs[held.id]?.revision === 2);
    assert.deepEqual(conflictFiles(restarted.library), []);
    assert.equal(restarted.index().docs[held.id].plain_hash, sha256("edited before the crash"));
    await b.passed();
    assert.equal(read(join(b.library, "Doc 01.mdann")), "edited before the crash");
    assert.deepEqual(conflictFiles(b.library), []);
  } finally {
    await devices.closeAll();
    await fake.close();
  }
});
