import type { TemplateSectionText } from "../agent/agentTools";
import type { TemplateContract } from "../formats/templateFile";
import {
  applyCorrection, countSectionAttempt, markSectionRunning, newDraftLedger, recordSectionResult, resumeDraftLedger, setSectionState,
  updateDraftRun, type DraftErrorCategory, type DraftLedger, type SectionRead,
} from "./draftLedger";
import { draftingOrder, taskSections } from "./draftPlan";
import { DRAFTED_LIMIT_BYTES, fitsRequest, sectionPath, serialQueue, utf8Length } from "./draftPieces";
import { buildTemplateMessages, promptTexts, type OutlineStatus, type TemplatePromptInputs } from "./draftPrompts";
import {
  parseCorrectionsReply, parseSectionReply, restoreCorrectionsReply, restoreSectionReply, type CorrectionsReply, type ReplyNotice,
  type SectionReply,
} from "./draftReplies";
import {
  classifyDraftError, DraftBudget, runDraftCall, type Clock, type DraftCall, type DraftCallPorts, type DraftCallResult, type DraftRunOptions,
  type Release,
} from "./draftRuns";

// One drafting run: every task section written in dependency order by up to
// three interleaved workers, one consistency pass over the whole draft, and
// every step's progress handed to the caller as a whole ledger. Checkpoints and
// commits go through one queue, so the caller sees them strictly in order.

export interface DraftEvidence {
  id: string;
  label: string;
  text: string;
}

export interface DraftDocumentRequest {
  runId: string;
  contract: TemplateContract;
  brief: string;
  evidence: DraftEvidence[];
  search: boolean;
  privacy: boolean;
  ledger?: DraftLedger;
  options?: Partial<Record<keyof DraftRunOptions | "workers" | "coordination", unknown>>;
}

export interface StepInfo {
  reason: "start" | "dispatch" | "settled" | "section" | "coordination";
  sectionId?: string;
}

/** What a run needs of the window: time, ids, the model, masking and the record. */
export interface DraftingPorts extends Clock, DraftCallPorts {
  mintId(): string;
  signal?: AbortSignal;
  limiter: { acquire(cost: number, signal?: AbortSignal): Promise<Release> };
  chat: ConstructorParameters<typeof DraftBudget>[0]["chat"];
  screen(text: string): Promise<string> | string;
  restore(text: string): string;
  hash(text: string): string;
  cancelInFlight(): void;
}

export interface DraftDocumentPorts extends DraftingPorts {
  checkpoint(ledger: DraftLedger, info: StepInfo): Promise<void>;
  /** True: kept. False: the record moved on. "invalid": the record would not pass its check, so nothing was kept. */
  commitResult(ledger: DraftLedger, info: StepInfo): Promise<boolean | "invalid">;
}

export type DraftNotices = Record<string, ReplyNotice[]>;

export type DraftDocumentResult =
  | { kind: "ready"; ledger: DraftLedger; notices: DraftNotices; coordinationError?: DraftErrorCategory }
  | { kind: "paused"; ledger: DraftLedger; reason: "deadline" | "budget" | "rateLimited"; notices: DraftNotices }
  | { kind: "failed"; ledger: DraftLedger; reason: DraftErrorCategory; failed: string[]; blocked: string[]; notices: DraftNotices }
  | { kind: "cancelled"; ledger: DraftLedger }
  | { kind: "stopped"; ledger: DraftLedger; reason: "checkpoint" | "stale" }
  | { kind: "refused"; reason: "noTasks" | "invalidContract" | "contextTooLarge"; sectionId?: string };

type CommitOutcome = "ok" | "stale" | "failed" | "invalid";

interface Screened {
  guidance: string;
  titles: Map<string, string>;
  brief: string;
  evidence: DraftEvidence[];
  instructions: Map<string, string>;
}

interface Pieces {
  inputs: TemplatePromptInputs;
  reads: SectionRead[];
  snapshot: Map<string, TemplateSectionText>;
}

const fatalCategory = (category: DraftErrorCategory) => classifyFatal.has(category);
const classifyFatal = new Set<DraftErrorCategory>(["privacy", "unconfigured", "dailyLimit", "rateLimited"]);

export async function draftDocument(request: DraftDocumentRequest, ports: DraftDocumentPorts): Promise<DraftDocumentResult> {
  const { contract } = request;
  const tasks = taskSections(contract);
  if (tasks.length === 0) return { kind: "refused", reason: "noTasks" };
  const order = draftingOrder(contract);
  if (!order.ok) return { kind: "refused", reason: "invalidContract" };

  const options = request.options ?? {};
  const workersOption = typeof options.workers === "number" && Number.isFinite(options.workers) ? Math.floor(options.workers) : 1;
  const workers = Math.min(3, Math.max(1, workersOption));
  const coordinationOn = options.coordination !== false;
  const budget = new DraftBudget(ports, options);
  const perCall = budget.options.attemptsPerCall;
  const sectionsById = new Map(contract.sections.map((section) => [section.id, section]));

  let ledger = request.ledger ? resumeDraftLedger(request.ledger, contract, ports.now()) : newDraftLedger(request.runId, contract, ports.now());
  const queue = serialQueue();
  const notices: DraftNotices = {};
  const entry = (id: string) => ledger.sections.find((section) => section.sectionId === id)!;
  const isGenerated = (id: string) => entry(id).state === "generated";

  const checkpoint = (info: StepInfo) => queue(() => ports.checkpoint(ledger, info));
  // A commit replays its change on the ledger as it is when the caller answers,
  // with the same minted ids, so interleaved workers never lose each other's steps.
  const commit = (change: (current: DraftLedger, newId: () => string) => DraftLedger, info: StepInfo) =>
    queue(async (): Promise<CommitOutcome> => {
      const ids: string[] = [];
      const minting = () => {
        const id = ports.mintId();
        ids.push(id);
        return id;
      };
      const replaying = () => {
        let at = 0;
        return () => ids[at++] ?? ports.mintId();
      };
      const next = change(ledger, minting);
      let kept: boolean | "invalid";
      try {
        kept = await ports.commitResult(next, info);
      } catch {
        ledger = change(ledger, replaying());
        return "failed";
      }
      if (kept === "invalid") return "invalid";
      if (!kept) return "stale";
      ledger = change(ledger, replaying());
      return "ok";
    });

  ledger = updateDraftRun(ledger, { state: "running", error: undefined }, ports.now());
  try {
    await checkpoint({ reason: "start" });
  } catch {
    ledger = updateDraftRun(ledger, { state: "paused" }, ports.now());
    return { kind: "stopped", ledger, reason: "checkpoint" };
  }

  const failRun = (category: DraftErrorCategory, failed: string[] = [], blocked: string[] = []): DraftDocumentResult => {
    ledger = updateDraftRun(ledger, { state: "failed", error: category }, ports.now());
    return { kind: "failed", ledger, reason: category, failed, blocked, notices };
  };

  // The inputs are screened once; drafted bodies are screened as they are shown, cached by text.
  let screened: Screened;
  try {
    const screen = async (text: string) => ports.screen(text);
    const titles = new Map<string, string>();
    const instructions = new Map<string, string>();
    for (const section of contract.sections) titles.set(section.id, await screen(section.titleText));
    for (const section of tasks) instructions.set(section.id, await screen(section.instructions));
    const evidence: DraftEvidence[] = [];
    for (const item of request.evidence) evidence.push({ id: item.id, label: await screen(item.label), text: await screen(item.text) });
    screened = { guidance: await screen(contract.preamble), titles, brief: await screen(request.brief), evidence, instructions };
  } catch (error) {
    return failRun(classifyDraftError(error, ports.isPrivacyError).category);
  }
  const bodyCache = new Map<string, Promise<string>>();
  const screenBody = (text: string) => {
    let found = bodyCache.get(text);
    if (!found) {
      found = Promise.resolve(ports.screen(text));
      bodyCache.set(text, found);
    }
    return found;
  };
  const evidenceIds = request.evidence.map((item) => item.id);
  const readHash = (id: string) => {
    const section = entry(id);
    return section.bodyHash ?? ports.hash(section.staged ?? "");
  };

  /** The prompt pieces for one section, or for the consistency pass when `target` is null. */
  const buildPieces = async (target: string | null, failedIds: ReadonlySet<string>): Promise<{ full: Pieces; gapsOnly: Pieces; bare: Pieces }> => {
    const targetSection = target ? sectionsById.get(target)! : null;
    const dependencies = new Set(targetSection?.after ?? []);
    const generated = ledger.sections.filter((section) => section.state === "generated" && section.sectionId !== target);
    const ordered = [...generated.filter((section) => dependencies.has(section.sectionId)), ...generated.filter((section) => !dependencies.has(section.sectionId))];
    const drafted: { id: string; text: string }[] = [];
    const reads: SectionRead[] = [];
    let total = 0;
    for (const section of ordered) {
      const text = await screenBody(section.staged ?? "");
      const size = utf8Length(text);
      if (total + size > DRAFTED_LIMIT_BYTES) continue;
      total += size;
      drafted.push({ id: section.sectionId, text });
      reads.push({ sectionId: section.sectionId, hash: readHash(section.sectionId) });
    }
    const gaps: TemplatePromptInputs["gaps"] = [];
    for (const question of ledger.questions) {
      if (question.key === undefined) continue;
      const outside = question.locations.find((location) => location.sectionId !== target);
      if (!outside) continue;
      gaps.push({ sectionId: outside.sectionId, key: question.key, question: await ports.screen(question.text) });
    }
    const snapshot = new Map<string, TemplateSectionText>();
    for (const section of contract.sections) {
      if (section.id === target) continue;
      const title = screened.titles.get(section.id) ?? "";
      if (!section.task) snapshot.set(section.id, { title, text: "" });
      else {
        const state = entry(section.id);
        snapshot.set(section.id, { title, text: state.state === "generated" ? await screenBody(state.staged ?? "") : null });
      }
    }
    const outlineWith = (shown: ReadonlySet<string>) =>
      contract.sections.map((section) => {
        let status: OutlineStatus;
        if (section.id === target) status = "target";
        else if (!section.task) status = "container";
        else if (shown.has(section.id)) status = "drafted";
        else if (isGenerated(section.id)) status = "unshown";
        else if (entry(section.id).state === "failed" || failedIds.has(section.id)) status = "failed";
        else status = "pending";
        return { id: section.id, level: section.level, title: screened.titles.get(section.id) ?? "", status };
      });
    const base = {
      guidance: screened.guidance,
      brief: screened.brief,
      evidence: screened.evidence,
      answers: [],
      ...(targetSection ? { section: { id: targetSection.id, path: sectionPath(contract, targetSection.id), instructions: screened.instructions.get(targetSection.id) ?? "" } } : {}),
    };
    const shown = new Set(drafted.map((item) => item.id));
    const full: Pieces = { inputs: { ...base, outline: outlineWith(shown), drafted, gaps }, reads, snapshot };
    const gapsOnly: Pieces = { inputs: { ...base, outline: outlineWith(new Set()), drafted: [], gaps }, reads: [], snapshot };
    const bare: Pieces = { inputs: { ...base, outline: outlineWith(new Set()), drafted: [], gaps: [] }, reads: [], snapshot };
    return { full, gapsOnly, bare };
  };

  const kind = (target: string | null) => (target ? "section" : "coordination") as "section" | "coordination";
  const fit = (target: string | null, pieces: { full: Pieces; gapsOnly: Pieces; bare: Pieces }): Pieces | null =>
    [pieces.full, pieces.gapsOnly, pieces.bare].find((candidate) => fitsRequest("generate", kind(target), candidate.inputs, request.privacy)) ?? null;

  // Nothing is sent when a section could never be asked for, even without its neighbours.
  for (const section of tasks) {
    if (isGenerated(section.id)) continue;
    const { bare } = await buildPieces(section.id, new Set());
    if (!fitsRequest("generate", "section", bare.inputs, request.privacy)) {
      ledger = updateDraftRun(ledger, { state: "failed", error: "budget" }, ports.now());
      return { kind: "refused", reason: "contextTooLarge", sectionId: section.id };
    }
  }

  const coordinationWanted = coordinationOn && tasks.length > 1 && ledger.run.coordination === "pending";
  if (coordinationWanted) budget.reserveForLater = 2 * perCall;

  const taken = new Set<string>();
  const failedIds = new Set<string>();
  const blocked = new Set<string>();
  let running = 0;
  let firstFailure: DraftErrorCategory | null = null;
  const finishWaiters = new Set<() => void>();
  const finished = () => new Promise<void>((resolve) => finishWaiters.add(resolve));
  const wake = () => {
    for (const resolve of [...finishWaiters]) resolve();
    finishWaiters.clear();
  };
  const noteFailure = (category: DraftErrorCategory) => (firstFailure ??= category);

  const pick = (): string | null => {
    for (const id of order.order) {
      if (taken.has(id) || isGenerated(id)) continue;
      const after = sectionsById.get(id)!.after;
      if (after.some((dependency) => failedIds.has(dependency) || blocked.has(dependency))) {
        blocked.add(id);
        taken.add(id);
        continue;
      }
      if (after.every(isGenerated)) return id;
    }
    return null;
  };

  const sectionPolicy = { search: request.search, readSections: true };

  const draftOne = async (id: string): Promise<void> => {
    const attemptId = ports.mintId();
    ledger = markSectionRunning(ledger, id, ports.now());
    let pieces: Pieces | null;
    try {
      pieces = fit(id, await buildPieces(id, failedIds));
    } catch (error) {
      const { category, fatal } = classifyDraftError(error, ports.isPrivacyError);
      ledger = setSectionState(ledger, id, "queued", ports.now());
      if (fatal) budget.setStop({ halt: category });
      else {
        ledger = setSectionState(ledger, id, "failed", ports.now(), category);
        failedIds.add(id);
        noteFailure(category);
      }
      return;
    }
    if (!pieces) {
      ledger = setSectionState(ledger, id, "failed", ports.now(), "budget");
      failedIds.add(id);
      noteFailure("budget");
      return;
    }
    const chosen = pieces;
    const instructions = screened.instructions.get(id) ?? "";
    let counted = false;
    const call: DraftCall<SectionReply> = {
      purpose: "section",
      sectionId: id,
      attemptId,
      texts: promptTexts(chosen.inputs),
      policy: sectionPolicy,
      snapshot: chosen.snapshot,
      messages: (nonce, offer) =>
        buildTemplateMessages("generate", "section", chosen.inputs, nonce, { search: offer.search, maxLookups: offer.maxLookups, readTemplateSection: true, privacy: request.privacy }),
      parse: (text, nonce) => parseSectionReply(text, { sectionId: id, evidenceIds, nonce, instructions }),
      restore: (reply) => restoreSectionReply(reply, ports.restore),
      bodies: (masked, restored) => [{ sectionId: id, path: "$.bodyMarkdown", masked: masked.bodyMarkdown, restored: restored.bodyMarkdown }],
      shape: (reply) => ({ bodies: [reply.bodyMarkdown], questions: reply.questions }),
      beforeDispatch: async (units) => {
        if (!counted) ledger = countSectionAttempt(ledger, id, ports.now());
        counted = true;
        ledger = updateDraftRun(ledger, { reservedAttempts: ledger.run.reservedAttempts + units }, ports.now());
        await checkpoint({ reason: "dispatch", sectionId: id });
      },
    };
    const result: DraftCallResult<SectionReply> = await runDraftCall(budget, call, ports);
    if (result.webLookups > 0) ledger = updateDraftRun(ledger, { webLookups: ledger.run.webLookups + result.webLookups }, ports.now());
    if (!result.ok) {
      const sent = result.dispatched > 0;
      if (result.kind === "cancelled") ledger = setSectionState(ledger, id, "cancelled", ports.now());
      else if (result.kind === "deadline") ledger = sent ? setSectionState(ledger, id, "interrupted", ports.now(), "deadline") : setSectionState(ledger, id, "queued", ports.now());
      else if (result.kind === "halted") {
        const stop = budget.stop;
        if (sent && stop !== "checkpoint") {
          const reason: DraftErrorCategory =
            stop === "budget" || stop === "rateLimited" ? stop : stop !== null && typeof stop === "object" ? stop.halt : "transport";
          ledger = setSectionState(ledger, id, "failed", ports.now(), reason);
          failedIds.add(id);
          noteFailure(reason);
        } else ledger = setSectionState(ledger, id, "queued", ports.now());
      } else {
        ledger = setSectionState(ledger, id, "failed", ports.now(), result.category);
        failedIds.add(id);
        noteFailure(result.category);
        if (result.category === "rateLimited") budget.setStop("rateLimited");
        else if (fatalCategory(result.category) || (result.error !== undefined && classifyDraftError(result.error, ports.isPrivacyError).fatal)) {
          budget.setStop({ halt: result.category });
        } else budget.noteFailure(result.category);
      }
      return;
    }
    budget.noteSuccess();
    if (!budget.mayCommit) {
      ledger = budget.stop === "deadline" ? setSectionState(ledger, id, "interrupted", ports.now(), "deadline") : setSectionState(ledger, id, "cancelled", ports.now());
      return;
    }
    const modelReads = result.reads.filter((read) => read !== id && isGenerated(read) && !chosen.reads.some((shown) => shown.sectionId === read));
    const reads = [...chosen.reads, ...modelReads.map((read) => ({ sectionId: read, hash: readHash(read) }))];
    const reply = result.restored;
    const bodyHash = ports.hash(reply.bodyMarkdown);
    const generationId = result.generation?.id;
    if (result.notices.length > 0) notices[id] = result.notices;
    const outcome = await commit(
      (current, newId) => recordSectionResult(current, id, attemptId, reply, { bodyHash, reads, ...(generationId ? { generationId } : {}), now: ports.now() }, newId),
      { reason: "section", sectionId: id },
    );
    if (outcome === "failed") budget.setStop("checkpoint");
    else if (outcome === "invalid") {
      ledger = setSectionState(ledger, id, "failed", ports.now(), "validation");
      failedIds.add(id);
      noteFailure("validation");
    } else if (outcome === "stale") {
      budget.setStop("stale");
      ledger = setSectionState(ledger, id, "cancelled", ports.now());
    }
  };

  const worker = async (): Promise<void> => {
    for (;;) {
      if (budget.stop !== null) return;
      if (ports.now() >= budget.deadline) {
        budget.setStop("deadline");
        return;
      }
      const id = pick();
      if (id === null) {
        if (running === 0) return;
        await finished();
        continue;
      }
      if (!budget.canStartSection()) return;
      taken.add(id);
      running += 1;
      try {
        await draftOne(id);
      } finally {
        running -= 1;
        wake();
      }
    }
  };
  await Promise.all(Array.from({ length: workers }, () => worker()));

  const settle = async (result: DraftDocumentResult): Promise<DraftDocumentResult> => {
    try {
      await checkpoint({ reason: "settled" });
    } catch {
      return { kind: "stopped", ledger, reason: "checkpoint" };
    }
    return result;
  };

  const stopResult = (): DraftDocumentResult | null => {
    const stop = budget.stop;
    const now = ports.now();
    if (stop === null) return null;
    if (stop === "cancelled" || (ports.signal?.aborted ?? false)) {
      ledger = updateDraftRun(ledger, { state: "cancelled", error: undefined }, now);
      return { kind: "cancelled", ledger };
    }
    if (stop === "stale") {
      ledger = updateDraftRun(ledger, { state: "cancelled", error: "stale" }, now);
      return { kind: "stopped", ledger, reason: "stale" };
    }
    if (stop === "checkpoint") {
      ledger = updateDraftRun(ledger, { state: "paused" }, now);
      return { kind: "stopped", ledger, reason: "checkpoint" };
    }
    if (stop === "deadline" || stop === "budget" || stop === "rateLimited") {
      ledger = updateDraftRun(ledger, { state: "paused", error: stop }, now);
      return { kind: "paused", ledger, reason: stop, notices };
    }
    return failRun(stop.halt, [...failedIds], [...blocked]);
  };

  const stopped = stopResult();
  if (stopped) return stopped.kind === "stopped" ? stopped : settle(stopped);
  if (tasks.some((section) => !isGenerated(section.id))) return settle(failRun(firstFailure ?? "transport", [...failedIds], [...blocked]));

  let coordinationError: DraftErrorCategory | undefined;
  if (coordinationWanted) {
    budget.reserveForLater = 0;
    const skip = (category: DraftErrorCategory) => {
      coordinationError = category;
      ledger = updateDraftRun(ledger, { coordination: "skipped" }, ports.now());
    };
    let pieces: Pieces | null = null;
    try {
      const all = await buildPieces(null, failedIds);
      pieces = fit(null, all);
    } catch (error) {
      skip(classifyDraftError(error, ports.isPrivacyError).category);
    }
    if (!pieces && coordinationError === undefined) skip("budget");
    if (pieces) {
      const chosen = pieces;
      const attemptId = ports.mintId();
      const sectionIds = ledger.sections.map((section) => section.sectionId);
      const call: DraftCall<CorrectionsReply> = {
        purpose: "coordination",
        attemptId,
        texts: promptTexts(chosen.inputs),
        policy: { search: false, readSections: true },
        snapshot: chosen.snapshot,
        messages: (nonce) => buildTemplateMessages("generate", "coordination", chosen.inputs, nonce, { readTemplateSection: true, privacy: request.privacy }),
        parse: (text, nonce) => parseCorrectionsReply(text, { sectionIds, evidenceIds, nonce }),
        restore: (reply) => restoreCorrectionsReply(reply, ports.restore),
        bodies: (masked, restored) =>
          masked.corrections.map((correction, at) => ({
            sectionId: correction.sectionId,
            path: `$.corrections[${at}].bodyMarkdown`,
            masked: correction.bodyMarkdown,
            restored: restored.corrections[at].bodyMarkdown,
          })),
        shape: (reply) => ({ bodies: reply.corrections.map((correction) => correction.bodyMarkdown), questions: reply.corrections.flatMap((correction) => correction.questions ?? []) }),
        beforeDispatch: async (units) => {
          ledger = updateDraftRun(ledger, { reservedAttempts: ledger.run.reservedAttempts + units }, ports.now());
          await checkpoint({ reason: "dispatch" });
        },
      };
      const result = await runDraftCall(budget, call, ports);
      if (!result.ok) {
        if (result.kind !== "failed") {
          const ended = stopResult();
          if (ended) return ended.kind === "stopped" ? ended : settle(ended);
        }
        skip(result.category);
      } else if (budget.mayCommit) {
        const corrections = result.restored.corrections.filter((correction) => isGenerated(correction.sectionId));
        const hashes = corrections.map((correction) => ports.hash(correction.bodyMarkdown));
        const generationId = result.generation?.id;
        const outcome = await commit((current, newId) => {
          let next = current;
          corrections.forEach((correction, at) => {
            const reads = chosen.reads.filter((read) => read.sectionId !== correction.sectionId);
            next = applyCorrection(next, correction, attemptId, { bodyHash: hashes[at], reads, ...(generationId ? { generationId } : {}), now: ports.now() }, newId);
          });
          return updateDraftRun(next, { coordination: "done" }, ports.now());
        }, { reason: "coordination" });
        if (outcome === "failed") {
          ledger = updateDraftRun(ledger, { state: "paused" }, ports.now());
          return { kind: "stopped", ledger, reason: "checkpoint" };
        }
        if (outcome === "invalid") skip("validation");
        if (outcome === "stale") {
          ledger = updateDraftRun(ledger, { state: "cancelled", error: "stale" }, ports.now());
          return { kind: "stopped", ledger, reason: "stale" };
        }
      } else {
        const ended = stopResult();
        if (ended) return ended.kind === "stopped" ? ended : settle(ended);
      }
    }
  } else if (ledger.run.coordination === "pending") {
    ledger = updateDraftRun(ledger, { coordination: "skipped" }, ports.now());
  }

  const ready: DraftDocumentResult = { kind: "ready", ledger, notices };
  if (coordinationError !== undefined) ready.coordinationError = coordinationError;
  const settled = await settle(ready);
  return settled.kind === "ready" ? { ...settled, ledger } : settled;
}
