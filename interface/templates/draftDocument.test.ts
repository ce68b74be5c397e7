import { describe, expect, it } from "vitest";
import { textContentHash } from "../formats/contentHash";
import type { TemplateContract } from "../formats/templateFile";
import { draftDocument, type DraftDocumentPorts, type DraftDocumentRequest, type StepInfo } from "./draftDocument";
import type { DraftLedger } from "./draftLedger";
import { checkSectionBody } from "./draftReplies";
import { reviseSection, type ReviseSectionRequest } from "./reviseSection";
import { RequestRateLimiter } from "./draftRuns";
import { fakeClock } from "./testClock";
import { contractOf, scriptedChat, sectionAnswer, type ScriptedAnswer } from "./testDrafting";

function harness(script: Record<string, ScriptedAnswer[]> = {}, overrides: Partial<DraftDocumentPorts> = {}) {
  const clock = fakeClock();
  const model = scriptedChat(script);
  const checkpoints: { ledger: DraftLedger; info: StepInfo }[] = [];
  const commits: DraftLedger[] = [];
  let ids = 0;
  const ports: DraftDocumentPorts = {
    now: clock.now,
    sleep: clock.sleep,
    mintId: () => `id${++ids}`,
    limiter: { acquire: async () => () => undefined },
    chat: (messages) => model.chat(messages),
    executeTool: async () => Promise.reject(new Error("no tools offered")),
    screen: (text) => text,
    restore: (text) => text,
    validateBody: async ({ masked, restored }) => {
      const checked = checkSectionBody(masked, restored);
      return checked.ok ? { ok: true } : { ok: false, category: checked.category };
    },
    hash: textContentHash,
    cancelInFlight: () => undefined,
    checkpoint: async (ledger, info) => void checkpoints.push({ ledger, info }),
    commitResult: async (ledger) => (commits.push(ledger), true),
    ...overrides,
  };
  const run = (contract: TemplateContract, extra: Partial<DraftDocumentRequest> = {}) =>
    clock.drive(draftDocument({ runId: "run1", contract, brief: "Pilot memo", evidence: [], search: false, privacy: false, ...extra }, ports));
  return { clock, model, checkpoints, commits, ports, run };
}

const three = contractOf([
  { id: "s1", title: "Memo", instructions: "" },
  { id: "s2", after: ["s3"] },
  { id: "s3" },
  { id: "s4", instructions: "Name the owner." },
]);

describe("drafting a document", () => {
  it("writes sections in dependency order with earlier drafts shown, asks questions, runs one consistency pass", async () => {
    const { model, checkpoints, run } = harness({
      s4: [sectionAnswer("s4", "", { outcome: "needs_input", questions: [{ key: "owner", text: "Who owns the pilot?", blocking: true, choices: [] }] })],
      coordination: [JSON.stringify({ protocolVersion: 1, corrections: [{ sectionId: "s2", bodyMarkdown: "Corrected s2." }] })],
    });
    const { value } = await run(three);
    expect(value?.kind).toBe("ready");
    if (value?.kind !== "ready") return;
    expect(model.steps()).toEqual(["s3", "s2", "s4", "coordination"]);
    // The dependent section is shown its dependency's draft; the pass sees the owner gap.
    expect(model.calls[1].messages[1].content).toContain("Section s3:");
    expect(model.calls[3].messages[1].content).toMatch(/Question g1, from section s4, key owner:/);
    const byId = new Map(value.ledger.sections.map((section) => [section.sectionId, section]));
    expect(byId.get("s2")).toMatchObject({ state: "generated", staged: "Corrected s2.", bodyHash: textContentHash("Corrected s2.") });
    // The corrected section was written from every other drafted text the pass saw.
    expect(byId.get("s2")!.reads).toEqual([
      { sectionId: "s3", hash: textContentHash("Body of s3.") },
      { sectionId: "s4", hash: textContentHash("") },
    ]);
    expect(byId.get("s4")).toMatchObject({ state: "generated", coverage: "needs_input", staged: "" });
    expect(value.ledger.questions.map((question) => [question.ordinal, question.key, question.label])).toEqual([[1, "owner", "Who owns the pilot?"]]);
    expect(value.ledger.run).toMatchObject({ state: "running", coordination: "done", reservedAttempts: 16 });
    // Progress is saved before every request and once more when the run settles.
    expect(checkpoints.map((step) => step.info.reason)).toEqual(["start", "dispatch", "dispatch", "dispatch", "dispatch", "settled"]);
  });

  it("pauses for its allowance after 13 sections and a resumed run drafts the rest with a fresh one", async () => {
    const many = contractOf(Array.from({ length: 16 }, (_, at) => ({ id: `s${at + 1}` })));
    const { model, run } = harness();
    const first = await run(many);
    expect(first.value).toMatchObject({ kind: "paused", reason: "budget" });
    expect(model.steps()).toHaveLength(13);
    const second = await run(many, { ledger: (first.value as { ledger: DraftLedger }).ledger });
    expect(second.value?.kind).toBe("ready");
    expect(model.steps().slice(13)).toEqual(["s14", "s15", "s16", "coordination"]);
  });

  it("fails a section whose reply is invalid twice as parse and blocks what depends on it; a repaired reply is kept", async () => {
    const { value } = await harness({ s3: ["I'm sorry, I cannot help with that.", "not json"], s4: ["prose", sectionAnswer("s4", "Owner text.")] }).run(three);
    expect(value).toMatchObject({ kind: "failed", reason: "parse", failed: ["s3"], blocked: ["s2"] });
    const states = (value as { ledger: DraftLedger }).ledger.sections.map((section) => [section.sectionId, section.state, section.error]);
    expect(states).toEqual([["s2", "queued", undefined], ["s3", "failed", "parse"], ["s4", "generated", undefined]]);
  });

  it("refuses before any request when a section cannot fit even alone", async () => {
    const { model, run } = harness();
    const { value } = await run(three, { evidence: [{ id: "e1", label: "", text: "€".repeat(160_000) }] });
    expect(value).toEqual({ kind: "refused", reason: "contextTooLarge", sectionId: "s2" });
    expect(model.calls).toHaveLength(0);
  });

  it("stops after three transport failures in a row; a success between them resets the count", async () => {
    const broken = { code: "http", message: "connection reset" };
    const five = contractOf([{ id: "s1" }, { id: "s2" }, { id: "s3" }, { id: "s4" }, { id: "s5" }]);
    const stopped = await harness({ s1: [broken], s2: [broken], s3: [broken] }).run(five);
    expect(stopped.value).toMatchObject({ kind: "failed", reason: "transport", failed: ["s1", "s2", "s3"] });
    const reset = harness({ s1: [broken], s2: [broken], s4: [broken], s5: [broken] });
    const settled = await reset.run(five);
    expect(reset.model.steps()).toEqual(["s1", "s2", "s3", "s4", "s5"]);
    expect(settled.value).toMatchObject({ kind: "failed", reason: "transport", failed: ["s1", "s2", "s4", "s5"] });
  });

  it("ends cancelled at once when cancelled inside a rate-limit wait", async () => {
    const abort = new AbortController();
    const slow = { code: "rateLimited", message: "slow down" };
    const h = harness({ s2: [slow, slow] }, { signal: abort.signal });
    const pending = draftDocument({ runId: "r", contract: three, brief: "", evidence: [], search: false, privacy: false }, h.ports);
    const early = await h.clock.drive(pending, { stopAt: 10_000 });
    expect(early.settled).toBe(false);
    const before = h.clock.now();
    abort.abort();
    const { value } = await h.clock.drive(pending);
    expect(value?.kind).toBe("cancelled");
    expect(h.clock.now()).toBe(before);
    expect((value as { ledger: DraftLedger }).ledger.run.state).toBe("cancelled");
  });

  it("stops without a request when the first checkpoint fails, and as stale when the record moved on", async () => {
    const unsaved = harness({}, { checkpoint: async () => Promise.reject(new Error("disk full")) });
    const first = await unsaved.run(three);
    expect(first.value).toMatchObject({ kind: "stopped", reason: "checkpoint" });
    expect((first.value as { ledger: DraftLedger }).ledger.run.state).toBe("paused");
    expect(unsaved.model.calls).toHaveLength(0);

    const moved = harness({}, { commitResult: async () => false });
    const second = await moved.run(three);
    expect(second.value).toMatchObject({ kind: "stopped", reason: "stale" });
    expect((second.value as { ledger: DraftLedger }).ledger.run).toMatchObject({ state: "cancelled", error: "stale" });
    expect(moved.model.steps()).toEqual(["s3"]);
  });

  it("pauses the run when the consistency pass's commit cannot be saved", async () => {
    const h = harness(
      { coordination: [JSON.stringify({ protocolVersion: 1, corrections: [{ sectionId: "s2", bodyMarkdown: "Corrected s2." }] })] },
      { commitResult: async (_ledger, info) => (info.reason === "coordination" ? Promise.reject(new Error("disk full")) : true) },
    );
    const { value } = await h.run(three);
    expect(value).toMatchObject({ kind: "stopped", reason: "checkpoint" });
    expect((value as { ledger: DraftLedger }).ledger.run.state).toBe("paused");
  });

  it("keeps nothing of a step the record check refuses and fails that section as validation", async () => {
    const h = harness({}, { commitResult: async (ledger) => (ledger.sections.find((section) => section.sectionId === "s3")?.state === "generated" ? "invalid" : true) });
    const { value } = await h.run(three);
    expect(value).toMatchObject({ kind: "failed", reason: "validation", failed: ["s3"], blocked: ["s2"] });
    expect((value as { ledger: DraftLedger }).ledger.sections.find((section) => section.sectionId === "s3")).toMatchObject({ state: "failed", error: "validation" });
    expect((value as { ledger: DraftLedger }).ledger.sections.find((section) => section.sectionId === "s3")!.staged).toBeUndefined();
  });

  it("shares the window's limiter: five requests a minute, the sixth a minute later", async () => {
    const clock = fakeClock();
    const limiter = new RequestRateLimiter({ now: clock.now, sleep: clock.sleep });
    const seven = contractOf(Array.from({ length: 6 }, (_, at) => ({ id: `s${at + 1}` })));
    const sentAt: number[] = [];
    const h = harness({}, {
      now: clock.now,
      sleep: clock.sleep,
      limiter,
      chat: async (messages) => (sentAt.push(clock.now()), scriptedChat().chat(messages)),
    });
    await clock.drive(draftDocument({ runId: "r", contract: seven, brief: "", evidence: [], search: false, privacy: false, options: { coordination: false } }, h.ports));
    expect(sentAt).toEqual([0, 0, 0, 0, 0, 60_000]);
  });
});

describe("revising one section", () => {
  const request = (extra: Partial<ReviseSectionRequest> = {}): ReviseSectionRequest => ({
    contract: three,
    sectionId: "s4",
    current: "",
    brief: "",
    evidence: [],
    answers: [{ sectionId: "s4", question: "Who owns the pilot?", answer: "Dana" }],
    gaps: [],
    others: [{ sectionId: "s2", text: "Body two." }, { sectionId: "s3", text: "Body three." }],
    search: false,
    privacy: false,
    ...extra,
  });

  it("asks with the answer and the other sections, and reports what it read", async () => {
    const h = harness({ s4: [sectionAnswer("s4", "Dana owns the pilot.")] });
    const saved: number[] = [];
    const ports = { ...h.ports, checkpoint: async ({ reservedAttempts }: { reservedAttempts: number }) => void saved.push(reservedAttempts) };
    const { value } = await h.clock.drive(reviseSection(request(), ports));
    expect(value).toMatchObject({ kind: "ok", bodyMarkdown: "Dana owns the pilot.", reservedAttempts: 4, webLookups: 0 });
    expect((value as { reads: unknown }).reads).toEqual([
      { sectionId: "s2", hash: textContentHash("Body two.") },
      { sectionId: "s3", hash: textContentHash("Body three.") },
    ]);
    const user = h.model.calls[0].messages[1].content!;
    expect(user).toMatch(/^The user asked for section s4 of this document to be revised\./);
    expect(user).toContain("Answer a1, about section s4.");
    expect(user).toContain("s2 [shown] ## Title s2");
    expect(saved).toEqual([4]);
  });

  it("drops the other sections when they would not fit, and refuses an unknown section", async () => {
    const h = harness();
    const big = "x".repeat(150_000);
    const others = [{ sectionId: "s2", text: big }, { sectionId: "s1", text: "" }];
    const current = "z".repeat(130_000);
    const { value } = await h.clock.drive(reviseSection(request({ others, current, evidence: [{ id: "e1", label: "", text: "y".repeat(190_000) }] }), { ...h.ports, checkpoint: async () => undefined }));
    expect(value?.kind).toBe("ok");
    const user = h.model.calls[0].messages[1].content!;
    expect(user.includes("s2 [not shown]") && !user.includes("BEGIN SECTION TEXT s2")).toBe(true);
    expect((value as { reads: unknown[] }).reads).toEqual([]);
    const unknown = await h.clock.drive(reviseSection(request({ sectionId: "s1" }), { ...h.ports, checkpoint: async () => undefined }));
    expect(unknown.value).toEqual({ kind: "refused", reason: "noSuchSection" });
  });
});
