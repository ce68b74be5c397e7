import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { CONSENT_LABEL, ConsentField } from "../settings/ConsentField";
import { setErrorSink } from "../ui/errorReports";
import { recordUsageSignal, setSignalPracticeOnly, setUsageSignalRecorder } from "../ui/usageSignals";
import {
  advanceConsentGeneration,
  beginConsentChange,
  crashConsentEnabled,
  crashConsentKnown,
  crashRendererEpoch,
  loadCrashConsent,
  resetCrashConsentForTesting,
} from "./consent";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const ID = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";
const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

describe("the page's consent", () => {
  beforeEach(() => resetCrashConsentForTesting());
  afterEach(() => {
    vi.useRealTimers();
    setHostForTesting(undefined);
  });

  it("renders after the cap when the host is slow, and applies the late answer only if nothing changed meanwhile", async () => {
    vi.useFakeTimers();
    let answer: (value: unknown) => void = () => {};
    const host = new FakeHost().on("get_crash_reporting_state", () => new Promise((resolve) => (answer = resolve)));
    setHostForTesting(host);
    let started = false;
    void loadCrashConsent().then(() => (started = true));
    await vi.advanceTimersByTimeAsync(1499);
    expect(started).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(started).toBe(true);
    expect(crashConsentKnown()).toBe(false);
    expect(host.calls[0].args).toEqual({ rendererEpoch: crashRendererEpoch() });
    expect(crashRendererEpoch()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    answer({ consented: true, anonymous_id: ID });
    await vi.advanceTimersByTimeAsync(0);
    expect([crashConsentKnown(), crashConsentEnabled()]).toEqual([true, true]);

    // A change made while the read was out wins over its answer.
    resetCrashConsentForTesting();
    void loadCrashConsent();
    beginConsentChange(false);
    answer({ consented: true, anonymous_id: ID });
    await vi.advanceTimersByTimeAsync(0);
    expect(crashConsentEnabled()).toBe(false);
  });

  it("generations rise past the host's and stay safe integers", () => {
    expect(beginConsentChange(true)).toBe(1);
    expect(advanceConsentGeneration(7)).toBe(8);
    expect(advanceConsentGeneration(2)).toBe(9);
    expect(() => advanceConsentGeneration(Number.MAX_SAFE_INTEGER)).toThrow("Privacy setting generation is out of range");
  });

  it("the checkbox waits for the state, retries a stale answer one past it, and restores the value on a failure", async () => {
    const sent: unknown[] = [];
    let fail = false;
    const host = new FakeHost()
      .on("get_crash_reporting_state", () => ({ consented: true, anonymous_id: ID }))
      .on("set_telemetry_enabled", (args) => {
        sent.push(args);
        if (fail) throw { code: "io", message: "Could not write the settings" };
        return sent.length === 1 ? { applied: false, generation: 5 } : { applied: true, generation: args.generation };
      });
    setHostForTesting(host);
    const reports: string[] = [];
    const restoreSink = setErrorSink((report) => reports.push(report.flow));
    const element = document.createElement("div");
    document.body.append(element);
    const root = createRoot(element);
    await act(async () => root.render(<ConsentField />));
    const box = () => [...element.querySelectorAll("label")].find((l) => l.textContent === CONSENT_LABEL)!.querySelector("input")!;
    expect([box().checked, box().disabled, box().indeterminate]).toEqual([false, true, true]);

    await act(async () => loadCrashConsent());
    expect([box().checked, box().disabled, box().indeterminate]).toEqual([true, false, false]);

    await act(async () => box().click());
    await settle();
    expect(sent).toEqual([
      { enabled: false, generation: 1, rendererEpoch: crashRendererEpoch() },
      { enabled: false, generation: 6, rendererEpoch: crashRendererEpoch() },
    ]);
    expect([box().checked, crashConsentEnabled()]).toEqual([false, false]);

    fail = true;
    await act(async () => box().click());
    await settle();
    expect([box().checked, crashConsentEnabled()]).toEqual([false, false]);
    expect(element.querySelector("[role=alert]")?.textContent).toBe("Could not write the settings");
    expect(reports).toEqual(["settings"]);
    restoreSink();
    await act(async () => root.unmount());
    element.remove();
  });

  it("the practice document lets only Sync signals through", () => {
    const got: string[] = [];
    setUsageSignalRecorder((kind) => void got.push(kind));
    setSignalPracticeOnly(true);
    recordUsageSignal("Comment.submitted", { kind: "change" });
    recordUsageSignal("Sync.error", { code: "http", at: "reload" });
    setSignalPracticeOnly(false);
    recordUsageSignal("Comment.submitted", { kind: "change" });
    setUsageSignalRecorder(null);
    expect(got).toEqual(["Sync.error", "Comment.submitted"]);
  });
});
