import type { AgentTurnResult } from "../agent/agentTurn";
import type { ChatGeneration } from "../agent/chatTypes";
import { CancelledError } from "../agent/toolLoop";
import type { AgentPort } from "../agent/agentTurn";

// A stand-in agent for tests: each turn takes the next scripted answer, waits
// until the test releases it when asked to, and records what it was asked.
// A proposal or reply is written as the model would write it for the turn's
// mode (with its marker in a refine turn); "text" is sent as it stands.

export type ScriptedAnswer =
  | { kind: "proposal" | "reply" | "text"; text: string; generation?: ChatGeneration; fetched?: boolean; sourceUrls?: string[] }
  | { kind: "fail"; message: string; code?: string };

export interface ScriptedAgent extends AgentPort {
  readonly asked: { kind: "edit" | "thread" | "refine"; instruction?: string; spanText: string; messages: unknown[] }[];
  queue(...answers: ScriptedAnswer[]): void;
  /** Holds answers back until `release` is called. */
  hold(): void;
  release(): Promise<void>;
}

export function scriptedAgent(): ScriptedAgent {
  const answers: ScriptedAnswer[] = [];
  const asked: ScriptedAgent["asked"] = [];
  let gate: { promise: Promise<void>; open: () => void } | null = null;
  return {
    asked,
    queue: (...more) => void answers.push(...more),
    hold() {
      let open = () => {};
      const promise = new Promise<void>((resolve) => (open = resolve));
      gate = { promise, open };
    },
    async release() {
      const current = gate;
      gate = null;
      current?.open();
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
    async runTurn(request) {
      const { mode, texts } = request;
      asked.push({ kind: mode, instruction: texts.instruction, spanText: texts.spanText, messages: request.build({}, texts) });
      if (gate) await gate.promise;
      if (request.signal.aborted) throw new CancelledError();
      const next = answers.shift() ?? { kind: "fail", message: "No scripted answer." };
      if (next.kind === "fail") throw { code: next.code ?? "http", message: next.message };
      const marker = mode !== "refine" || next.kind === "text" ? "" : next.kind === "proposal" ? "REPLACEMENT:\n" : "REPLY:\n";
      const result: AgentTurnResult = {
        text: marker + next.text,
        toolTurns: [],
        fetched: next.fetched ?? false,
        sourceUrls: next.sourceUrls ?? [],
        nextCite: 1,
        toolsUnsupported: false,
      };
      if (next.generation) result.generation = next.generation;
      return result;
    },
  };
}
