import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { AccountMenu } from "./AccountMenu";
import { SignedInEmail } from "./identity";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const cleanups: (() => void)[] = [];
afterEach(() => cleanups.splice(0).forEach((cleanup) => cleanup()));

function openAccountMenu() {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  cleanups.push(() => {
    act(() => root.unmount());
    host.remove();
  });
  const chosen: string[] = [];
  const item = (name: string) => () => void chosen.push(name);
  act(() =>
    root.render(
      <AccountMenu
        identity={new SignedInEmail()}
        onOpenAccount={item("account")}
        onOpenSettings={item("settings")}
        onOpenNotices={item("notices")}
        onWhatsNew={item("whats-new")}
        onTutorial={item("tutorial")}
        onSendFeedback={item("feedback")}
        onFeedbackBoard={item("board")}
        onRoadmap={item("roadmap")}
        onCheckForUpdates={item("updates")}
      />,
    ),
  );
  const button = host.querySelector<HTMLButtonElement>(".account-avatar-button")!;
  act(() => {
    button.focus();
    button.click();
  });
  const items = () => [...document.querySelectorAll<HTMLButtonElement>('[role="menu"] [role="menuitem"]')];
  const label = (element: Element | null) => element?.querySelector("span")?.textContent?.trim();
  const press = (key: string) => act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
  return { button, chosen, items, label, press, focused: () => label(document.activeElement) };
}

describe("the account menu", () => {
  it("lists Tutorial between What's new and Send feedback, and Tutorial starts the practice document", () => {
    const { items, label, chosen } = openAccountMenu();
    expect(items().map(label)).toEqual([
      "Account…", "Settings…", "What's new", "Tutorial", "Send feedback", "Feedback and voting", "Roadmap", "Check for updates…", "Third-party notices",
    ]);
    act(() => items().find((item) => label(item) === "Tutorial")!.click());
    expect(chosen).toEqual(["tutorial"]);
    expect(document.querySelector('[role="menu"]')).toBeNull();
  });

  it("opens with the focus on its first item; Up and Down move between the items and wrap; Home and End jump", () => {
    const { press, focused } = openAccountMenu();
    expect(focused()).toBe("Account…");
    const steps: [string, string][] = [
      ["ArrowDown", "Settings…"], ["ArrowDown", "What's new"], ["ArrowDown", "Tutorial"], ["ArrowDown", "Send feedback"],
      ["ArrowUp", "Tutorial"], ["ArrowUp", "What's new"], ["ArrowUp", "Settings…"], ["ArrowUp", "Account…"],
      ["ArrowUp", "Third-party notices"], ["ArrowDown", "Account…"], ["End", "Third-party notices"], ["Home", "Account…"],
    ];
    for (const [key, item] of steps) {
      press(key);
      expect(focused(), key).toBe(item);
    }
  });

  it("Escape closes it and gives the focus back to the avatar button", () => {
    const { press, button, items } = openAccountMenu();
    act(() => items()[2]!.focus());
    press("Escape");
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});
