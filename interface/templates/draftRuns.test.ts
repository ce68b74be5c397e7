import { describe, expect, it } from "vitest";
import type { ChatMessage, ChatReply } from "../agent/chatTypes";
import type { AppError } from "../host/errors";
import { parseSectionReply, type SectionReply } from "./draftReplies";
import {
  BudgetError,
  CancelledError,
  CheckpointError,
  DeadlineError,
  DraftBudget,
  DraftingGate,
  RequestRateLimiter,
  draftRunOptions,
  runDraftCall,
  type DraftBudgetPorts,
  type DraftCall,
  type DraftCallPorts,
} from "./draftRuns";
import { fakeClock } from "./testClock";

const reply = (content: string): ChatReply => ({ content, tool_calls: [], tools_unsupported: false, generation: null });
const rateLimited: AppError = { code: "rateLimited", message: "slow down" };
const openGate = { acquire: async () => () => undefined };

function budgetWith(clock: ReturnType<typeof fakeClock>, chat: DraftBudgetPorts["chat"], extra: Partial<DraftBudgetPorts> = {}, options = {}) {
  const cancels: number[] = [];
  const budget = new DraftBudget({ now: clock.now, sleep: clock.sleep, limiter: openGate, chat, cancelInFlight: () => cancels.push(clock.now()), ...extra }, options);
  return { budget, cancels };
}

describe("request rate limiter", () => {
  it("lets five drafting requests through in a minute and holds the sixth until the first grant is a minute old", async () => {
    const clock = fakeClock();
    const limiter = new RequestRateLimiter({ now: clock.now, sleep: clock.sleep });
    const granted: number[] = [];
    for (let i = 0; i < 6; i += 1) {
      const { value: release } = await clock.drive(limiter.acquire(4));
      granted.push(clock.now());
      release!();
    }
    expect(granted).toEqual([0, 0, 0, 0, 0, 60_000]);
  });

  it("holds a request while four are in flight and refuses an aborted wait", async () => {
    const clock = fakeClock();
    const limiter = new RequestRateLimiter({ perMinute: 100, now: clock.now, sleep: clock.sleep });
    const releases = await Promise.all([1, 2, 3, 4].map(() => limiter.acquire(1)));
    const fifth = limiter.acquire(1);
    const abort = new AbortController();
    const sixth = limiter.acquire(1, abort.signal).catch((error: unknown) => error);
    await clock.flush();
    abort.abort();
    await expect(sixth).resolves.toBeInstanceOf(CancelledError);
    expect((await clock.drive(fifth)).settled).toBe(false);
    releases[0]();
    releases[0]();
    expect((await clock.drive(fifth)).settled).toBe(true);
    // The double release above counted once, so the fifth filled the freed place and a new request waits.
    await expect(Promise.race([limiter.acquire(1).then(() => "granted"), clock.flush().then(() => "waiting")])).resolves.toBe("waiting");
  });

  it("with every place taken waits for a release before it waits for the minute", async () => {
    const clock = fakeClock();
    const sleeps: number[] = [];
    const limiter = new RequestRateLimiter({ concurrency: 1, perMinute: 4, now: clock.now, sleep: (ms, signal) => (sleeps.push(ms), clock.sleep(ms, signal)) });
    const release = (await clock.drive(limiter.acquire(4))).value!;
    const second = limiter.acquire(4);
    expect((await clock.drive(second, { stopAt: 120_000 })).settled).toBe(false);
    expect(sleeps).toEqual([]);
    release();
    // Released, it still does not fit the minute, so now it sleeps until the first grant ages out.
    expect((await clock.drive(second)).settled).toBe(true);
    expect(sleeps).toEqual([60_000]);
  });

  it("admits a request dearer than the whole minute when no grant remains", async () => {
    const clock = fakeClock();
    const limiter = new RequestRateLimiter({ now: clock.now, sleep: clock.sleep });
    expect((await clock.drive(limiter.acquire(50))).settled).toBe(true);
  });
});

describe("drafting gate", () => {
  it.each([
    [3, false],
    [2, true],
  ])("with %i other agent runs, drafting proceeds at once: %s", async (others, proceeds) => {
    const clock = fakeClock();
    const limiter = new RequestRateLimiter({ now: clock.now, sleep: clock.sleep });
    let running = others;
    const gate = new DraftingGate(() => limiter, () => running, clock.sleep);
    const acquired = gate.acquire(4);
    expect((await clock.drive(acquired, { stopAt: 10_000 })).settled).toBe(proceeds);
    if (!proceeds) {
      running -= 1;
      expect((await clock.drive(acquired, { stopAt: 10_250 })).settled).toBe(true);
    }
    expect(gate.inFlight).toBe(1);
  });

  it("gives the limiter's place back when a wait is cancelled", async () => {
    const clock = fakeClock();
    const limiter = new RequestRateLimiter({ concurrency: 1, perMinute: 100, now: clock.now, sleep: clock.sleep });
    const gate = new DraftingGate(() => limiter, () => 3, clock.sleep);
    const abort = new AbortController();
    const waiting = clock.drive(gate.acquire(4, abort.signal), { stopAt: 1_000 });
    expect((await waiting).settled).toBe(false);
    abort.abort();
    await clock.flush();
    expect((await clock.drive(limiter.acquire(1), { stopAt: 1_000 })).settled).toBe(true);
    expect(gate.inFlight).toBe(0);
  });
});

describe("draft budget", () => {
  it("absorbs two rate limits with waits of 30 s and 60 s, charging every try", async () => {
    const clock = fakeClock();
    const sentAt: number[] = [];
    const { budget } = budgetWith(clock, async () => {
      sentAt.push(clock.now());
      if (sentAt.length <= 2) throw rateLimited;
      return reply("ok");
    });
    const { value } = await clock.drive(budget.dispatch([], undefined));
    expect(value?.content).toBe("ok");
    expect(sentAt).toEqual([0, 30_000, 90_000]);
    expect(budget.attemptsUsed).toBe(12);
  });

  it("stops as rate limited after the third refusal", async () => {
    const clock = fakeClock();
    const { budget } = budgetWith(clock, async () => Promise.reject(rateLimited));
    expect((await clock.drive(budget.dispatch([], undefined))).error).toBe(rateLimited);
    expect(budget.stop).toBe("rateLimited");
    expect(budget.attemptsUsed).toBe(12);
  });

  it("ends at once when cancelled during a rate-limit wait", async () => {
    const clock = fakeClock();
    const outer = new AbortController();
    const { budget } = budgetWith(clock, async () => Promise.reject(rateLimited), { signal: outer.signal });
    const dispatch = budget.dispatch([], undefined);
    expect((await clock.drive(dispatch, { stopAt: 0 })).settled).toBe(false);
    outer.abort();
    const after = await clock.drive(dispatch, { stopAt: 0 });
    expect(after.error).toBeInstanceOf(CancelledError);
    expect(budget.stop).toBe("cancelled");
    expect(clock.now()).toBe(0);
  });

  it("with 8 units held back allows 13 requests, then stops for the budget", async () => {
    const clock = fakeClock();
    const { budget } = budgetWith(clock, async () => reply("ok"));
    budget.reserveForLater = 8;
    let sent = 0;
    while (budget.canStartSection()) await budget.dispatch([], undefined).then(() => (sent += 1));
    expect(sent).toBe(13);
    expect(budget.stop).toBe("budget");
    // A request already under way may still use the last units; beyond them none is sent.
    await budget.dispatch([], undefined, undefined, undefined, true);
    await expect(budget.dispatch([], undefined, undefined, undefined, true)).rejects.toBeInstanceOf(BudgetError);
  });

  it("stops after the third transport failure in a row; a success resets the count", () => {
    const clock = fakeClock();
    const { budget } = budgetWith(clock, async () => reply("ok"));
    for (const outcome of ["transport", "timeout", "ok", "transport", "transport"] as const) {
      if (outcome === "ok") budget.noteSuccess();
      else budget.noteFailure(outcome);
    }
    expect(budget.stop).toBeNull();
    budget.noteFailure("parse");
    expect(budget.stop).toBeNull();
    budget.noteFailure("transport");
    expect(budget.stop).toEqual({ halt: "transport" });
  });

  it("cancels the request in flight at the deadline", async () => {
    const clock = fakeClock();
    const { budget, cancels } = budgetWith(clock, () => new Promise<ChatReply>(() => undefined), {}, { deadlineMs: 5_000 });
    expect((await clock.drive(budget.dispatch([], undefined))).error).toBeInstanceOf(DeadlineError);
    expect(cancels).toEqual([5_000]);
    expect(budget.stop).toBe("deadline");
    expect(budget.signal.aborted).toBe(true);
    expect(budget.mayCommit).toBe(false);
  });

  it("sends nothing when progress cannot be saved first", async () => {
    const clock = fakeClock();
    let sent = 0;
    const { budget } = budgetWith(clock, async () => ((sent += 1), reply("ok")));
    const outcome = await clock.drive(budget.dispatch([], undefined, async () => Promise.reject(new Error("disk full"))));
    expect(outcome.error).toBeInstanceOf(CheckpointError);
    expect(sent).toBe(0);
    expect(budget.stop).toBe("checkpoint");
    budget.setStop("budget");
    expect(budget.stop).toBe("checkpoint");
    budget.setStop("cancelled");
    expect(budget.stop).toBe("cancelled");
  });

  it.each([
    [{}, { attemptBudget: 64, attemptsPerCall: 4, deadlineMs: 1_200_000 }],
    [{ attemptBudget: -1, attemptsPerCall: 0, deadlineMs: Number.NaN }, { attemptBudget: 64, attemptsPerCall: 1, deadlineMs: 1_200_000 }],
    [{ attemptBudget: "9", rateLimitRetries: 0 }, { attemptBudget: 64, rateLimitRetries: 0 }],
  ])("options %j", (given, expected) => {
    expect(draftRunOptions(given)).toMatchObject(expected);
  });
});

describe("one call with one repair", () => {
  const good = JSON.stringify({ protocolVersion: 1, sectionId: "s1", outcome: "complete", bodyMarkdown: "Scope.", questions: [], evidenceIds: [] });

  function sectionCall(): DraftCall<SectionReply> {
    return {
      purpose: "section",
      sectionId: "s1",
      attemptId: "a1",
      texts: ["Write the scope."],
      policy: { search: true, readSections: true },
      snapshot: new Map([["s2", { title: "Scope", text: "Other text." }]]),
      messages: (nonce) => [{ role: "user", content: `BEGIN TASK ${nonce}\nWrite the scope.\nEND TASK ${nonce}` }],
      parse: (text, nonce) => parseSectionReply(text, { sectionId: "s1", evidenceIds: [], nonce, instructions: "Write the scope." }),
      restore: (value) => value,
      bodies: (masked, restored) => [{ sectionId: "s1", path: "$.bodyMarkdown", masked: masked.bodyMarkdown, restored: restored.bodyMarkdown }],
      shape: (value) => ({ bodies: [value.bodyMarkdown], questions: value.questions }),
    };
  }

  function callPorts(valid = true): DraftCallPorts {
    return {
      executeTool: async () => Promise.reject(new Error("no tools here")),
      validateBody: async () => (valid ? { ok: true } : { ok: false, category: "resource" }),
    };
  }

  async function run(answers: string[], ports = callPorts(), options = {}) {
    const clock = fakeClock();
    const seen: { messages: ChatMessage[]; tools: number }[] = [];
    const { budget } = budgetWith(
      clock,
      async (messages, tools) => {
        seen.push({ messages, tools: tools?.length ?? 0 });
        return reply(answers.shift() ?? "");
      },
      {},
      options,
    );
    const { value } = await clock.drive(runDraftCall(budget, sectionCall(), ports));
    return { result: value!, seen, budget };
  }

  it("accepts a reply that is valid after the repair turn, which offers no tools", async () => {
    const { result, seen } = await run(["Here you go!", good]);
    expect(result).toMatchObject({ ok: true, dispatched: 2, restored: { bodyMarkdown: "Scope." } });
    expect(seen.map((turn) => turn.tools)).toEqual([2, 0]);
    expect(seen[1].messages.slice(-2)).toEqual([
      { role: "assistant", content: "Here you go!" },
      {
        role: "user",
        content:
          "Your previous reply could not be used: it was not a single JSON object (there was text around it, or no object at all) (at $). Reply again with only the JSON object the instructions describe for section s1, and nothing else.",
      },
    ]);
  });

  it.each([
    ["an invalid reply twice", ["nope", ""], callPorts(), "parse"],
    ["a body refused twice by the final check", [good, good], callPorts(false), "resource"],
    ["a wrong section twice", [good.replace('"s1"', '"s9"'), good.replace('"s1"', '"s9"')], callPorts(), "validation"],
  ])("fails %s", async (_name, answers, ports, category) => {
    const { result } = await run(answers, ports);
    expect(result).toMatchObject({ ok: false, kind: "failed", category, dispatched: 2 });
  });

  it("repeats an empty reply as a placeholder and offers no search without lookups left", async () => {
    const { result, seen } = await run(["", good], callPorts(), { webLookupBudget: 0 });
    expect(result.ok).toBe(true);
    expect(seen[0].tools).toBe(1);
    expect(seen[1].messages.at(-2)).toEqual({ role: "assistant", content: "(empty reply)" });
  });

  it("counts web lookups against the draft and records the sections the model read", async () => {
    const calls = [
      { id: "c1", function: { name: "read_template_section", arguments: '{"sectionId":"s2"}' } },
      { id: "c2", function: { name: "read_template_section", arguments: '{"sectionId":"s7"}' } },
      { id: "c3", function: { name: "web_search", arguments: '{"query":"scope"}' } },
      { id: "c4", function: { name: "web_search", arguments: '{"query":"more"}' } },
    ];
    const clock = fakeClock();
    const offeredSets: string[][] = [];
    const toolsPerRequest: number[] = [];
    const answers: ChatReply[] = [{ ...reply(""), tool_calls: calls }, reply(good)];
    const { budget } = budgetWith(clock, async (_messages, tools) => (toolsPerRequest.push(tools?.length ?? 0), answers.shift()!), {}, { webLookupBudget: 1 });
    const ports: DraftCallPorts = {
      ...callPorts(),
      executeTool: async (call, offered) => {
        offeredSets.push([...offered]);
        return { resultJson: "{}", display: { id: call.id, name: "web_search", arguments: call.function.arguments, result: "{}" } };
      },
    };
    const { value } = await clock.drive(runDraftCall(budget, sectionCall(), ports));
    expect(value).toMatchObject({ ok: true, reads: ["s2"], webLookups: 1, dispatched: 2 });
    expect(budget.webUsed).toBe(1);
    expect(offeredSets).toHaveLength(3);
    expect(offeredSets[0]).toEqual(["web_search", "read_template_section"]);
    // The one lookup of the draft is spent, so the final request goes without tools.
    expect(toolsPerRequest).toEqual([2, 0]);
  });

  it("reports the deadline as the deadline, not as a cancel", async () => {
    const clock = fakeClock();
    const { budget, cancels } = budgetWith(clock, () => new Promise<ChatReply>(() => undefined), {}, { deadlineMs: 5_000 });
    const { value } = await clock.drive(runDraftCall(budget, sectionCall(), callPorts()));
    expect(value).toMatchObject({ ok: false, kind: "deadline", category: "deadline", dispatched: 1 });
    expect(cancels).toEqual([5_000]);
  });

  it("reports a budget stop as halted", async () => {
    const { result } = await run([good], callPorts(), { attemptBudget: 3 });
    expect(result).toMatchObject({ ok: false, kind: "halted", category: "budget", dispatched: 0 });
  });
});
