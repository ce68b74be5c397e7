import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { intraTurnOptions } from "../agent/turnChoices";
import { THEME_KEY } from "../ui/theme";
import { LINE_NUMBERS_KEY } from "../editor/blockNumberPreference";
import { lineNumbersVisible } from "../review/blockNumbers";
import { createReviewController } from "../review/reviewController";
import type { SettingsView } from "./commands";
import { filterNotices, readNotices } from "./notices";
import {
  ADDRESS_MALFORMED, ADDRESS_MISSING, ADDRESS_USER_INFO, ADDRESS_NOT_WEB, ADDRESS_PLAIN_HTTP, MODEL_CONTROL, MODEL_MISSING, baseAddressProblem, isLocalHttpAddress, modelNameProblem,
} from "./providerChecks";
import { NOT_REMEMBERED, SAVED_NOTICE, SettingsForm } from "./settingsForm";
import { SettingsSurfaces } from "./surfaces";

const stored = (change: Partial<SettingsView> = {}): SettingsView => ({
  base_url: "",
  model: "",
  provider_mode: "managed",
  has_api_key: false,
  search_enabled: false,
  has_search_key: false,
  telemetry_enabled: true,
  sync_enabled: false,
  sync_folder: null,
  privacy_mode_enabled: false,
  ...change,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

const signInToUseAi = { code: "unauthorized", message: "Sign in to use AI" };

let host: FakeHost;
let view: SettingsView;
let signedIn: boolean;
let words: string[];
const sets = () => host.calls.filter((call) => call.name === "set_settings").map((call) => call.args);

beforeEach(() => {
  view = stored();
  signedIn = true;
  words = ["Zorblat", "naïve"];
  localStorage.clear();
  host = new FakeHost()
    .on("get_settings", () => view)
    .on("auth_status", () => ({ authenticated: signedIn, email: signedIn ? "ada@example.com" : null, verification_required: false }))
    .on("get_custom_words", () => words)
    .on("remove_custom_word", ({ word }) => void (words = words.filter((entry) => entry !== word)))
    .on("set_settings", (args) => {
      // The host's own rules: the custom mode or a key needs the account; keys come back only as flags.
      if (!signedIn && (args.providerMode === "custom" || args.apiKey || args.searchApiKey)) throw signInToUseAi;
      view = {
        ...view,
        base_url: args.baseUrl as string,
        model: args.model as string,
        provider_mode: (args.providerMode as SettingsView["provider_mode"] | null) ?? view.provider_mode,
        search_enabled: args.searchEnabled as boolean,
        has_api_key: view.has_api_key || Boolean(args.apiKey),
        has_search_key: view.has_search_key || Boolean(args.searchApiKey),
      };
      return null;
    });
  setHostForTesting(host);
});

afterEach(() => setHostForTesting(undefined));

async function opened(): Promise<SettingsForm> {
  const form = new SettingsForm();
  await form.load();
  return form;
}

describe("the own endpoint's checks", () => {
  it.each([
    ["https://api.example.com/v1", null],
    ["HTTPS://api.example.com", null],
    ["http://localhost:11434/v1", null],
    ["http://127.0.0.1:8080", null],
    ["http://127.1.2.3/v1", null],
    ["http://[::1]:9000", null],
    ["", ADDRESS_MISSING],
    ["api.example.com/v1", ADDRESS_NOT_WEB],
    ["ftp://example.com", ADDRESS_NOT_WEB],
    ["file:///etc/passwd", ADDRESS_NOT_WEB],
    ["javascript:alert(1)", ADDRESS_NOT_WEB],
    ["http://api.example.com/v1", ADDRESS_PLAIN_HTTP],
    ["http://127.1/v1", ADDRESS_PLAIN_HTTP],
    ["http://localhost.example.com", ADDRESS_PLAIN_HTTP],
    ["http://127.0.0.1.example.com", ADDRESS_PLAIN_HTTP],
    ["http://localhost@evil.example", ADDRESS_USER_INFO],
    ["https://user:pw@llm.example.com/v1", ADDRESS_USER_INFO],
    ["https://", ADDRESS_MALFORMED],
    ["https:api.example.com", ADDRESS_MALFORMED],
    ["https://exa mple.com", ADDRESS_MALFORMED],
  ])("%j", (address, problem) => {
    expect(baseAddressProblem(address)).toBe(problem);
  });

  it("treats the address as the host's client does", () => {
    expect(isLocalHttpAddress("http://user:pw@127.0.0.1:1/x")).toBe(true);
    expect(isLocalHttpAddress("http://127.0.0.256")).toBe(false);
    expect(isLocalHttpAddress("https://localhost")).toBe(false);
  });

  it.each([
    ["gpt-4o-mini", null],
    ["", MODEL_MISSING],
    ["gpt\n4", MODEL_CONTROL],
    ["a\u0000b", MODEL_CONTROL],
    ["tab\there", MODEL_CONTROL],
  ])("model %j", (model, problem) => {
    expect(modelNameProblem(model)).toBe(problem);
  });
});

describe("the provider and search form", () => {
  it("saves the own endpoint trimmed, clears the typed key and shows it only as stored", async () => {
    const form = await opened();
    form.edit({ providerMode: "custom", baseUrl: "  https://llm.example.com/v1 ", model: " m-1 ", apiKey: "sk-secret" });
    expect(await form.save()).toBe(true);
    expect(sets()).toEqual([{ baseUrl: "https://llm.example.com/v1", model: "m-1", providerMode: "custom", apiKey: "sk-secret", searchEnabled: false, searchApiKey: null }]);
    const state = form.snapshot();
    expect(state.form.apiKey).toBe("");
    expect(state.saved?.has_api_key).toBe(true);
    expect(state.notice).toBe(SAVED_NOTICE);
    expect(JSON.stringify(state)).not.toContain("sk-secret");
  });

  it("refuses bad own-endpoint fields before anything is sent, each next to its field", async () => {
    const form = await opened();
    form.edit({ providerMode: "custom", baseUrl: "http://llm.example.com", model: "bad\u0007name" });
    expect(await form.save()).toBe(false);
    expect(form.snapshot().errors).toEqual({ baseUrl: ADDRESS_PLAIN_HTTP, model: MODEL_CONTROL });
    expect(sets()).toEqual([]);
    form.edit({ baseUrl: "https://llm.example.com" });
    expect(form.snapshot().errors).toEqual({ model: MODEL_CONTROL });
    // The managed mode does not use those fields, so it does not check them.
    form.edit({ providerMode: "managed" });
    expect(await form.save()).toBe(true);
  });

  it("keeps a stored key when the field is left empty", async () => {
    view = stored({ provider_mode: "custom", base_url: "https://llm.example.com", model: "m", has_api_key: true, has_search_key: true });
    const form = await opened();
    form.edit({ searchEnabled: true });
    expect(await form.save()).toBe(true);
    expect(sets()[0]).toMatchObject({ apiKey: null, searchApiKey: null, providerMode: "custom", searchEnabled: true });
    expect(form.snapshot().saved).toMatchObject({ has_api_key: true, has_search_key: true });
  });

  it("signed out shows the managed mode, keeps the stored one, and an own endpoint gives the sign-in offer", async () => {
    signedIn = false;
    view = stored({ provider_mode: "custom", base_url: "https://llm.example.com", model: "m" });
    const form = await opened();
    expect(form.snapshot().form.providerMode).toBe("managed");
    form.edit({ searchEnabled: true });
    expect(await form.save()).toBe(true);
    expect(sets()[0]!.providerMode).toBeNull();
    expect(view.provider_mode).toBe("custom");

    form.edit({ providerMode: "custom" });
    expect(await form.save()).toBe(false);
    const state = form.snapshot();
    expect(state.errors).toEqual({ providerMode: "Sign in to use AI" });
    expect(state.signInOffer).toBe("providerMode");
    expect(state.notice).toBeNull();
  });

  it("a failed write changes nothing shown as saved and keeps the typed form for a retry", async () => {
    const form = await opened();
    host.on("set_settings", () => {
      throw { code: "secretStore", message: "Could not save to the credential vault: locked" };
    });
    form.edit({ providerMode: "custom", baseUrl: "https://llm.example.com", model: "m", apiKey: "sk-1", searchApiKey: "ex-1" });
    expect(await form.save()).toBe(false);
    const state = form.snapshot();
    expect(state.errors).toEqual({
      apiKey: "Could not save to the credential vault: locked",
      searchApiKey: "Could not save to the credential vault: locked",
    });
    expect(state.saved).toEqual(stored());
    expect(state.form).toMatchObject({ providerMode: "custom", apiKey: "sk-1", searchApiKey: "ex-1" });

    host.on("set_settings", () => {
      throw { code: "cancelled", message: "The account changed while this request was in flight" };
    });
    expect(await form.save()).toBe(false);
    expect(form.snapshot().formError).toBe("The account changed while this request was in flight");
    expect(form.snapshot().errors).toEqual({});
  });

  it("Save is held while a write is in flight", async () => {
    const form = await opened();
    const write = deferred<null>();
    host.on("set_settings", () => write.promise);
    const first = form.save();
    await Promise.resolve();
    expect(form.snapshot().saving).toBe(true);
    expect(await form.save()).toBe(false);
    write.resolve(null);
    expect(await first).toBe(true);
    expect(sets()).toHaveLength(1);
    expect(form.snapshot().saving).toBe(false);
  });

  it("reads again once when the account changed during the read", async () => {
    let first = true;
    host.on("get_settings", () => {
      if (!first) return stored({ has_api_key: true });
      first = false;
      throw { code: "cancelled", message: "The account changed while this request was in flight" };
    });
    const form = await opened();
    expect(form.snapshot()).toMatchObject({ readFailure: null, saved: { has_api_key: true } });
  });

  it("a settings file that cannot be read makes the host's sections read-only with the reason", async () => {
    host.on("get_settings", () => {
      throw { code: "parse", message: "expected value at line 1 column 1" };
    });
    const form = await opened();
    expect(form.snapshot().readFailure).toBe("expected value at line 1 column 1");
    expect(await form.save()).toBe(false);
    await form.removeWord("Zorblat");
    expect(host.calls.map((call) => call.name)).not.toContain("set_settings");
    expect(host.calls.map((call) => call.name)).not.toContain("remove_custom_word");
  });
});

describe("the page's own choices", () => {
  it("removes a custom word, and shows a failed removal next to the word", async () => {
    const form = await opened();
    await form.removeWord("Zorblat");
    expect(form.snapshot().words).toEqual(["naïve"]);
    host.on("remove_custom_word", () => {
      throw { code: "io", message: "Could not write settings.json" };
    });
    await form.removeWord("naïve");
    expect(form.snapshot().words).toEqual(["naïve"]);
    expect(form.snapshot().wordErrors).toEqual({ naïve: "Could not write settings.json" });
  });

  it("applies the theme at once and remembers it under korvel.theme", async () => {
    localStorage.setItem(THEME_KEY, "Dark");
    const form = await opened();
    expect(form.snapshot().theme).toBe("system");
    form.chooseTheme("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(localStorage.getItem(THEME_KEY)).toBe("dark");
    form.chooseTheme("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(form.snapshot()).toMatchObject({ theme: "light", themeError: null });
  });

  it("numbers the open document's blocks at once and remembers the choice; a refused write still applies", async () => {
    const controller = createReviewController({});
    try {
      const form = await opened();
      expect(form.snapshot().lineNumbers).toBe(false);
      expect(lineNumbersVisible(controller.editor.state)).toBe(false);
      form.setLineNumbers(true);
      expect(lineNumbersVisible(controller.editor.state)).toBe(true);
      expect(JSON.parse(localStorage.getItem(LINE_NUMBERS_KEY)!)).toEqual({ v: 1, on: true });
      expect(form.snapshot()).toMatchObject({ lineNumbers: true, lineNumbersError: null });
      expect((await opened()).snapshot().lineNumbers).toBe(true);

      const refused = vi.spyOn(localStorage, "removeItem").mockImplementation(() => {
        throw new Error("denied");
      });
      try {
        form.setLineNumbers(false);
      } finally {
        refused.mockRestore();
      }
      expect(lineNumbersVisible(controller.editor.state)).toBe(false);
      expect(form.snapshot()).toMatchObject({ lineNumbers: false, lineNumbersError: NOT_REMEMBERED });
      // The next editor of this page follows the choice, not the stale stored one.
      const next = createReviewController({});
      expect(lineNumbersVisible(next.editor.state)).toBe(false);
      next.destroy();
      form.setLineNumbers(false);
      expect(localStorage.getItem(LINE_NUMBERS_KEY)).toBeNull();
      expect(form.snapshot().lineNumbersError).toBeNull();
    } finally {
      controller.destroy();
    }
  });

  it("switches the experimental options, saying when a choice could not be remembered", async () => {
    const form = await opened();
    form.setOption("listening", true);
    expect(intraTurnOptions.enabled("listening")).toBe(true);
    const full = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    try {
      form.setOption("blanks", true);
    } finally {
      full.mockRestore();
    }
    expect(form.snapshot().optionErrors).toEqual({ blanks: NOT_REMEMBERED });
    expect(intraTurnOptions.enabled("blanks")).toBe(true);
    form.setOption("blanks", false);
    expect(form.snapshot().optionErrors).toEqual({});
  });
});

describe("opening the surfaces", () => {
  it("opens one at a time and never over another modal surface", () => {
    const surfaces = new SettingsSurfaces();
    expect(surfaces.open("settings", () => true)).toBe(false);
    expect(surfaces.open("settings")).toBe(true);
    expect(surfaces.open("notices")).toBe(false);
    surfaces.close();
    const other = document.createElement("div");
    other.setAttribute("aria-modal", "true");
    document.body.append(other);
    try {
      expect(surfaces.open("notices")).toBe(false);
    } finally {
      other.remove();
    }
    expect(surfaces.open("notices")).toBe(true);
  });
});

describe("the licence notices", () => {
  const file = JSON.stringify({
    packages: [
      { name: "react", version: "19.3.1", licence: "MIT", origin: "npm", text: 0 },
      { name: "libcurl4", version: "7.88.1", licence: "curl", origin: "debian", text: 1 },
    ],
    texts: ["MIT License\nCopyright Meta", "COPYRIGHT AND PERMISSION NOTICE\nDaniel"],
  });

  it("reads the build's record and finds by every word", () => {
    const notices = readNotices(file);
    expect(notices.map((item) => item.text)).toEqual(["MIT License\nCopyright Meta", "COPYRIGHT AND PERMISSION NOTICE\nDaniel"]);
    expect(filterNotices(notices, "permission curl").map((item) => item.name)).toEqual(["libcurl4"]);
    expect(filterNotices(notices, "  ").length).toBe(2);
    expect(() => readNotices(JSON.stringify({ packages: [{ name: "x", version: "1", licence: "MIT", text: 4 }], texts: [] }))).toThrow("damaged");
  });
});
