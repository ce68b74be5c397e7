import { executeAgentTool } from "../agent/agentTools";
import { hostTurnCommands, type TurnHost } from "../agent/agentTurn";
import { invoke } from "../host/invoke";
import { sessionControllerOf } from "../session/SessionFrame";
import { recordTemplates } from "../session/templateController";
import { createTemplateDraftingController, type DraftingControllerPorts } from "../templates/draftingController";
import { sharedRequestRateLimiter, type Sleep } from "../templates/draftRuns";
import type { TemplateControllerFactory } from "./agentPorts";
import { draftingPrivacy } from "./draftingPrivacy";

// The window's template controller: the record's questions beside drafting,
// whose requests go through the agent turn's chat relay and tools.

export interface DraftingWiring {
  host?: TurnHost;
  cancelRun?: (runId: string) => Promise<unknown>;
  now?: () => number;
  sleep?: Sleep;
  randomId?: () => string;
  limiter?: DraftingControllerPorts["limiter"];
}

const realSleep: Sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => (clearTimeout(timer), reject(new Error("aborted"))), { once: true });
  });

export function draftingTemplates(wiring: DraftingWiring = {}): TemplateControllerFactory {
  const host = wiring.host ?? hostTurnCommands;
  const now = wiring.now ?? (() => Date.now());
  const sleep = wiring.sleep ?? realSleep;
  const limiter = wiring.limiter ?? (() => sharedRequestRateLimiter({ now, sleep }));
  return (deps) => {
    const mode = deps.privacy;
    const drafting = createTemplateDraftingController({
      ...(mode ? { privacy: (signal: AbortSignal) => draftingPrivacy(deps.session, deps.editor, mode, signal) } : {}),
      session: deps.session,
      editor: deps.editor,
      transitions: () => {
        try {
          return sessionControllerOf(deps.session);
        } catch {
          return null;
        }
      },
      chat: (messages, tools, runId) => host.chat(messages, tools, runId),
      executeTool: executeAgentTool,
      searchAvailable: () => host.searchAvailable(),
      cancelRun: wiring.cancelRun ?? ((runId) => invoke("cancel_run", { runId })),
      limiter,
      now,
      sleep,
      randomId: wiring.randomId ?? (() => crypto.randomUUID()),
      review: { dispatch: deps.dispatch, pushHistory: (event) => deps.history.push(event) },
    });
    return { ...recordTemplates(deps), ...drafting };
  };
}
