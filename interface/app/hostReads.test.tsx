import { afterAll, expect, it, vi } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";

// The entry, evaluated for real against a scripted host: when its reads of the
// host leave, measured against the modules it evaluates after them and the
// window's chunk it imports later.
const seen = vi.hoisted(() => ({
  host: null as null | { calls: { name: string }[] },
  readsAt: {} as Record<string, number>,
  arrive: null as null | (() => void),
  mountedAfter: [] as number[],
}));
const reads = () => seen.host!.calls.filter((call) => call.name === "get_crash_reporting_state").length;
const noteReadsAt = (module: string) => (seen.readsAt[module] = seen.host!.calls.length);

// The entry's heaviest modules, first evaluated by the entry: the read is out before either runs.
vi.mock("react-dom/client", async (original) => {
  noteReadsAt("react-dom/client");
  return original();
});
vi.mock("@sentry/browser", async (original) => {
  noteReadsAt("@sentry/browser");
  return original();
});
// The order is what is tested here, not the read's cap: on a loaded machine the
// entry's modules can take longer than the cap to evaluate, and the window
// would then rightly mount without the answer.
vi.mock("../diagnostics/consent", async (original) => {
  const actual = await original<typeof import("../diagnostics/consent")>();
  let read: Promise<void> | null = null;
  return { ...actual, startupCrashConsent: () => (read ??= actual.loadCrashConsent(60_000)) };
});
vi.mock("./App", async () => {
  await new Promise<void>((arrive) => (seen.arrive = arrive));
  return {
    WindowPage: () => {
      seen.mountedAfter.push(reads());
      return null;
    },
  };
});

afterAll(() => setHostForTesting(undefined));

it("asks for the stored consent once, before the entry's own modules evaluate and the window's chunk arrives", async () => {
  let answer: (value: unknown) => void = () => {};
  const host = new FakeHost().on("get_crash_reporting_state", () => new Promise((resolve) => (answer = resolve)));
  seen.host = host;
  setHostForTesting(host);
  document.body.innerHTML = '<div id="root"></div>';
  // A hidden window loads its chunk at once.
  Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
  await import("../main");
  expect(seen.readsAt).toEqual({ "react-dom/client": 1, "@sentry/browser": 1 });
  expect(host.calls.map((call) => call.name)).toEqual(["get_crash_reporting_state"]);

  // The chunk in before the answer: the window waits for the answer, and no second read is asked.
  await vi.waitFor(() => expect(seen.arrive).not.toBeNull());
  seen.arrive!();
  for (let i = 0; i < 5; i++) await new Promise((done) => setTimeout(done));
  expect(seen.mountedAfter).toEqual([]);
  answer({ consented: false, anonymous_id: null });
  await vi.waitFor(() => expect(seen.mountedAfter.length).toBeGreaterThan(0));
  expect(reads()).toBe(1);
});
