import { afterEach, describe, expect, it } from "vitest";
import { setHostForTesting } from "./bridge";
import { FakeHost } from "./fakeHost";
import { Channel, holdEvents, invoke, invokeBytes, listen } from "./invoke";
import { pageSwitches, setSwitchesForTesting, type PageSwitches } from "./switches";

afterEach(() => setHostForTesting(undefined));

describe("invoke", () => {
  it("sends the arguments as JSON and decodes the result", async () => {
    const host = new FakeHost().on("get_custom_words", () => ["alpha"]);
    setHostForTesting(host);
    await expect(invoke("get_custom_words")).resolves.toEqual(["alpha"]);
    expect(host.calls).toEqual([{ name: "get_custom_words", args: {} }]);
  });

  it("passes the host's rejection through unchanged", async () => {
    const failure = { code: "io", message: "disk full" };
    setHostForTesting(new FakeHost().on("add_custom_word", () => { throw failure; }));
    await expect(invoke("add_custom_word", { word: "x" })).rejects.toBe(failure);
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("answers Library commands itself when Cloud Sync is not in the build", async () => {
    const host = new FakeHost();
    setHostForTesting(host);
    await expect(invoke("sync_now", { expectedGeneration: "1:1" })).rejects.toEqual({
      code: "syncDisabled", message: "Cloud Sync is not available in this version of Korvel.",
    });
    expect(host.calls).toEqual([]);
  });

  it("delivers channel messages and events", async () => {
    const host = new FakeHost().on("privacy_model_download", (args) => {
      host.send((args.onProgress as { __korvelChannel: number }).__korvelChannel, { received: 5, total: 10 });
      return null;
    });
    setHostForTesting(host);
    const progress: unknown[] = [];
    const channel = new Channel((m) => progress.push(m));
    await invoke("privacy_model_download", { onProgress: channel });
    expect(progress).toEqual([{ received: 5, total: 10 }]);

    const payloads: unknown[] = [];
    const stop = listen("korvel:document-menu", (p) => payloads.push(p));
    host.emit("korvel:document-menu", "document-save");
    stop();
    host.emit("korvel:document-menu", "document-open");
    expect(payloads).toEqual(["document-save"]);
  });
});

describe("holdEvents", () => {
  it("keeps what arrives before anyone listens and hands it, in order, to the listeners of the release", () => {
    const host = new FakeHost();
    setHostForTesting(host);
    const release = holdEvents("korvel:document-menu");
    host.emit("korvel:document-menu", "document-new");
    host.emit("korvel:document-menu", "app-settings");
    const first: unknown[] = [];
    const second: unknown[] = [];
    const gone: unknown[] = [];
    listen("korvel:document-menu", (p) => first.push(p));
    listen("korvel:document-menu", (p) => second.push(p));
    listen("korvel:document-menu", (p) => gone.push(p))();
    // Behind what waits, never twice.
    host.emit("korvel:document-menu", "document-open");
    release();
    release();
    host.emit("korvel:document-menu", "document-save");
    expect(first).toEqual(["document-new", "app-settings", "document-open", "document-save"]);
    expect(second).toEqual(first);
    expect(gone).toEqual([]);
  });
});

describe("invokeBytes", () => {
  it("answers the bytes and refuses an answer whose length is not the announced one", async () => {
    const piece = new Uint8Array([0, 255, 7]);
    const host = new FakeHost()
      .on("privacy_model_read", (args) => (args.file === "model" ? piece : { bytes: piece, length: 4 }));
    setHostForTesting(host);
    await expect(invokeBytes("privacy_model_read", { file: "model", offset: 0, length: 3 })).resolves.toEqual(piece);
    await expect(invokeBytes("privacy_model_read", { file: "tokenizer", offset: 0, length: 4 })).rejects.toEqual({
      code: "io", message: "The host's binary answer arrived incomplete.",
    });
    expect(host.calls[0]).toEqual({ name: "privacy_model_read", args: { file: "model", offset: 0, length: 3 } });
  });

  it("passes the host's rejection through unchanged", async () => {
    const failure = { code: "blocked", message: "A privacy model read must ask for between 1 and 8388608 bytes" };
    setHostForTesting(new FakeHost().on("privacy_model_read", () => { throw failure; }));
    await expect(invokeBytes("privacy_model_read", { file: "model", offset: 0, length: 0 })).rejects.toBe(failure);
  });
});

describe("the Cloud Sync switch the shell hands over", () => {
  afterEach(() => setSwitchesForTesting(undefined));

  it("sends Library commands only when the switch is on, and reads a missing or odd switch as off", async () => {
    const host = new FakeHost().on("sync_now", () => null);
    setHostForTesting(host);
    const cases: [PageSwitches | undefined, unknown, boolean][] = [
      [undefined, undefined, false],
      [undefined, { cloudSync: "true", voiceEditing: true }, false],
      [undefined, { cloudSync: true, voiceEditing: false }, true],
      [{ cloudSync: false, voiceEditing: true }, { cloudSync: true, voiceEditing: true }, false],
    ];
    for (const [override, given, reaches] of cases) {
      setSwitchesForTesting(override);
      Object.defineProperty(window, "korvelSwitches", { value: given, configurable: true, writable: true });
      host.calls.length = 0;
      const answer = invoke("sync_now", { expectedGeneration: "1:1" });
      if (reaches) await expect(answer).resolves.toBeNull();
      else await expect(answer).rejects.toMatchObject({ code: "syncDisabled" });
      expect(host.calls.length, JSON.stringify(given)).toBe(reaches ? 1 : 0);
      expect(pageSwitches().voiceEditing).toBe((override ?? (given as PageSwitches | undefined))?.voiceEditing === true);
    }
    Object.defineProperty(window, "korvelSwitches", { value: undefined, configurable: true, writable: true });
  });
});
