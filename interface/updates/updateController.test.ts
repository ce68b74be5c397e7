import { describe, expect, it } from "vitest";
import type { DownloadProgress, UpdateOffer, UpdateState, UpdateStatus, UpdateTransport } from "./commands";
import { AUTO_CHECK_INTERVAL_MS, UpdateController } from "./updateController";
import { describeUpdateFailure, downloadPercent, failureDetail, formatMegabytes, updateViewFromState, type LastCheck } from "./updateView";

const offer: UpdateOffer = { version: "0.2.0", notes: "Faster", date: null };
const available = (generation = 1): UpdateState => ({ phase: "available", generation, offer });

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

/** A host whose answers the test hands out one by one. */
function fakeHost(status: Partial<UpdateStatus> = {}) {
  const calls: string[] = [];
  const checks: ReturnType<typeof deferred<UpdateState>>[] = [];
  const downloads: { generation: number; send: (m: DownloadProgress) => void; answer: ReturnType<typeof deferred<UpdateState>> }[] = [];
  const installs: ReturnType<typeof deferred<UpdateState>>[] = [];
  let statusAnswer: UpdateStatus = {
    enabled: true, disabledReason: null, currentVersion: "0.1.6", channel: "stable", exitsToInstall: true, phase: { phase: "idle" }, ...status,
  };
  const transport: UpdateTransport = {
    status: async () => (calls.push("status"), statusAnswer),
    check: () => {
      calls.push("check");
      const next = deferred<UpdateState>();
      checks.push(next);
      return next.promise;
    },
    download: (generation, send) => {
      calls.push(`download ${generation}`);
      const answer = deferred<UpdateState>();
      downloads.push({ generation, send, answer });
      return answer.promise;
    },
    cancelDownload: async () => (calls.push("cancel"), true),
    install: (generation) => {
      calls.push(`install ${generation}`);
      const answer = deferred<UpdateState>();
      installs.push(answer);
      return answer.promise;
    },
    restart: async () => (calls.push("restart"), null),
  };
  return { transport, calls, checks, downloads, installs, setStatus: (s: UpdateStatus) => (statusAnswer = s) };
}

function memoryLastCheck(initial: number | null = null): LastCheck & { value: number | null } {
  const store = { value: initial, get: () => store.value, set: (at: number) => void (store.value = at) };
  return store;
}

async function ready(host = fakeHost(), clock = { now: 1_000_000 }, last = memoryLastCheck()) {
  const controller = new UpdateController(host.transport, () => clock.now, last);
  await controller.init();
  return { controller, host, clock, last };
}

const tick = () => new Promise((done) => setTimeout(done, 0));

describe("updateViewFromState and the dialog's arithmetic", () => {
  it("maps every phase and formats progress", () => {
    expect(updateViewFromState({ phase: "idle" }, 5)).toEqual({ kind: "upToDate", checkedAt: 5 });
    expect(updateViewFromState({ phase: "downloading", generation: 2, offer }, 5)).toEqual({ kind: "downloading", generation: 2, offer, received: 0, total: null });
    expect(updateViewFromState({ phase: "installed", version: "0.2.0" }, 5)).toEqual({ kind: "restartPending", version: "0.2.0" });
    expect(downloadPercent(37, 100)).toBe(37);
    expect(downloadPercent(120, 100)).toBe(100);
    expect(downloadPercent(5, null)).toBeNull();
    expect(downloadPercent(5, 0)).toBeNull();
    expect(formatMegabytes(12 * 1048576)).toBe("12.0 MB");
    expect(formatMegabytes(3.5 * 1048576)).toBe("3.5 MB");
  });

  it.each([
    ["updateRejected", "check", "The download did not pass signature verification, so it was discarded and nothing was installed."],
    ["timeout", "check", "Couldn't get an answer from the update service. You can keep working and try again later."],
    ["http", "download", "The download was interrupted or stopped receiving data. Nothing was installed; try again."],
    ["parse", "install", "The update service answered with something this version can't read. Nothing was installed."],
    ["conflict", "download", "The update changed while this was open. Check again to continue."],
    ["io", "install", "The update couldn't be installed. Your document has not changed; the details below say what happened."],
    ["io", "restart", "Korvel couldn't restart itself. Quit and reopen it to finish updating."],
    ["cancelled", "check", "Something went wrong while updating."],
  ] as const)("heads %s at %s", (code, stage, heading) => {
    expect(describeUpdateFailure({ code, stage })).toBe(heading);
  });
});

describe("the failure's detail", () => {
  it.each([
    ["updateRejected", "The downloaded update failed verification and was not installed: The signature verification failed", "The signature verification failed."],
    ["updateRejected", "The downloaded update failed verification and was not installed: invalid encoding in minisign data.", "Invalid encoding in minisign data."],
    ["updateRejected", "The update was signed for version 0.3.0, not 0.2.0.", "The update was signed for version 0.3.0, not 0.2.0."],
    ["io", "The update could not be installed: disk full", "The update could not be installed: disk full"],
  ] as const)("%s: %s", (code, message, detail) => {
    expect(failureDetail({ code, message })).toBe(detail);
  });
});

describe("UpdateController", () => {
  it("reads the status: a disabled build, a failed read, an installed update", async () => {
    const disabled = await ready(fakeHost({ enabled: false, disabledReason: "This build was made without an update feed." }));
    expect(disabled.controller.getSnapshot().view).toEqual({ kind: "unavailable", reason: "This build was made without an update feed." });
    const broken = fakeHost();
    broken.transport.status = async () => Promise.reject(new Error("no host"));
    expect((await ready(broken)).controller.getSnapshot().view).toEqual({ kind: "unavailable", reason: "no host" });
    const installed = await ready(fakeHost({ phase: { phase: "installed", version: "0.2.0" }, channel: "staging" }));
    expect(installed.controller.getSnapshot()).toMatchObject({ channel: "staging", view: { kind: "restartPending", version: "0.2.0" } });
  });

  it("keeps a failed background check off the screen, and shows a manual one that joined it", async () => {
    const { controller, host, last } = await ready();
    const background = controller.check({ manual: false });
    expect(controller.getSnapshot().view).toEqual({ kind: "idle" });
    host.checks[0]!.reject({ code: "http", message: "Could not reach the update service: refused" });
    await background;
    expect(controller.getSnapshot()).toMatchObject({ view: { kind: "idle" }, failure: null });
    expect(last.value).toBeNull();

    const again = controller.check({ manual: false });
    const manual = controller.check({ manual: true });
    expect(host.calls.filter((c) => c === "check")).toHaveLength(2);
    host.checks[1]!.reject({ code: "timeout", message: "The update service did not answer in time." });
    await Promise.all([again, manual]);
    expect(controller.getSnapshot().failure).toEqual({ stage: "check", code: "timeout", message: "The update service did not answer in time." });
  });

  it("shows notPublished for notFound unless an offer is on screen", async () => {
    const { controller, host, last, clock } = await ready();
    const first = controller.check({ manual: true });
    expect(controller.getSnapshot().view).toEqual({ kind: "checking" });
    host.checks[0]!.reject({ code: "notFound", message: "No update has been published yet." });
    await first;
    expect(controller.getSnapshot()).toMatchObject({ view: { kind: "notPublished", checkedAt: clock.now }, failure: null });
    expect(last.value).toBe(clock.now);

    const second = controller.check({ manual: true });
    host.checks[1]!.resolve(available());
    await second;
    const third = controller.check({ manual: true });
    host.checks[2]!.reject({ code: "notFound", message: "No update has been published yet." });
    await third;
    expect(controller.getSnapshot().view).toEqual({ kind: "available", generation: 1, offer });
  });

  it("is due with no stored time, after six hours, and with a time in the future", async () => {
    const clock = { now: 10 * AUTO_CHECK_INTERVAL_MS };
    const cases: [number | null, boolean][] = [
      [null, true],
      [clock.now - 5 * 60 * 60 * 1000, false],
      [clock.now - AUTO_CHECK_INTERVAL_MS, true],
      [clock.now + 1000, true],
    ];
    for (const [stored, due] of cases) {
      const { controller, host } = await ready(fakeHost(), clock, memoryLastCheck(stored));
      expect(controller.autoCheckDue()).toBe(due);
      void controller.autoCheck();
      expect(host.calls.includes("check")).toBe(due);
    }
  });

  it("follows the download's progress of its own generation, and returns to the offer when cancelled", async () => {
    const { controller, host } = await ready();
    const check = controller.check({ manual: false });
    host.checks[0]!.resolve(available(3));
    await check;
    const download = controller.download();
    await tick();
    const running = host.downloads[0]!;
    expect(running.generation).toBe(3);
    running.send({ generation: 3, received: 37, total: 100 });
    running.send({ generation: 2, received: 99, total: 100 });
    expect(controller.getSnapshot().view).toMatchObject({ kind: "downloading", received: 37, total: 100 });
    controller.cancelDownload();
    expect(host.calls).toContain("cancel");
    running.answer.reject({ code: "cancelled", message: "The download was cancelled." });
    await download;
    expect(controller.getSnapshot()).toMatchObject({ view: { kind: "available", generation: 3 }, failure: null });

    const retry = controller.download();
    await tick();
    host.setStatus({ enabled: true, disabledReason: null, currentVersion: "0.1.6", channel: "stable", exitsToInstall: true, phase: { phase: "idle" } });
    host.downloads[1]!.answer.reject({ code: "conflict", message: "That update is no longer the one on offer. Check for updates again." });
    await retry;
    expect(controller.getSnapshot()).toMatchObject({ view: { kind: "idle" }, failure: { stage: "download", code: "conflict" } });
  });

  it("installs a ready package: a refusal keeps it ready, the hand-off and an in-place install report a restart", async () => {
    const { controller, host } = await ready(fakeHost({ phase: { phase: "ready", generation: 4, offer } }));
    const refused = controller.install();
    await tick();
    host.installs.at(-1)!.reject({ code: "io", message: "The update could not be installed: disk full" });
    expect(await refused).toBe(false);
    expect(controller.getSnapshot()).toMatchObject({ view: { kind: "ready", generation: 4 }, failure: { stage: "install", code: "io" } });

    const handedOff = controller.install();
    await tick();
    expect(controller.getSnapshot().view.kind).toBe("installing");
    host.installs.at(-1)!.resolve({ phase: "installing", generation: 4, offer });
    expect(await handedOff).toBe(true);

    const inPlace = await ready(fakeHost({ phase: { phase: "ready", generation: 5, offer } }));
    const installing = inPlace.controller.install();
    await tick();
    inPlace.host.installs[0]!.resolve({ phase: "installed", version: "0.2.0" });
    expect(await installing).toBe(true);
    expect(inPlace.host.calls.at(-1)).toBe("restart");
    expect(inPlace.controller.getSnapshot().view).toEqual({ kind: "restartPending", version: "0.2.0" });
  });
});
