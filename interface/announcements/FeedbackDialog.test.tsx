import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { PrivacyLeakError, privacyUnavailableMessage, type PrivacyControllerState } from "../privacy/masking/privacyErrors";
import type { PrivacyModeSource } from "../privacy/masking/privacyMasker";
import { PrivacyVault } from "../privacy/masking/privacyVault";
import { tableDetector } from "../privacy/screening/testDetector";
import { FEEDBACK_STALE, feedbackScreen, REOPEN_FEEDBACK, type ScreenedDocument } from "./privacyScreens";
import { FeedbackDialog, newSubmissionId, type FeedbackPorts, type FeedbackScreen } from "./FeedbackDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const unmounts: (() => void)[] = [];
afterEach(() => unmounts.splice(0).forEach((unmount) => unmount()));

function mount(ports: FeedbackPorts) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  unmounts.push(() => act(() => root.unmount()));
  act(() => root.render(<FeedbackDialog onClose={() => {}} ports={ports} />));
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const type = (selector: string, value: string) =>
    act(async () => {
      const element = host.querySelector<HTMLInputElement | HTMLTextAreaElement>(selector)!;
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), "value")!.set!.call(element, value);
      element.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    });
  const click = (label: string) =>
    act(async () => {
      [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith(label))!.click();
      await settle();
      await settle();
    });
  return { host, type, click };
}

type Sent = Parameters<NonNullable<FeedbackPorts["send"]>>[0];

describe("the feedback dialog", () => {
  it("sends the masked texts through the screen's guard, and records a privacy block", async () => {
    const sent: Sent[] = [];
    const guarded: string[][] = [];
    const signals: [string, Record<string, string> | undefined][] = [];
    let leak = false;
    let released = 0;
    const screen: FeedbackScreen = {
      mask: async (text) => text.replace("Ada Lovelace", "[PERSON_1]"),
      checkFresh: () => {},
      guard: (messages) => {
        guarded.push(messages.map((m) => m.content));
        if (leak) throw new PrivacyLeakError();
      },
      release: () => released++,
    };
    const dialog = mount({
      screening: { open: () => screen },
      send: async (args) => void sent.push(args),
      readAccount: async () => ({ email: "ada@example.com" }),
      recordUsageSignal: (kind, payload) => void signals.push([kind, payload]),
    });
    await dialog.click("Bug");
    await dialog.type("input", " Ada Lovelace's tables ");
    await dialog.type("textarea", "Ask Ada Lovelace.");
    leak = true;
    await dialog.click("Send");
    expect(sent).toEqual([]);
    expect(dialog.host.querySelector("[role=alert]")?.textContent).toBe(new PrivacyLeakError().message);
    expect(signals).toEqual([["Privacy.blocked", { path: "feedback", reason: "leak" }]]);
    expect(released).toBe(1);

    leak = false;
    await dialog.click("Send");
    expect(guarded.at(-1)).toEqual(["[PERSON_1]'s tables", "Ask [PERSON_1]."]);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ title: "[PERSON_1]'s tables", body: "Ask [PERSON_1].", kind: "bug" });
    expect(dialog.host.textContent).toContain("Thanks. We got your feedback. Your report is private to you and the Korvel team.");
  });

  it("screens with the document open now: placeholders sent, refused without a usable document, stale once privacy mode moves", async () => {
    const detector = tableDetector({ "Ada Lovelace": "PERSON" });
    let policy: boolean | null = true;
    let state: PrivacyControllerState = { kind: "ready", loadMs: 1 };
    const listeners = new Set<() => void>();
    const mode: PrivacyModeSource = {
      policy: () => policy, detector: () => (state.kind === "ready" ? detector : null), getState: () => state,
      subscribe: (listener) => (listeners.add(listener), () => listeners.delete(listener)),
    };
    let welcome = false;
    const session: ScreenedDocument = { privacyVault: new PrivacyVault(), read: () => ({ id: "d1", welcome, privacyTerms: [{ value: "Quill" }] }) };
    let beforeSend = () => {};
    const sent: Sent[] = [];
    const signals: [string, Record<string, string> | undefined][] = [];
    const dialog = mount({
      screening: feedbackScreen(session, mode),
      send: async (args) => void sent.push(args),
      readAccount: async () => {
        beforeSend();
        return { email: "ada@example.com" };
      },
      recordUsageSignal: (kind, payload) => void signals.push([kind, payload]),
    });
    await dialog.click("Feature");
    await dialog.type("input", "Ada Lovelace wants Quill");
    await dialog.type("textarea", "Write to Ada Lovelace.");
    const alert = () => dialog.host.querySelector("[role=alert]")?.textContent;

    welcome = true;
    await dialog.click("Send");
    expect(alert()).toBe(REOPEN_FEEDBACK);
    state = { kind: "needsDownload", totalBytes: 10 };
    await dialog.click("Send");
    expect(alert()).toBe(privacyUnavailableMessage(state));
    welcome = false;
    state = { kind: "ready", loadMs: 1 };
    // Privacy mode switched off while the texts are screened: nothing goes, the texts stay.
    beforeSend = () => {
      policy = false;
      listeners.forEach((listener) => listener());
    };
    await dialog.click("Send");
    expect(alert()).toBe(FEEDBACK_STALE);
    expect(sent).toEqual([]);
    expect(signals.map(([, payload]) => payload?.reason)).toEqual(["unavailable", "unavailable", "release"]);
    expect(listeners.size).toBe(0);

    policy = true;
    beforeSend = () => {};
    await dialog.click("Send");
    expect(sent).toHaveLength(1);
    expect(JSON.stringify(sent[0])).not.toMatch(/Ada|Lovelace|Quill/);
    expect(sent[0]!.title).toMatch(/^<PII type="PERSON" id="\d+"\/> wants <PII type="MANUAL" id="\d+"\/>$/);
    expect(sent[0]).toMatchObject({ kind: "feature" });
  });

  it("asks a signed-out user to sign in and sends nothing", async () => {
    const sent: Sent[] = [];
    const dialog = mount({
      send: async (args) => void sent.push(args),
      readAccount: async () => {
        throw { code: "unauthorized", message: "Sign in to use AI" };
      },
    });
    await dialog.click("Feature");
    await dialog.type("input", "Tables");
    await dialog.type("textarea", "Please.");
    await dialog.click("Send");
    expect(sent).toEqual([]);
    expect(dialog.host.querySelector("[role=alert]")?.textContent).toBe("Sign in to send feedback.");
  });

  it("makes version 4 UUIDs", () => {
    const ids = new Set(Array.from({ length: 20 }, newSubmissionId));
    expect(ids.size).toBe(20);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
