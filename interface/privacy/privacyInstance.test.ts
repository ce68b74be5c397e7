import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host/fakeHost";
import type { ErrorReport } from "../ui/errorReports";

afterEach(() => {
  vi.resetModules();
});

/** The page's own controller, made afresh, after `host` has failed it once. */
async function failedStage(host: FakeHost, acceptTerms: boolean): Promise<ErrorReport[]> {
  // Fresh modules each time: the controller is made once per page.
  const { setErrorSink } = await import("../ui/errorReports");
  const reports: ErrorReport[] = [];
  const restore = setErrorSink((report) => reports.push(report));
  try {
    (await import("../host/bridge")).setHostForTesting(host);
    const { privacyControllerInstance } = await import("./privacyInstance");
    const controller = privacyControllerInstance();
    controller.start();
    if (acceptTerms) {
      await vi.waitFor(() => expect(controller.getState().kind).toBe("needsAssent"));
      controller.acceptTerms();
    }
    await vi.waitFor(() => expect(reports.length).toBeGreaterThan(0));
    controller.dispose();
    return reports;
  } finally {
    restore();
    (await import("../host/bridge")).setHostForTesting(undefined);
  }
}

describe("the page's privacy controller", () => {
  it.each([
    ["the preference read", new FakeHost().on("get_settings", () => { throw { code: "io", message: "settings unreadable" }; }), "settings", "io", false],
    [
      "the model status",
      new FakeHost().on("get_settings", () => ({ privacy_mode_enabled: true })).on("privacy_model_status", () => { throw { code: "parse", message: "bad status" }; }),
      "privacy",
      "parse",
      true,
    ],
  ])("reports a failure of %s as a crash report under its flow", async (_name, host, flow, code, acceptTerms) => {
    const reports = await failedStage(host, acceptTerms);
    expect(reports).toEqual([{ error: expect.objectContaining({ code }), flow, handled: true }]);
  });
});
