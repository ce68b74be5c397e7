import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { PrivacyLeakError } from "../privacy/privacyErrors";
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
