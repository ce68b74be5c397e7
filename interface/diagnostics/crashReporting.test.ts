import * as Sentry from "@sentry/browser";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { reportError as reportThroughSink } from "../ui/errorReports";
import { beginConsentChange } from "./consent";
import { initCrashReporting, keepBreadcrumb, keptCrashBreadcrumbs, reportError } from "./crashReporting";
import { allowedScriptAddress, rebuildErrorForReport, sanitizeCrashEvent, type LineParser } from "./scrub";

const ID = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";
const ASSET = "app://localhost/assets/index-k3j9x0qa.js";
const SENTENCE = "The parties agree to merge on Friday at noon.";

describe("script addresses", () => {
  it.each([
    [ASSET, true],
    ["/assets/index-k3j9x0qa.js", true],
    ["assets/vendor.react-0a1b2c3d4e.mjs", true],
    [`${ASSET}?t=1765857600`, true],
    ["app://localhost/assets/index-k3j9x0q.js", false], // a 7-character hash
    ["app://localhost/assets/sub/index-k3j9x0qa.js", false],
    ["app://localhost/assets/document-k3j9x0qa.js", false],
    ["app://localhost/assets/sk-live-k3j9x0qa.js", false],
    ["app://localhost/src/editor/Editor.tsx", false],
    ["/src/editor/Editor.tsx", false],
    ["app://localhost:8080/assets/index-k3j9x0qa.js", false],
    [`${ASSET}?q=1`, false],
    [`${ASSET}#x`, false],
    ["https://example.com/assets/index-k3j9x0qa.js", false],
    ["file:///home/ada/assets/index-k3j9x0qa.js", false],
    ["app://localhost/assets/../assets/index-k3j9x0qa.js", false],
    ["app://localhost/assets/%E0%A4%A-k3j9x0qa.js", false],
    ["", false],
  ])("%s → %s", (address, allowed) => {
    expect(allowedScriptAddress(address)).toBe(allowed);
  });
});

describe("an outgoing page event", () => {
  const state = { consent: true, anonymousId: ID, breadcrumbs: [{ category: "navigation", timestamp: 5 }] };
  const stuffed = {
    event_id: "0123456789abcdef0123456789abcdef",
    timestamp: 1765857600.5,
    platform: "javascript",
    level: "error",
    release: "page@9",
    environment: "production",
    dist: "1.2",
    message: SENTENCE,
    user: { id: "u-1", email: "ada@example.com" },
    request: { url: "app://localhost/?t=tok_live", headers: { "User-Agent": "x" } },
    extra: { password: "hunter2" },
    contexts: { os: { name: "/home/ada" } },
    fingerprint: ["x"],
    tags: { flow: "save", code: "io", note: SENTENCE, handled: "yes" },
    sdk: { name: "sentry.javascript.browser", version: "10.71.0", integrations: ["Dedupe", "Replay"], packages: [{ name: "x" }] },
    exception: {
      values: [
        {
          type: "DOMException",
          value: SENTENCE,
          mechanism: { type: "instrument", handled: false, data: { text: SENTENCE } },
          stacktrace: {
            frames: [
              { filename: ASSET, function: "saveDocument", lineno: 3, colno: 9, in_app: true, context_line: SENTENCE, vars: { a: 1 } },
              { filename: "file:///home/ada/Contracts/merger.js", function: "x" },
              { filename: ASSET, function: "obj[secret key]", lineno: -1 },
            ],
            frames_omitted: [1, 2],
          },
        },
        { type: "MyOwnError" },
      ],
    },
  };

  it("keeps only the allowed fields and rebuilds the rest", () => {
    expect(sanitizeCrashEvent(stuffed, state)).toEqual({
      event_id: "0123456789abcdef0123456789abcdef",
      timestamp: 1765857600.5,
      platform: "javascript",
      level: "error",
      environment: "production",
      dist: "1.2",
      sdk: { name: "sentry.javascript.browser", version: "10.71.0", integrations: ["Dedupe"] },
      tags: { flow: "save", code: "io" },
      user: { id: ID },
      exception: {
        values: [
          {
            type: "DOMException",
            value: "io",
            mechanism: { type: "instrument", handled: false },
            stacktrace: {
              frames: [
                { filename: ASSET, function: "saveDocument", lineno: 3, colno: 9, in_app: true },
                { filename: ASSET },
              ],
              frames_omitted: [1, 2],
            },
          },
          { type: "Error", value: "io" },
        ],
      },
    });
  });

  it("carries the kept breadcrumbs only with an acceptable source-map image, and nothing without consent", () => {
    const withImage = (code_file: string) => ({
      ...stuffed,
      debug_meta: { images: [{ type: "sourcemap", code_file, debug_id: "0123456789abcdef0123456789abcdef", extra: 1 }] },
    });
    const kept = sanitizeCrashEvent(withImage(ASSET), state)!;
    expect(kept.debug_meta).toEqual({ images: [{ type: "sourcemap", code_file: ASSET, debug_id: "0123456789abcdef0123456789abcdef" }] });
    expect(kept.breadcrumbs).toEqual([{ category: "navigation", timestamp: 5 }]);
    const source = sanitizeCrashEvent(withImage("app://localhost/src/main.tsx"), state)!;
    expect([source.debug_meta, source.breadcrumbs]).toEqual([undefined, undefined]);
    expect(sanitizeCrashEvent(stuffed, { ...state, consent: false })).toBeNull();
  });
});

describe("a reported error's stack", () => {
  const parse: LineParser = (line) => Sentry.chromeStackLineParser[1](line);
  const parseJsc: LineParser = (line) => Sentry.geckoStackLineParser[1](line);

  it("keeps the code as message and only the frames of built scripts", () => {
    const error = new TypeError(`cannot save "${SENTENCE}"`);
    error.stack = [
      `TypeError: cannot save "${SENTENCE}"`,
      `    at saveDocument (${ASSET}:1:200)`,
      "    at readFile (file:///home/ada/Contracts/merger.mdann:4:2)",
      `    at ${ASSET}:7:1`,
      `    not a frame ${SENTENCE}`,
    ].join("\n");
    const rebuilt = rebuildErrorForReport(error, "TypeError", "v8", parse);
    expect([rebuilt.name, rebuilt.message]).toEqual(["TypeError", "TypeError"]);
    expect(rebuilt.stack).toBe(["TypeError: TypeError", `    at saveDocument (${ASSET}:1:200)`, `    at ? (${ASSET}:7:1)`].join("\n"));
  });

  it("parses the other engine's lines", () => {
    const error = new Error("x");
    error.stack = [`saveDocument@${ASSET}:1:200`, `weird:name@${ASSET}:2:3`, "open@file:///home/ada/x.js:1:1", `@${ASSET}:9:4`].join("\n");
    expect(rebuildErrorForReport(error, "Error", "jsc", parseJsc).stack).toBe(
      ["Error: Error", `    at saveDocument (${ASSET}:1:200)`, `    at ? (${ASSET}:9:4)`].join("\n"),
    );
  });
});

describe("reports through the host", () => {
  const envelopes: string[] = [];
  const breadcrumbs: unknown[] = [];
  const host = new FakeHost()
    .on("get_crash_reporting_state", () => ({ consented: true, anonymous_id: ID }))
    .on("plugin:sentry|envelope", (args) => void envelopes.push(args.envelope as string))
    .on("plugin:sentry|breadcrumb", (args) => void breadcrumbs.push(args.breadcrumb));
  const events = () =>
    envelopes.map((text) => {
      const [, itemHeader, payload] = text.split("\n");
      expect(JSON.parse(itemHeader).type).toBe("event");
      return JSON.parse(payload) as Record<string, any>;
    });

  beforeAll(async () => {
    setHostForTesting(host);
    await initCrashReporting();
  });
  afterAll(() => setHostForTesting(undefined));
  beforeEach(() => {
    envelopes.length = 0;
    breadcrumbs.length = 0;
    beginConsentChange(true);
  });

  it("sends a failure with its code alone, the anonymous id and the flow", async () => {
    reportError(Object.assign(new Error(`could not save "${SENTENCE}"`), { code: "io" }), { flow: "save" });
    reportThroughSink("not an error", { flow: "react", handled: false });
    await Sentry.flush(2000);
    expect(envelopes.join("")).not.toContain("merge on Friday");
    const [io, thrown] = events();
    expect(io.exception.values[0]).toMatchObject({ type: "Error", value: "io" });
    expect(io.tags).toEqual({ handled: "true", flow: "save", code: "io" });
    expect(io.user).toEqual({ id: ID });
    expect(thrown.exception.values[0]).toMatchObject({ type: "AppError", value: "unknown" });
    expect(thrown.tags).toEqual({ handled: "false", flow: "react", code: "unknown" });
  });

  it("skips expected failures unless the caller wants authorization failures reported", async () => {
    const unauthorized = { code: "unauthorized", message: "Sign in again." };
    reportError(unauthorized, { flow: "auth" });
    reportError({ code: "cancelled", message: "" }, { flow: "open" });
    reportError({ code: "io", message: "ENOENT: no such file" }, { flow: "open" });
    await Sentry.flush(2000);
    expect(envelopes).toEqual([]);
    reportError(unauthorized, { flow: "auth", treatAuthzAsExpected: false });
    await Sentry.flush(2000);
    expect(events().map((event) => event.tags.code)).toEqual(["unauthorized"]);
  });

  it("sends nothing while consent is off, and a breadcrumb recorded then stays lost", async () => {
    beginConsentChange(false);
    keepBreadcrumb({ category: "navigation", timestamp: 1, data: { to: "/home/ada" } });
    reportError(new Error("x"), { flow: "save" });
    await Sentry.flush(2000);
    beginConsentChange(true);
    expect([envelopes, breadcrumbs, keptCrashBreadcrumbs()]).toEqual([[], [], []]);
    keepBreadcrumb({ category: "ui.click", message: "Save" });
    keepBreadcrumb({ category: "navigation", timestamp: 2, message: SENTENCE, data: { to: "/x" } });
    keepBreadcrumb({ category: "navigation", data: { url: "ipc://localhost/invoke" } });
    expect(breadcrumbs).toEqual([{ category: "navigation", timestamp: 2 }]);
  });

  it("keeps working when the host has no relay", async () => {
    const bare = new FakeHost().on("get_crash_reporting_state", () => ({ consented: true, anonymous_id: ID }));
    setHostForTesting(bare);
    expect(() => reportError(new RangeError("y"), { flow: "save" })).not.toThrow();
    keepBreadcrumb({ category: "navigation", timestamp: 3 });
    await expect(Sentry.flush(2000)).resolves.toBe(true);
    expect(bare.calls.map((call) => call.name).sort()).toEqual(["plugin:sentry|breadcrumb", "plugin:sentry|envelope"]);
    setHostForTesting(host);
  });
});
