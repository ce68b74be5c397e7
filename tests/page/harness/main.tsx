// The real window's page with a scripted agent in place of the one still to come.
// Tests put answers in window.korvelAgentScript; an answer waits while
// window.korvelAgentHold is true.
import { createRoot } from "react-dom/client";
import { App } from "../../../interface/app/App";
import type { AgentPort, AgentProposal, AgentReply } from "../../../interface/review/agentPorts";
import { startTheme } from "../../../interface/theme";
import "../../../interface/assets/style.css";

type Answer = AgentProposal | AgentReply | { kind: "fail"; message: string };

declare global {
  interface Window {
    korvelAgentScript?: Answer[];
    korvelAgentHold?: boolean;
    korvelAgentAsked?: { kind: string; instruction?: string; spanText: string }[];
  }
}

async function next(kind: string, request: { signal: AbortSignal; spanText: string; instruction?: string }): Promise<AgentProposal | AgentReply> {
  (window.korvelAgentAsked ??= []).push({ kind, instruction: request.instruction, spanText: request.spanText });
  while (window.korvelAgentHold) await new Promise((resolve) => setTimeout(resolve, 20));
  if (request.signal.aborted) throw new Error("The run was cancelled.");
  const answer = window.korvelAgentScript?.shift() ?? { kind: "fail", message: "The agent has no scripted answer." };
  if (answer.kind === "fail") throw new Error(answer.message);
  return answer;
}

const agent: AgentPort = {
  edit: (request) => next("edit", request) as Promise<AgentProposal>,
  thread: (request) => next("thread", request) as Promise<AgentReply>,
  refine: (request) => next("refine", request),
};

startTheme();
createRoot(document.getElementById("root")!).render(<App agent={agent} />);
