import type { ToolTurn } from "../changes/records";
import { isAppError } from "../host/errors";
import { buildAgentTools, isDocumentTool, type TemplateSectionText } from "../agent/agentTools";
import type { ChatGeneration, ChatMessage, ChatReply, ToolCall, ToolSchema } from "../agent/chatTypes";
import { mintEnvelopeNonce } from "../agent/prompts";
import { CancelledError, errorToolResult, runToolLoop, type ToolResult } from "../agent/toolLoop";
import type { DraftErrorCategory, ReplyQuestion } from "./draftLedger";
import { repairMessage, type BodyError, type DraftPurpose, type ReplyError, type ReplyNotice, type ReplyResult } from "./draftReplies";

// A drafting run's allowance of requests, web lookups and time, the one limiter
// that keeps every run of the window within the service's request rate, and the
// per-document gate that leaves room for the document's other agent work. Time
// is read only through the `now` and `sleep` ports.

export { CancelledError };

export class BudgetError extends Error {
  constructor() {
    super("budget");
    this.name = "BudgetError";
  }
}

export class DeadlineError extends Error {
  constructor() {
    super("deadline");
    this.name = "DeadlineError";
  }
}

export class HaltError extends Error {
  constructor() {
    super("halted");
    this.name = "HaltError";
  }
}

export class CheckpointError extends Error {
  constructor() {
    super("checkpoint");
    this.name = "CheckpointError";
  }
}

export type Sleep = (ms: number, signal?: AbortSignal) => Promise<void>;
export type Release = () => void;

export interface Clock {
  now(): number;
  sleep: Sleep;
}

/** The sleep port raced against the abort, so a port that ignores the signal still cannot hold a cancelled run. */
export function sleepUnlessAborted(sleep: Sleep, ms: number, signal?: AbortSignal): Promise<void> {
  if (signal?.aborted) return Promise.reject(new CancelledError());
  const timer = new AbortController();
  return new Promise<void>((resolve, reject) => {
    const onAbort = () => {
      timer.abort();
      reject(new CancelledError());
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    sleep(ms, timer.signal).then(
      () => {
        signal?.removeEventListener("abort", onAbort);
        resolve();
      },
      (error) => {
        signal?.removeEventListener("abort", onAbort);
        reject(signal?.aborted ? new CancelledError() : error);
      },
    );
  });
}

export type DraftErrorClass = { category: DraftErrorCategory; fatal: boolean };

/** How a failed request counts for the run; `isPrivacyError` is privacy mode's test, absent while it is off. */
export function classifyDraftError(error: unknown, isPrivacyError?: (error: unknown) => boolean): DraftErrorClass {
  if (isPrivacyError?.(error)) return { category: "privacy", fatal: true };
  if (error instanceof CancelledError) return { category: "cancelled", fatal: true };
  if (error instanceof DeadlineError) return { category: "deadline", fatal: true };
  if (error instanceof BudgetError) return { category: "budget", fatal: true };
  const code = isAppError(error) ? error.code : "";
  switch (code) {
    case "notConfigured":
      return { category: "unconfigured", fatal: true };
    case "dailyLimitReached":
      return { category: "dailyLimit", fatal: true };
    case "unauthorized":
    case "forbidden":
      return { category: "transport", fatal: true };
    case "timeout":
      return { category: "timeout", fatal: false };
    case "rateLimited":
    case "providerRateLimited":
      return { category: "rateLimited", fatal: true };
    default:
      return { category: "transport", fatal: false };
  }
}

const isRateLimited = (error: unknown) => isAppError(error) && (error.code === "rateLimited" || error.code === "providerRateLimited");

const WINDOW_MS = 60_000;

/** Keeps every drafting request of the window within the service's rate: cost units per minute and requests at once. */
export class RequestRateLimiter {
  private readonly perMinute: number;
  private readonly concurrency: number;
  private readonly clock: Clock;
  private grants: { at: number; cost: number }[] = [];
  private inFlight = 0;
  private waiters = new Set<() => void>();

  constructor({ perMinute = 20, concurrency = 4, now, sleep }: { perMinute?: number; concurrency?: number; now(): number; sleep: Sleep }) {
    this.perMinute = perMinute;
    this.concurrency = concurrency;
    this.clock = { now, sleep };
  }

  async acquire(cost: number, signal?: AbortSignal): Promise<Release> {
    for (;;) {
      if (signal?.aborted) throw new CancelledError();
      const now = this.clock.now();
      this.grants = this.grants.filter((grant) => now - grant.at < WINDOW_MS);
      const used = this.grants.reduce((sum, grant) => sum + grant.cost, 0);
      const fits = this.grants.length === 0 || used + cost <= this.perMinute;
      if (fits && this.inFlight < this.concurrency) {
        this.inFlight += 1;
        this.grants.push({ at: now, cost });
        let released = false;
        return () => {
          if (released) return;
          released = true;
          this.inFlight -= 1;
          for (const wake of [...this.waiters]) wake();
        };
      }
      // With every place taken only a release can help, whatever the minute allows.
      if (this.inFlight >= this.concurrency) await this.waitForRelease(signal);
      else await sleepUnlessAborted(this.clock.sleep, Math.max(1, this.grants[0].at + WINDOW_MS - now), signal);
    }
  }

  private waitForRelease(signal?: AbortSignal): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const done = () => {
        this.waiters.delete(done);
        signal?.removeEventListener("abort", onAbort);
        resolve();
      };
      const onAbort = () => {
        this.waiters.delete(done);
        reject(new CancelledError());
      };
      this.waiters.add(done);
      signal?.addEventListener("abort", onAbort, { once: true });
    });
  }
}

let shared: RequestRateLimiter | null = null;

/** The one limiter every drafting run of this window shares: four units a request, five requests a minute. */
export function sharedRequestRateLimiter(clock: Clock): RequestRateLimiter {
  shared ??= new RequestRateLimiter({ now: clock.now, sleep: clock.sleep });
  return shared;
}

/** What the gate needs of a document: its agent runs by key and its feedback batches. */
export interface DocumentAgentWork {
  runKeys(): Iterable<string>;
  batchStatuses(): Iterable<string>;
}

export function otherAgentWork(work: DocumentAgentWork): number {
  let count = 0;
  for (const key of work.runKeys()) if (!key.startsWith("template:")) count += 1;
  for (const status of work.batchStatuses()) if (status === "planning") count += 1;
  return count;
}

/** Drafting never takes the document's last agent place, so other agent work always finds one free. */
export class DraftingGate {
  private own = 0;
  private readonly capacity: number;
  private readonly pollMs: number;

  constructor(
    private readonly limiter: () => RequestRateLimiter,
    private readonly others: () => number,
    private readonly sleep: Sleep,
    { capacity = 4, pollMs = 250 }: { capacity?: number; pollMs?: number } = {},
  ) {
    this.capacity = capacity;
    this.pollMs = pollMs;
  }

  get inFlight(): number {
    return this.own;
  }

  async acquire(cost: number, signal?: AbortSignal): Promise<Release> {
    const releaseLimiter = await this.limiter().acquire(cost, signal);
    try {
      while (this.others() + this.own + 1 >= this.capacity) await sleepUnlessAborted(this.sleep, this.pollMs, signal);
    } catch (error) {
      releaseLimiter();
      throw error;
    }
    this.own += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.own -= 1;
      releaseLimiter();
    };
  }
}

export interface DraftRunOptions {
  attemptBudget: number;
  webLookupBudget: number;
  attemptsPerCall: number;
  deadlineMs: number;
  rateLimitRetries: number;
  rateLimitBackoffMs: number;
}

export const DRAFT_RUN_DEFAULTS: Readonly<DraftRunOptions> = {
  attemptBudget: 64,
  webLookupBudget: 16,
  attemptsPerCall: 4,
  deadlineMs: 1_200_000,
  rateLimitRetries: 2,
  rateLimitBackoffMs: 30_000,
};

const usable = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0;

/** The options with every missing, non-finite or negative value at its default. */
export function draftRunOptions(given: Partial<Record<keyof DraftRunOptions, unknown>> = {}): DraftRunOptions {
  const options = { ...DRAFT_RUN_DEFAULTS };
  for (const key of Object.keys(DRAFT_RUN_DEFAULTS) as (keyof DraftRunOptions)[]) {
    const value = given[key];
    if (usable(value)) options[key] = value;
  }
  options.attemptsPerCall = Math.max(1, options.attemptsPerCall);
  return options;
}

export type DraftStop = null | "cancelled" | "stale" | "checkpoint" | "deadline" | "budget" | "rateLimited" | { halt: DraftErrorCategory };

const precedence = (stop: DraftStop): number => (stop === "cancelled" ? 3 : stop === "stale" ? 2 : stop === "checkpoint" ? 1 : 0);

export interface DraftBudgetPorts extends Clock {
  /** The run's outer abort signal. */
  signal?: AbortSignal;
  limiter: { acquire(cost: number, signal?: AbortSignal): Promise<Release> };
  chat(messages: ChatMessage[], tools: ToolSchema[] | undefined, signal: AbortSignal): Promise<ChatReply>;
  cancelInFlight(): void;
}

const TRANSPORT_STOP_AFTER = 3;

/** One run's allowance; every model request of the run goes through `dispatch`. */
export class DraftBudget {
  attemptsUsed = 0;
  webUsed = 0;
  reserveForLater = 0;
  stop: DraftStop = null;
  consecutiveTransportFailures = 0;
  readonly deadline: number;
  readonly options: DraftRunOptions;
  private readonly controller = new AbortController();

  constructor(
    private readonly ports: DraftBudgetPorts,
    options: Partial<Record<keyof DraftRunOptions, unknown>> = {},
  ) {
    this.options = draftRunOptions(options);
    this.deadline = ports.now() + this.options.deadlineMs;
    if (ports.signal?.aborted) this.setStop("cancelled");
    else ports.signal?.addEventListener("abort", () => this.setStop("cancelled"), { once: true });
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get unitsLeft(): number {
    return this.options.attemptBudget - this.reserveForLater - this.attemptsUsed;
  }

  get lookupsLeft(): number {
    return Math.max(0, this.options.webLookupBudget - this.webUsed);
  }

  now(): number {
    return this.ports.now();
  }

  get timeLeft(): number {
    return Math.max(0, this.deadline - this.ports.now());
  }

  setStop(stop: Exclude<DraftStop, null>): void {
    if (this.stop !== null && precedence(this.stop) >= precedence(stop)) return;
    this.stop = stop;
    if (stop === "cancelled" || stop === "deadline") this.controller.abort();
  }

  /** Work may still be kept: not cancelled, past its deadline, stale or unsaved. */
  get mayCommit(): boolean {
    const stop = this.stop;
    const blocked = stop === "cancelled" || stop === "deadline" || stop === "stale" || stop === "checkpoint";
    return !blocked && !this.ports.signal?.aborted;
  }

  private deadlineStep(): never {
    this.setStop("deadline");
    this.ports.cancelInFlight();
    throw new DeadlineError();
  }

  checkStop(finishingCharged = false): void {
    if (this.stop === "cancelled" || this.ports.signal?.aborted) throw new CancelledError();
    if (this.stop === "deadline" || this.ports.now() >= this.deadline) this.deadlineStep();
    if (this.stop === null || (finishingCharged && this.stop === "budget")) return;
    throw new HaltError();
  }

  /** Races an operation against the time left; a lost race runs the deadline step. */
  async raceDeadline<T>(operation: Promise<T>, onLate?: (value: T) => void): Promise<T> {
    const left = this.deadline - this.ports.now();
    if (left <= 0) {
      void operation.then(onLate, () => undefined);
      this.deadlineStep();
    }
    const timer = new AbortController();
    let late = false;
    const expiry = this.ports.sleep(left, timer.signal).then(
      () => "deadline" as const,
      () => new Promise<never>(() => undefined),
    );
    try {
      const winner = await Promise.race([operation.then((value) => ({ value })), expiry]);
      if (winner === "deadline") {
        late = true;
        void operation.then(onLate, () => undefined);
        this.deadlineStep();
      }
      return (winner as { value: T }).value;
    } finally {
      if (!late) timer.abort();
    }
  }

  /** The third transport or timeout failure in a row stops the run with that category. */
  noteFailure(category: DraftErrorCategory): void {
    if (category !== "transport" && category !== "timeout") return;
    this.consecutiveTransportFailures += 1;
    if (this.consecutiveTransportFailures >= TRANSPORT_STOP_AFTER) this.setStop({ halt: category });
  }

  noteSuccess(): void {
    this.consecutiveTransportFailures = 0;
  }

  /** A new section needs room for its request and one more; short of that the run stops for the budget. */
  canStartSection(): boolean {
    if (this.stop !== null) return false;
    if (this.unitsLeft >= 2 * this.options.attemptsPerCall) return true;
    this.setStop("budget");
    return false;
  }

  private ensureUnits(): void {
    if (this.unitsLeft < this.options.attemptsPerCall) {
      this.setStop("budget");
      throw new BudgetError();
    }
  }

  /**
   * One model request: charged, gated, saved before it leaves, raced against the
   * deadline; a rate-limited reply is retried after 30 s, then 60 s.
   */
  async dispatch(
    messages: ChatMessage[],
    tools: ToolSchema[] | undefined,
    beforeDispatch: (units: number) => Promise<void> = async () => undefined,
    onDispatched: () => void = () => undefined,
    finishingCharged = false,
  ): Promise<ChatReply> {
    const cost = this.options.attemptsPerCall;
    for (let retry = 0; ; ) {
      this.checkStop(finishingCharged);
      this.ensureUnits();
      const release = await this.raceDeadline(this.ports.limiter.acquire(cost, this.signal), (late) => late());
      try {
        this.checkStop(finishingCharged);
        this.ensureUnits();
        this.attemptsUsed += cost;
        try {
          await beforeDispatch(cost);
        } catch {
          this.setStop("checkpoint");
          throw new CheckpointError();
        }
        const sent = this.ports.chat(messages, tools, this.signal);
        onDispatched();
        return await this.raceDeadline(sent);
      } catch (error) {
        if (!isRateLimited(error)) throw error;
        if (retry >= this.options.rateLimitRetries) {
          this.setStop("rateLimited");
          throw error;
        }
        retry += 1;
        const wait = this.options.rateLimitBackoffMs * retry;
        if (this.ports.now() + wait >= this.deadline) this.deadlineStep();
        release();
        await sleepUnlessAborted(this.ports.sleep, wait, this.signal);
      } finally {
        release();
      }
    }
  }
}

export const WEB_LOOKUP_LIMIT_TEXT = "The web lookup limit for this draft has been reached. Answer with what you have.";
const EMPTY_REPLY = "(empty reply)";
const TOO_LONG_TO_REPEAT = "(The previous reply was too long to repeat here.)";
const TURN_MS = 120_000;
const FREE_STEPS = 6;
const WEB_PER_TURN = 4;
const RECORD_TEXT_LIMIT = 20_000;
const RECORD_BODY_LIMIT = 1_000_000;

export interface DraftPolicy {
  search: boolean;
  readSections: boolean;
}

export interface DraftBodyCheck {
  sectionId: string;
  path: string;
  masked: string;
  restored: string;
}

export interface ReplyShape {
  bodies: string[];
  questions: ReplyQuestion[];
}

/** One request chain: how to build its messages, read its reply and find the bodies to check. */
export interface DraftCall<R> {
  purpose: DraftPurpose;
  sectionId?: string;
  attemptId: string;
  /** Every text the prompt carries, so the envelope nonce collides with none. */
  texts: readonly string[];
  policy: DraftPolicy;
  /** The sections read_template_section may read: id → title and text, null when not yet drafted. */
  snapshot: ReadonlyMap<string, TemplateSectionText>;
  /** The opening messages; `offer` is what this turn offers of web search. */
  messages(nonce: string, offer: { search: boolean; maxLookups: number }): ChatMessage[];
  parse(text: string, nonce: string): ReplyResult<R>;
  restore(reply: R): R;
  bodies(masked: R, restored: R): DraftBodyCheck[];
  shape(reply: R): ReplyShape;
  /** The step run before each request leaves (a checkpoint). */
  beforeDispatch?(units: number): Promise<void>;
}

export interface DraftCallPorts {
  random?(count: number): Uint8Array;
  executeTool(call: ToolCall, offered: readonly string[], snapshot: ReadonlyMap<string, TemplateSectionText>, nextCite: () => number): Promise<ToolResult>;
  validateBody(body: { sectionId: string; masked: string; restored: string }): Promise<{ ok: true } | { ok: false; category: "resource" | "validation" }>;
  screenToolCalls?(calls: ToolCall[]): Promise<ToolCall[]>;
  screenAssistantText?(text: string): Promise<string>;
  isPrivacyError?(error: unknown): boolean;
}

export type DraftCallResult<R> =
  | {
      ok: true;
      masked: R;
      restored: R;
      notices: ReplyNotice[];
      generation?: ChatGeneration;
      reads: string[];
      toolTurns: ToolTurn[];
      dispatched: number;
      webLookups: number;
    }
  | {
      ok: false;
      kind: "cancelled" | "deadline" | "halted" | "failed";
      category: DraftErrorCategory;
      protocol?: ReplyError | BodyError;
      error?: unknown;
      dispatched: number;
      webLookups: number;
    };

type Attempt<R> =
  | { ok: true; masked: R; restored: R; notices: ReplyNotice[] }
  | { ok: false; error: ReplyError | BodyError; tooLarge: boolean };

const PARSE_CATEGORIES = new Set(["size", "empty", "refusal", "prose", "json", "shape"]);

function overRecordLimits(shape: ReplyShape): boolean {
  const long = (text: string | undefined) => text !== undefined && text.length > RECORD_TEXT_LIMIT;
  if (shape.bodies.some((body) => body.length > RECORD_BODY_LIMIT)) return true;
  return shape.questions.some(
    (question) =>
      long(question.text) || long(question.reason) || long(question.label) || question.choices.some(long) ||
      (question.anchorHint?.kind === "after" && long(question.anchorHint.quote)),
  );
}

class RecordLimitError extends Error {}

function failureCategory(error: ReplyError | BodyError): DraftErrorCategory {
  if ("body" in error) return error.category;
  if (PARSE_CATEGORIES.has(error.category)) return "parse";
  return error.category === "leakage" ? "leakage" : "validation";
}

/** The category a halted call reports: the stop's reason where it has one. */
export function stopCategory(stop: DraftStop): DraftErrorCategory {
  if (stop === "budget" || stop === "rateLimited" || stop === "stale" || stop === "cancelled" || stop === "deadline") return stop;
  if (stop !== null && typeof stop === "object") return stop.halt;
  return "transport";
}

/** One call with at most one repair turn; never throws. */
export async function runDraftCall<R>(tracker: DraftBudget, call: DraftCall<R>, ports: DraftCallPorts): Promise<DraftCallResult<R>> {
  let dispatched = 0;
  let webLookups = 0;
  const reads = new Set<string>();
  const toolTurns: ToolTurn[] = [];
  let generation: ChatGeneration | undefined;

  const lookupsAtStart = tracker.lookupsLeft;
  const offerSearch = call.policy.search && lookupsAtStart > 0;
  const tools = buildAgentTools({ search: offerSearch, readTemplateSection: call.policy.readSections });
  const offered = (tools ?? []).map((tool) => tool.function.name);
  let nonce = "";

  const execute = async (toolCall: ToolCall, nextCite: () => number): Promise<ToolResult> => {
    const name = toolCall.function.name;
    if (name === "web_search") {
      if (tracker.lookupsLeft <= 0) return errorToolResult(toolCall, WEB_LOOKUP_LIMIT_TEXT, { error: "limit" });
      tracker.webUsed += 1;
      webLookups += 1;
    }
    if (name === "read_template_section") {
      try {
        const id = (JSON.parse(toolCall.function.arguments) as { sectionId?: unknown }).sectionId;
        if (typeof id === "string" && call.snapshot.has(id)) reads.add(id);
      } catch {
        // The tool answers malformed arguments itself.
      }
    }
    return ports.executeTool(toolCall, offered, call.snapshot, nextCite);
  };

  const turn = async (messages: ChatMessage[], withTools: boolean) => {
    const result = await runToolLoop(messages, {
      chat: (sent, sentTools) => tracker.dispatch(sent, sentTools, async (units) => call.beforeDispatch?.(units), () => (dispatched += 1)),
      tools: withTools ? tools : undefined,
      executeTool: execute,
      isFreeTool: isDocumentTool,
      maxSteps: withTools && offerSearch ? Math.min(WEB_PER_TURN, lookupsAtStart) : 1,
      maxFreeSteps: FREE_STEPS,
      budgetMs: Math.max(0, Math.min(TURN_MS, tracker.timeLeft)),
      now: () => tracker.now(),
      signal: tracker.signal,
      screenToolCalls: ports.screenToolCalls,
      screenAssistantText: ports.screenAssistantText,
    });
    toolTurns.push(...result.toolTurns);
    if (result.generation) generation = result.generation;
    return result.text;
  };

  const judge = async (text: string): Promise<Attempt<R>> => {
    const parsed = call.parse(text, nonce);
    if (!parsed.ok) return { ok: false, error: parsed.error, tooLarge: parsed.error.category === "size" };
    const restored = call.restore(parsed.result);
    if (overRecordLimits(call.shape(restored))) throw new RecordLimitError();
    for (const body of call.bodies(parsed.result, restored)) {
      const checked = await ports.validateBody({ sectionId: body.sectionId, masked: body.masked, restored: body.restored });
      if (!checked.ok) return { ok: false, error: { category: checked.category, path: body.path, body: true }, tooLarge: false };
    }
    return { ok: true, masked: parsed.result, restored, notices: parsed.notices };
  };

  const failed = (kind: "cancelled" | "deadline" | "halted" | "failed", category: DraftErrorCategory, extra: { protocol?: ReplyError | BodyError; error?: unknown } = {}) =>
    ({ ok: false as const, kind, category, ...extra, dispatched, webLookups });

  try {
    nonce = mintEnvelopeNonce(call.texts, ports.random);
    const opening = call.messages(nonce, { search: offerSearch, maxLookups: Math.min(WEB_PER_TURN, lookupsAtStart) });
    const first = await turn(opening, true);
    let verdict = await judge(first);
    if (!verdict.ok) {
      const screened = first.trim() === "" ? EMPTY_REPLY : verdict.tooLarge ? TOO_LONG_TO_REPEAT : ports.screenAssistantText ? await ports.screenAssistantText(first) : first;
      const repair: ChatMessage[] = [
        ...opening,
        { role: "assistant", content: screened },
        { role: "user", content: repairMessage(verdict.error, call.purpose, call.sectionId) },
      ];
      verdict = await judge(await turn(repair, false));
      if (!verdict.ok) return failed("failed", failureCategory(verdict.error), { protocol: verdict.error });
    }
    const result: DraftCallResult<R> = { ok: true, masked: verdict.masked, restored: verdict.restored, notices: verdict.notices, reads: [...reads], toolTurns, dispatched, webLookups };
    if (generation) result.generation = generation;
    return result;
  } catch (error) {
    if (error instanceof RecordLimitError) return failed("failed", "validation");
    // The tool loop reports any abort of the run's signal as a cancel; the stop says which it was.
    if (error instanceof DeadlineError || (error instanceof CancelledError && tracker.stop === "deadline")) return failed("deadline", "deadline", { error });
    if (error instanceof CancelledError) return failed("cancelled", "cancelled", { error });
    if (error instanceof HaltError || error instanceof BudgetError || error instanceof CheckpointError) return failed("halted", stopCategory(tracker.stop), { error });
    return failed("failed", classifyDraftError(error, ports.isPrivacyError).category, { error });
  }
}
