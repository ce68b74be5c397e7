import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { DocumentSession } from "../session/documentSession";
import { FeedbackComposer } from "./FeedbackComposer";
import { FILING_MARKER } from "./filingReview";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const unmounts: (() => void)[] = [];
afterEach(() => unmounts.splice(0).forEach((unmount) => unmount()));

function mount(markdown = "See Exhibits 3 and 4, Tab B. Also Exhibits 1-3.") {
  const session = new DocumentSession();
  const sent: string[] = [];
  let cancelled = 0;
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  unmounts.push(() => act(() => root.unmount()));
  const render = () =>
    act(() =>
      root.render(<FeedbackComposer drafts={session} documentMarkdown={() => markdown} submit={(text) => sent.push(text)} cancel={() => cancelled++} />),
    );
  render();
  const find = <T extends Element>(selector: string) => host.querySelector<T>(selector);
  const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label)!;
  const field = (label: string) =>
    [...host.querySelectorAll("label.feedback-field")].find((l) => l.querySelector("span")?.textContent === label)!.querySelector<HTMLInputElement>("input, textarea")!;
  // The session commits its drafts in a microtask; the card shows them after that.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const type = (element: HTMLInputElement | HTMLTextAreaElement, value: string) =>
    act(async () => {
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), "value")!.set!.call(element, value);
      element.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    });
  const key = (element: Element, init: KeyboardEventInit) =>
    act(async () => {
      element.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init }));
      await settle();
    });
  const click = (label: string) =>
    act(async () => {
      [...host.querySelectorAll("button")].find((b) => b.textContent === label)!.click();
      await settle();
    });
  return { session, sent, host, find, button, field, type, key, click, render, cancelled: () => cancelled };
}

describe("the feedback composer", () => {
  it("keeps general feedback as a draft, sends it with Enter and clears it", async () => {
    const c = mount();
    const box = c.find<HTMLTextAreaElement>("textarea")!;
    expect(box.placeholder).toBe("What should change across the whole document? (↵ to send, ⇧↵ for a new line)");
    expect(c.button("Send").disabled).toBe(true);
    await c.type(box, "  Make it warmer.  ");
    expect(c.session.getSnapshot().drafts["review"]).toBe("  Make it warmer.  ");
    await c.key(box, { key: "Enter", shiftKey: true });
    expect(c.sent).toEqual([]);
    await c.key(box, { key: "Enter" });
    expect(c.sent).toEqual(["Make it warmer."]);
    expect(c.session.getSnapshot().drafts["review"]).toBeUndefined();
    await c.click("Cancel");
    expect(c.cancelled()).toBe(1);
  });

  it("moves to filing review with the arrow keys, lists exhibit references and keeps the general text", async () => {
    const c = mount();
    await c.type(c.find<HTMLTextAreaElement>("textarea")!, "General words");
    const general = c.find<HTMLInputElement>('input[value="general"]')!;
    await c.key(general, { key: "ArrowDown" });
    expect(c.session.getSnapshot().drafts["review-filing"]).toBe("on");
    expect(c.session.hasUnsentDrafts({ "review-filing": "on" })).toBe(false);
    expect([...c.host.querySelectorAll(".feedback-exhibit-line")].map((p) => p.textContent)).toEqual([
      "Exhibit 3, Exhibit 4, Tab B",
      "1 other mention of an exhibit could not be read, so this list is incomplete.",
    ]);
    // Wrapping: down again is back to General, where the text still is.
    await c.key(c.find<HTMLInputElement>('input[value="filing"]')!, { key: "ArrowDown" });
    expect(c.find<HTMLTextAreaElement>("textarea")!.value).toBe("General words");
  });

  it("opens with the focus in the text box and keeps it in the radio group while the arrows wrap", async () => {
    const c = mount();
    expect(document.activeElement).toBe(c.find("textarea"));
    for (const [from, key, to] of [
      ["general", "ArrowRight", "filing"],
      ["filing", "ArrowRight", "general"],
      ["general", "ArrowLeft", "filing"],
      ["filing", "ArrowDown", "general"],
      ["general", "ArrowUp", "filing"],
    ] as const) {
      await c.key(c.find<HTMLInputElement>(`input[value="${from}"]`)!, { key });
      expect(document.activeElement).toBe(c.find(`input[value="${to}"]`));
      expect(c.find<HTMLInputElement>(`input[value="${to}"]`)!.checked).toBe(true);
    }
  });

  it("refuses an over-long label without cutting it, then sends the filing request and clears the notes", async () => {
    const c = mount();
    await c.key(c.find<HTMLInputElement>('input[value="general"]')!, { key: "ArrowRight" });
    await c.type(c.field("Filing label"), "x".repeat(81));
    await c.type(c.field("Notes"), "Mind the dates.");
    expect(c.find('[role="alert"]')!.textContent).toBe(
      "Too long to send. Shorten these yourself — Korvel will not cut them for you, because a cut through a marked value would send part of it: Filing label (81 of 80 characters).",
    );
    expect(c.button("Send").disabled).toBe(true);
    expect(c.field("Filing label").value).toHaveLength(81);
    // Beside the field itself too, tied to it for a screen reader; the fields within their limits say nothing.
    const label = c.field("Filing label");
    expect(label.getAttribute("aria-invalid")).toBe("true");
    const note = c.host.querySelector(`#${CSS.escape(label.getAttribute("aria-describedby")!)}`)!;
    expect(note.textContent).toBe("Too long to send: 81 of 80 characters.");
    expect(note.closest("label")).toBe(label.closest("label"));
    expect(c.host.querySelectorAll(".feedback-field-error")).toHaveLength(1);
    expect(c.field("Notes").hasAttribute("aria-invalid")).toBe(false);

    await c.type(c.field("Filing label"), "My label");
    expect(c.find('[role="alert"]')).toBeNull();
    expect(c.host.querySelectorAll(".feedback-field-error")).toHaveLength(0);
    await c.click("Send");
    expect(c.sent).toHaveLength(1);
    expect(c.sent[0]!.startsWith(FILING_MARKER)).toBe(true);
    expect(c.sent[0]).toContain("The user supplied no criteria.");
    expect(c.sent[0]).toContain("Additional context from the user:\nMind the dates.");
    expect(c.session.getSnapshot().drafts["review-filing-notes"]).toBeUndefined();
    expect(c.session.getSnapshot().drafts["review-filing-category"]).toBe("My label");
  });
});
