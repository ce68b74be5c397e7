import type { AgentPort, AgentProposal, AgentReply } from "./agentPorts";

// A stand-in agent for tests: each call takes the next scripted answer, waits
// until the test releases it when asked to, and records what it was asked.

export type ScriptedAnswer = AgentProposal | AgentReply | { kind: "fail"; message: string };

export interface ScriptedAgent extends AgentPort {
  readonly asked: { kind: "edit" | "thread" | "refine"; commentId: string; instruction?: string; spanText: string }[];
  queue(...answers: ScriptedAnswer[]): void;
  /** Holds answers back until `release` is called. */
  hold(): void;
  release(): Promise<void>;
}

export function scriptedAgent(): ScriptedAgent {
  const answers: ScriptedAnswer[] = [];
  const asked: ScriptedAgent["asked"] = [];
  let gate: { promise: Promise<void>; open: () => void } | null = null;
  const answer = async (signal: AbortSignal): Promise<AgentProposal | AgentReply> => {
    if (gate) await gate.promise;
    if (signal.aborted) throw new Error("The run was cancelled.");
    const next = answers.shift() ?? { kind: "fail", message: "No scripted answer." };
    if (next.kind === "fail") throw new Error(next.message);
    return next;
  };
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
    async edit(request) {
      asked.push({ kind: "edit", commentId: request.commentId, instruction: request.instruction, spanText: request.spanText });
      const result = await answer(request.signal);
      if (result.kind !== "proposal") throw new Error("An edit needs a proposal.");
      return result;
    },
    async thread(request) {
      asked.push({ kind: "thread", commentId: request.commentId, spanText: request.spanText });
      const result = await answer(request.signal);
      if (result.kind !== "reply") throw new Error("A thread needs a reply.");
      return result;
    },
    async refine(request) {
      asked.push({ kind: "refine", commentId: request.commentId, spanText: request.spanText });
      return answer(request.signal);
    },
  };
}
