import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { VoiceButton } from "./VoiceButton";

// The button's drawing worker, and what the button sends it.
const workers = vi.hoisted(() => ({ started: 0, messages: [] as unknown[], stopped: 0 }));
vi.mock("../ui/moduleWorker", () => ({
  startModuleWorker: () => {
    workers.started++;
    return { worker: { postMessage: (message: unknown) => workers.messages.push(message) }, stop: () => workers.stopped++ };
  },
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let report: ((entries: { isIntersecting: boolean }[]) => void) | null;
let watching: Element[];

beforeEach(() => {
  Object.assign(workers, { started: 0, messages: [], stopped: 0 });
  report = null;
  watching = [];
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
        report = callback;
      }
      observe(element: Element) {
        watching.push(element);
      }
      disconnect() {
        watching = [];
      }
    },
  );
  vi.stubGlobal("Worker", class {});
  vi.stubGlobal("requestAnimationFrame", () => 1);
  vi.stubGlobal("cancelAnimationFrame", () => {});
  HTMLCanvasElement.prototype.transferControlToOffscreen = () => ({}) as OffscreenCanvas;
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete (HTMLCanvasElement.prototype as { transferControlToOffscreen?: unknown }).transferControlToOffscreen;
  document.body.innerHTML = "";
});

function mount(visual: "idle" | "listening") {
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  const render = (shown: "idle" | "listening") =>
    act(() =>
      root.render(
        <VoiceButton visual={shown} level={() => 0} label="Voice" pressed={false} disabled={false} onPress={() => {}} onCancel={() => {}} phase="idle" />,
      ),
    );
  render(visual);
  return { render, unmount: () => act(() => root.unmount()) };
}

it("starts its drawing worker once it is first on screen, and only once", () => {
  const button = mount("idle");
  // Mounted behind the welcome screen: nothing is drawn, no worker runs.
  expect(workers.started).toBe(0);
  expect(watching.map((element) => element.tagName)).toEqual(["CANVAS"]);
  act(() => report!([{ isIntersecting: false }]));
  expect(workers.started).toBe(0);

  act(() => report!([{ isIntersecting: true }]));
  expect(workers.started).toBe(1);
  expect(watching).toEqual([]);
  // The canvas goes to the worker first, then its size.
  expect(workers.messages.slice(0, 2)).toEqual([{ canvas: {} }, { pixels: expect.any(Number) }]);

  // A new state redraws on the same worker.
  button.render("listening");
  expect(workers.started).toBe(1);
  expect(workers.messages.filter((message) => "pixels" in (message as object))).toHaveLength(2);
  button.unmount();
  expect(workers.stopped).toBe(1);
});

it("starts no worker when it goes before it was ever on screen", () => {
  const button = mount("idle");
  button.unmount();
  expect(workers.started).toBe(0);
  expect(workers.stopped).toBe(0);
  expect(watching).toEqual([]);
});
