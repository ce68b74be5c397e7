import { buildAgentTools } from "../agent/agentTools";
import type { TurnPrivacyGate, TurnRelease, TurnTexts } from "../agent/agentTurn";
import { PrivacyReleaseError } from "../privacy/masking";
import { placeReleasedFills, releaseGuard, type ReleasePlan } from "../privacy/release";
import type { PrivacyRelease } from "../privacy/release";
import type { CommentMessage } from "../changes/records";
import { maskJsonText, maskToolTurn, screenToolCalls, type PrivacyMasker } from "../privacy/masking";
import type { RequestStaleness } from "../privacy/masking";

// Privacy mode's steps of one agent turn, over the document's masker: the
// texts are masked before any message is built, every message is guarded
// before it is sent, tool data is masked both ways and the reply restored.

/** Every tool the agent can be offered: a name outside these is never sent back as it came. */
const TOOL_NAMES: ReadonlySet<string> = new Set(
  (buildAgentTools({ search: true, fetch: true, readDocument: true, findInDocument: true, readTemplateSection: true }) ?? []).map((tool) => tool.function.name),
);

export function turnPrivacyGate(masker: PrivacyMasker, staleness: RequestStaleness): TurnPrivacyGate {
  const mask = (text: string) => masker.mask(text);
  const maskMessage = async (message: CommentMessage): Promise<CommentMessage> => {
    const masked: CommentMessage = { ...message, text: await mask(message.text) };
    if (message.toolTurns) {
      const turns = [];
      for (const turn of message.toolTurns) turns.push(await maskToolTurn(turn, mask));
      masked.toolTurns = turns;
    }
    return masked;
  };
  return {
    async maskTexts(texts: TurnTexts): Promise<TurnTexts> {
      // In the order a reader meets them, so new values are numbered by first sight.
      const docMarkdown = texts.maskedDocument ? await texts.maskedDocument() : await mask(texts.docMarkdown);
      const out: TurnTexts = { docMarkdown, spanText: await mask(texts.spanText) };
      if (texts.instruction !== undefined) out.instruction = await mask(texts.instruction);
      if (texts.thread) {
        const thread: CommentMessage[] = [];
        for (const message of texts.thread) thread.push(await maskMessage(message));
        out.thread = thread;
      }
      return out;
    },
    guard: (messages) => masker.guard(messages),
    tools: { hasPlaceholder: (text) => masker.hasPlaceholder(text), screen: mask },
    maskToolResult: async (result) => ({ resultJson: await maskJsonText(result.resultJson, mask), display: await maskToolTurn(result.display, mask) }),
    screenToolCalls: screenToolCalls(masker, TOOL_NAMES),
    screenAssistantText: mask,
    restore: (text) => masker.restore(text),
    verify: (bound) => staleness.verify(bound),
  };
}

/** A request's release as the agent turn uses it: the plan's two forms, and the outbound step over them. */
export function turnRelease(release: PrivacyRelease): TurnRelease {
  let plan: ReleasePlan | null = null;
  return {
    async prepare() {
      plan = await release.prepare();
      return plan && { screened: plan.screened, markers: plan.markers, hasFills: plan.fills.length > 0 };
    },
    verify: () => release.verify(),
    tooLong: () => new PrivacyReleaseError("tooLong"),
    outbound(screened, built, { offered, toolRounds, staticText }) {
      if (!plan) throw new PrivacyReleaseError("unsupported");
      const released = placeReleasedFills(built, plan.fills, plan.nonce, plan.fillGroups, plan.fillConsent);
      const guard = releaseGuard({
        screened, released, fragments: plan.fragments, revealed: plan.revealed, duplicateChecks: plan.duplicateChecks, vault: release.vault,
        manualTerms: () => release.manualTerms(), verify: () => release.verify(), toolRounds, offeredTools: offered, nonce: plan.nonce, staticText,
      });
      return (messages) => guard.outbound(messages);
    },
  };
}
