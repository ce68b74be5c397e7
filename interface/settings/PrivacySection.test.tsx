import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, describe, expect, it } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { ASSENT_KEY } from "../privacy/release/assentStore";
import { privacyControllerInstance } from "../privacy/privacyInstance";
import { PrivacySection } from "./PrivacySection";
import type { SectionProps } from "./sections";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});

function byText<T extends HTMLElement>(root: ParentNode, selector: string, text: string): T | undefined {
  return [...root.querySelectorAll<T>(selector)].find((element) => element.textContent === text);
}

describe("the privacy section", () => {
  afterAll(() => setHostForTesting(undefined));

  it("asks for the terms before switching on, stays off when they are cancelled, and then walks the download with its cancel", async () => {
    localStorage.removeItem(ASSENT_KEY);
    let enabled = false;
    let failDownload: (error: unknown) => void = () => {};
    const host = new FakeHost()
      .on("get_settings", () => ({ privacy_mode_enabled: enabled }))
      .on("set_privacy_mode_enabled", ({ enabled: value }) => void (enabled = value as boolean))
      .on("privacy_model_status", () => ({ ready: false, downloading: false, totalBytes: 295_392_825 }))
      .on("privacy_model_download", () => new Promise((_, reject) => (failDownload = reject)))
      .on("privacy_model_cancel_download", () => true);
    setHostForTesting(host);
    privacyControllerInstance().start();
    const element = document.createElement("div");
    document.body.append(element);
    const root = createRoot(element);
    await act(async () => root.render(<PrivacySection {...({} as SectionProps)} />));
    await flush();

    const toggle = () => byText<HTMLLabelElement>(element, "label", "Screen private details on this device before sending")!.querySelector("input")!;
    const dialog = () => document.querySelector<HTMLElement>(".privacy-terms-dialog");
    const accept = () => byText<HTMLButtonElement>(dialog()!, "button", "Accept and download the model")!;
    expect(toggle().checked).toBe(false);
    await act(async () => toggle().click());
    expect(dialog()?.dataset.termsMode).toBe("enabling");
    expect(accept().disabled).toBe(true);
    await act(async () => byText<HTMLButtonElement>(dialog()!, "button", "Cancel")!.click());
    await flush();
    expect(dialog()).toBeNull();
    expect(toggle().checked).toBe(false);
    expect(host.calls.some((call) => call.name === "set_privacy_mode_enabled")).toBe(false);

    await act(async () => toggle().click());
    await act(async () => dialog()!.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    expect(accept().disabled).toBe(false);
    await act(async () => accept().click());
    await flush();
    expect(JSON.parse(localStorage.getItem(ASSENT_KEY)!)).toMatchObject({ termsVersion: 2 });
    expect(enabled).toBe(true);
    expect(toggle().checked).toBe(true);
    expect(element.querySelector(".privacy-status-text")?.textContent).toBe("Downloading the screening model (1 of 2)… 0%");
    expect(element.querySelector<HTMLProgressElement>("progress[aria-label='Model download']")?.value).toBe(0);

    await act(async () => byText<HTMLButtonElement>(element, "button", "Cancel download")!.click());
    expect(host.calls.filter((call) => call.name === "privacy_model_cancel_download")).toHaveLength(1);
    failDownload({ code: "cancelled", message: "The model download was cancelled." });
    await flush();
    expect(element.querySelector(".privacy-status")?.getAttribute("role")).toBe("alert");
    expect(element.querySelector(".privacy-status-text")?.textContent).toBe("The download was cancelled.");
    expect(byText(element, "button", "Download model")).toBeDefined();

    await act(async () => toggle().click());
    await flush();
    expect(enabled).toBe(false);
    expect(element.querySelector(".privacy-status-text")).toBeNull();
    await act(async () => root.unmount());
    element.remove();
  });
});
