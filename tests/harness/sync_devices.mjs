// Devices of one account for the two-instance sync tests: each a harness with
// its own home, device name and Library folder against one fake service.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deploymentFile } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";

export const session = (user) => ({
  access_token: `tok-${user}`,
  refresh_token: `ref-${user}`,
  expires_in: 3600,
  user: { id: user, email: `${user}@example.com` },
});

export const read = (path) => (existsSync(path) ? readFileSync(path, "utf8") : null);
export const sha256 = (text) => createHash("sha256").update(text).digest("hex");

/** Conditions, not delays: waits until `check` answers something truthy. */
export async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

export function syncFixture(fake) {
  const running = [];
  const documents = async () => (await fake.documents({ state: true })).state.accounts.u1?.documents ?? [];
  const remoteAt = async (path) => (await documents()).find((doc) => doc.rel_path === path && !doc.deleted);

  /** Starts (or, given its home, restarts) a signed-in device with sync on. */
  async function startDevice(name, home = tempHome(), extraArgs = []) {
    const switches = join(home.HOME, "switches.json");
    writeFileSync(switches, JSON.stringify({ cloud_sync_enabled: true, voice_editing_enabled: false }));
    const harness = startHarness({
      args: ["--deployment", deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }), "--switches", switches, "--secrets", "memory", ...extraArgs],
      env: { ...home, KORVEL_DEVICE_NAME: name },
    });
    running.push(harness);
    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u1") });
    assert.equal((await harness.call("auth_sign_in", { email: "u1@example.com", password: "pw" })).ok.authenticated, true);
    const library = join(home.HOME, "Library");
    const generation = async () => (await harness.call("get_sync_status", { path: null })).ok.access_generation;
    if (!existsSync(library)) {
      mkdirSync(library);
      const on = (await harness.call("set_sync_enabled", { enabled: true, folder: library, expectedGeneration: await generation() })).ok;
      assert.equal(on.enabled, true);
    }
    const call = async (cmd, args = {}) => harness.call(cmd, { ...args, expectedGeneration: await generation() });
    const syncNow = async () => assert.equal((await call("sync_now")).ok, null);
    const status = async (path = null) => (await harness.call("get_sync_status", { path })).ok;
    const index = () => JSON.parse(read(join(library, ".korvel-sync.json")) ?? '{"docs":{}}');
    // A pass that began after this call has ended.
    const passed = async () => {
      const before = (await status()).last_synced_ms ?? 0;
      await syncNow();
      await until(`a pass on ${name}`, async () => {
        const now = await status();
        return now.state !== "syncing" && (now.last_synced_ms ?? 0) > before && now;
      });
    };
    return { name, home, harness, library, call, syncNow, status, index, passed };
  }

  return {
    startDevice,
    documents,
    remoteAt,
    /** Ends every device's input; answers their exit codes (null for a killed one). */
    async closeAll() {
      const codes = [];
      for (const harness of running) codes.push(await harness.close());
      return codes;
    },
  };
}
