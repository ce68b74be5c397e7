import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";

// The entry, evaluated for real in a shown window: when it loads the window,
// against what the engine says of the first paint.
const seen = vi.hoisted(() => ({ mounted: 0 }));
vi.mock("./App", () => ({
  WindowPage: () => {
    seen.mounted++;
    return null;
  },
}));

let paints: PerformanceEntry[];
let observers: ((list: unknown, observer: { disconnect(): void }) => void)[];
let frames: FrameRequestCallback[];

beforeEach(() => {
  vi.resetModules();
  seen.mounted = 0;
  paints = [];
  observers = [];
  frames = [];
  setHostForTesting(new FakeHost().on("get_crash_reporting_state", () => ({ consented: false, anonymous_id: null })));
  document.body.innerHTML = '<div id="root"></div>';
  Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
  vi.spyOn(performance, "getEntriesByName").mockImplementation((name) => (name === "first-contentful-paint" ? paints : []));
  vi.stubGlobal(
    "PerformanceObserver",
    class {
      constructor(callback: (list: unknown, observer: { disconnect(): void }) => void) {
        observers.push(callback);
      }
      observe() {}
      disconnect() {}
    },
  );
  // Frames and the fallback timer never come on their own here.
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.useFakeTimers({ toFake: ["setTimeout"] });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  setHostForTesting(undefined);
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

it("loads the window at once when the welcome screen has painted before the entry ran", async () => {
  paints = [{ name: "first-contentful-paint" } as PerformanceEntry];
  await import("../main");
  await vi.waitFor(() => expect(seen.mounted).toBe(1));
  expect(frames).toEqual([]);
});

it.each([
  ["the paint is reported", () => {
    paints = [{ name: "first-contentful-paint" } as PerformanceEntry];
    for (const callback of observers) callback({}, { disconnect() {} });
  }],
  ["the next frame has run", () => {
    for (const frame of frames.splice(0)) frame(0);
    vi.runOnlyPendingTimers();
  }],
  ["a second has passed", () => vi.advanceTimersByTime(1000)],
])("waits for the first paint before loading the window, until %s", async (_when, event) => {
  await import("../main");
  await settle();
  expect(seen.mounted).toBe(0);
  event();
  await vi.waitFor(() => expect(seen.mounted).toBe(1));
});
