import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../host/fakeHost";
import { setHostForTesting } from "../host/bridge";
import { DismissStack } from "./dismissStack";
import { placeFloating } from "./floating";
import { openLink } from "./links";
import { startCommandKeyGuard } from "./modifiedKeys";

afterEach(() => {
  setHostForTesting(undefined);
  document.body.innerHTML = "";
});

function layer(stack: DismissStack, element: Element | null, log: string[], name: string) {
  return stack.push({ element: () => element, dismiss: () => log.push(name) });
}

describe("dismiss stack", () => {
  it("Escape closes the newest layer without an element, else the one last in the page", () => {
    document.body.innerHTML = `<div id="a"></div><div id="b"></div>`;
    const stack = new DismissStack();
    const log: string[] = [];
    layer(stack, document.getElementById("b"), log, "b");
    layer(stack, document.getElementById("a"), log, "a");
    stack.escapeTarget()?.dismiss();
    expect(log).toEqual(["b"]);
    layer(stack, null, log, "bare");
    stack.escapeTarget()?.dismiss();
    expect(log).toEqual(["b", "bare"]);
  });

  it("a press inside a layer closes nothing; outside, the newest layer inside the pressed element goes first", () => {
    document.body.innerHTML = `<section id="outer"><div id="inner"></div></section><div id="other"></div><p id="free"></p>`;
    const stack = new DismissStack();
    const log: string[] = [];
    layer(stack, document.getElementById("inner"), log, "inner");
    layer(stack, document.getElementById("other"), log, "other");
    expect(stack.pressTarget(document.getElementById("inner")!)).toBeUndefined();
    stack.pressTarget(document.getElementById("outer")!)?.dismiss();
    stack.pressTarget(document.getElementById("free")!)?.dismiss();
    expect(log).toEqual(["inner", "other"]);
  });

  it("listens for Escape and presses on the window and stops once removed", () => {
    document.body.innerHTML = `<div id="panel"></div>`;
    const stack = new DismissStack();
    const log: string[] = [];
    const remove = layer(stack, document.getElementById("panel"), log, "panel");
    const unlisten = stack.listen(window);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    remove();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    unlisten();
    expect(log).toEqual(["panel"]);
  });
});

describe("floating panels", () => {
  const viewport = { width: 800, height: 600 };
  it.each([
    [{ left: 100, top: 100, bottom: 120 }, { left: 100, top: 128 }],
    [{ left: 700, top: 100, bottom: 120 }, { left: 492, top: 128 }],
    [{ left: -40, top: 100, bottom: 120 }, { left: 8, top: 128 }],
    [{ left: 100, top: 500, bottom: 520 }, { left: 100, top: 292 }],
  ])("places a 300 × 200 panel at %j inside the window", (anchor, expected) => {
    expect(placeFloating(anchor, { width: 300, height: 200 }, viewport, 8)).toEqual(expected);
  });
});

describe("links", () => {
  it("hands only http and https addresses to the host's opener", async () => {
    const host = new FakeHost().on("plugin:opener|open_url", () => null);
    setHostForTesting(host);
    await openLink("https://example.com/a");
    for (const url of ["mailto:a@b.c", "javascript:alert(1)", "file:///etc/passwd", "not a url"]) {
      await expect(openLink(url)).rejects.toEqual({ code: "blocked", message: "Korvel only opens http and https links." });
    }
    expect(host.calls).toEqual([{ name: "plugin:opener|open_url", args: { url: "https://example.com/a" } }]);
  });
});

describe("command key presses", () => {
  const keypress = (target: EventTarget, init: KeyboardEventInit) => {
    const event = new KeyboardEvent("keypress", { key: "f", bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it.each([
    ["Alt", { altKey: true }, true],
    ["Ctrl", { ctrlKey: true }, true],
    ["Meta", { metaKey: true }, true],
    ["Ctrl+Alt+Meta", { ctrlKey: true, altKey: true, metaKey: true }, true],
    ["AltGr as Ctrl+Alt", { ctrlKey: true, altKey: true }, false],
    ["Alt while composing", { altKey: true, isComposing: true }, false],
    ["no modifier", {}, false],
    ["Shift", { shiftKey: true }, false],
  ])("a key press with %s in a field is stopped: %s", (_, init, stopped) => {
    const field = document.body.appendChild(document.createElement("textarea"));
    const stop = startCommandKeyGuard();
    try {
      expect(keypress(field, init)).toBe(stopped);
    } finally {
      stop();
    }
    // Once stopped, the guard leaves the page alone.
    expect(keypress(field, { altKey: true })).toBe(false);
  });
});
