import type { TemplateSectionText } from "../agent/agentTools";
import type { ChatGeneration } from "../agent/chatTypes";
import type { ToolTurn } from "../changes/records";
import type { TemplateContract } from "../formats/templateFile";
import type { DraftErrorCategory, SectionRead } from "./draftLedger";
import type { DraftEvidence, DraftingPorts } from "./draftDocument";
import { DRAFTED_LIMIT_BYTES, fitsRequest, sectionPath, utf8Length } from "./draftPieces";
import { buildTemplateMessages, promptTexts, type OutlineStatus, type TemplatePromptInputs } from "./draftPrompts";
import { parseSectionReply, restoreSectionReply, type BodyError, type ReplyError, type ReplyNotice, type SectionReply } from "./draftReplies";
import { classifyDraftError, DraftBudget, runDraftCall, type DraftCall, type DraftRunOptions } from "./draftRuns";

// One section of a drafted document written again from a person's answers: a
// single request chain under the same allowance rules as a draft.

export interface ReviseSectionRequest {
  contract: TemplateContract;
  sectionId: string;
  attemptId?: string;
  current: string;
  instruction?: string;
  brief: string;
  evidence: DraftEvidence[];
  answers: { sectionId: string; question: string; answer: string }[];
  gaps: { sectionId: string; key: string; question: string }[];
  others: { sectionId: string; text: string }[];
  search: boolean;
  privacy: boolean;
  options?: Partial<Record<keyof DraftRunOptions, unknown>>;
}

export interface ReviseSectionPorts extends DraftingPorts {
  checkpoint(info: { reservedAttempts: number; webLookups: number }): Promise<void>;
}

interface Spent {
  reservedAttempts: number;
  webLookups: number;
}

export type ReviseSectionResult =
  | (Spent & {
      kind: "ok";
      result: SectionReply;
      bodyMarkdown: string;
      notices: ReplyNotice[];
      generation?: ChatGeneration;
      reads: SectionRead[];
      toolTurns: ToolTurn[];
    })
  | (Spent & { kind: "paused"; reason: "deadline" | "budget" | "rateLimited" })
  | (Spent & { kind: "failed"; reason: DraftErrorCategory; protocol?: ReplyError | BodyError })
  | (Spent & { kind: "cancelled" })
  | (Spent & { kind: "stopped"; reason: "checkpoint" })
  | { kind: "refused"; reason: "noSuchSection" | "contextTooLarge" };

export async function reviseSection(request: ReviseSectionRequest, ports: ReviseSectionPorts): Promise<ReviseSectionResult> {
  const { contract, sectionId } = request;
  const target = contract.sections.find((section) => section.id === sectionId && section.task);
  if (!target) return { kind: "refused", reason: "noSuchSection" };
  const budget = new DraftBudget(ports, request.options ?? {});
  const spent = (): Spent => ({ reservedAttempts: budget.attemptsUsed, webLookups: budget.webUsed });

  let inputs: TemplatePromptInputs;
  let reads: SectionRead[];
  let snapshot: Map<string, TemplateSectionText>;
  let withoutDrafted: TemplatePromptInputs;
  try {
    const screen = async (text: string) => ports.screen(text);
    const titles = new Map<string, string>();
    for (const section of contract.sections) titles.set(section.id, await screen(section.titleText));
    const given = new Map(request.others.map((other) => [other.sectionId, other.text]));
    const drafted: { id: string; text: string }[] = [];
    reads = [];
    snapshot = new Map();
    let total = 0;
    for (const other of request.others) {
      if (other.sectionId === sectionId) continue;
      const text = await screen(other.text);
      snapshot.set(other.sectionId, { title: titles.get(other.sectionId) ?? "", text });
      const size = utf8Length(text);
      if (total + size > DRAFTED_LIMIT_BYTES) continue;
      total += size;
      drafted.push({ id: other.sectionId, text });
      reads.push({ sectionId: other.sectionId, hash: ports.hash(other.text) });
    }
    for (const section of contract.sections) {
      if (section.id !== sectionId && !snapshot.has(section.id)) snapshot.set(section.id, { title: titles.get(section.id) ?? "", text: section.task ? null : "" });
    }
    const outlineWith = (shown: ReadonlySet<string>) =>
      contract.sections.map((section) => {
        let status: OutlineStatus;
        if (section.id === sectionId) status = "target";
        else if (!section.task) status = "container";
        else if (shown.has(section.id)) status = "drafted";
        else if (given.has(section.id)) status = "unshown";
        else status = "pending";
        return { id: section.id, level: section.level, title: titles.get(section.id) ?? "", status };
      });
    const evidence = [];
    for (const item of request.evidence) evidence.push({ id: item.id, label: await screen(item.label), text: await screen(item.text) });
    const answers = [];
    for (const answer of request.answers) answers.push({ sectionId: answer.sectionId, question: await screen(answer.question), answer: await screen(answer.answer) });
    const gaps = [];
    for (const gap of request.gaps) gaps.push({ sectionId: gap.sectionId, key: gap.key, question: await screen(gap.question) });
    const section = {
      id: sectionId,
      path: sectionPath(contract, sectionId),
      instructions: await screen(target.instructions),
      current: await screen(request.current),
      ...(request.instruction !== undefined ? { request: await screen(request.instruction) } : {}),
    };
    const base = { guidance: await screen(contract.preamble), brief: await screen(request.brief), evidence, answers, gaps, section };
    inputs = { ...base, outline: outlineWith(new Set(drafted.map((item) => item.id))), drafted };
    withoutDrafted = { ...base, outline: outlineWith(new Set()), drafted: [] };
    if (!fitsRequest("document-edit", "section", inputs, request.privacy)) {
      inputs = withoutDrafted;
      reads = [];
      if (!fitsRequest("document-edit", "section", inputs, request.privacy)) return { kind: "refused", reason: "contextTooLarge" };
    }
  } catch (error) {
    const reason = error instanceof TypeError ? "validation" : classifyDraftError(error, ports.isPrivacyError).category;
    return { kind: "failed", reason, ...spent() };
  }

  const chosen = inputs;
  const instructions = chosen.section!.instructions;
  const evidenceIds = request.evidence.map((item) => item.id);
  const call: DraftCall<SectionReply> = {
    purpose: "revision",
    sectionId,
    attemptId: request.attemptId ?? ports.mintId(),
    texts: promptTexts(chosen),
    policy: { search: request.search, readSections: true },
    snapshot,
    messages: (nonce, offer) =>
      buildTemplateMessages("document-edit", "section", chosen, nonce, { search: offer.search, maxLookups: offer.maxLookups, readTemplateSection: true, privacy: request.privacy }),
    parse: (text, nonce) => parseSectionReply(text, { sectionId, evidenceIds, nonce, instructions }),
    restore: (reply) => restoreSectionReply(reply, ports.restore),
    bodies: (masked, restored) => [{ sectionId, path: "$.bodyMarkdown", masked: masked.bodyMarkdown, restored: restored.bodyMarkdown }],
    shape: (reply) => ({ bodies: [reply.bodyMarkdown], questions: reply.questions }),
    beforeDispatch: () => ports.checkpoint({ reservedAttempts: budget.attemptsUsed, webLookups: budget.webUsed }),
  };
  const result = await runDraftCall(budget, call, ports);
  const cancelled = () => budget.stop === "cancelled" || (ports.signal?.aborted ?? false);
  if (!result.ok) {
    if (cancelled()) return { kind: "cancelled", ...spent() };
    const stop = budget.stop;
    if (stop === "deadline" || stop === "budget" || stop === "rateLimited") return { kind: "paused", reason: stop, ...spent() };
    if (stop === "checkpoint") return { kind: "stopped", reason: "checkpoint", ...spent() };
    return { kind: "failed", reason: result.category, ...(result.protocol ? { protocol: result.protocol } : {}), ...spent() };
  }
  if (cancelled()) return { kind: "cancelled", ...spent() };
  const shownReads = new Set(reads.map((read) => read.sectionId));
  const others = new Map(request.others.map((other) => [other.sectionId, other.text]));
  for (const read of result.reads) {
    const text = others.get(read);
    if (text !== undefined && !shownReads.has(read)) reads.push({ sectionId: read, hash: ports.hash(text) });
  }
  return {
    kind: "ok",
    result: result.restored,
    bodyMarkdown: result.restored.bodyMarkdown,
    notices: result.notices,
    ...(result.generation ? { generation: result.generation } : {}),
    reads,
    toolTurns: result.toolTurns,
    ...spent(),
  };
}
