import type { ChatMessage, ChatReply } from "../agent/chatTypes";
import type { TemplateContract, TemplateSection } from "../formats/templateFile";

// Drafting tests' fixtures: a contract from a short list, and a model scripted
// per section by the step lead of each request's user message.

type SectionSpec = { id: string; level?: number; title?: string; instructions?: string; after?: string[]; parentId?: string | null };

export function contractOf(specs: SectionSpec[], preamble = ""): TemplateContract {
  const sections: TemplateSection[] = specs.map((spec, at) => {
    const instructions = spec.instructions ?? `Write section ${spec.id}.`;
    return {
      id: spec.id,
      parentId: spec.parentId ?? (at === 0 ? null : specs[0].id),
      level: spec.level ?? (at === 0 ? 1 : 2),
      title: spec.title ?? `Title ${spec.id}`,
      titleText: spec.title ?? `Title ${spec.id}`,
      instructions,
      after: spec.after ?? [],
      task: instructions !== "",
    };
  });
  return { syntaxVersion: 1, preamble, sections };
}

export const chatReply = (content: string): ChatReply => ({ content, tool_calls: [], tools_unsupported: false, generation: null });

/** A section reply as the model would write it. */
export function sectionAnswer(sectionId: string, body: string, extra: Record<string, unknown> = {}): string {
  return JSON.stringify({ protocolVersion: 1, sectionId, outcome: "complete", bodyMarkdown: body, questions: [], evidenceIds: [], ...extra });
}

const SECTION_LEAD = /This step writes the body of section ([a-z][a-z0-9_]*)\./;
const REVISION_LEAD = /The user asked for section ([a-z][a-z0-9_]*) of this document to be revised\./;
const COORDINATION_LEAD = "every section has now been drafted. Check the draft for consistency.";

/** Which step a request is: a section's id, or "coordination". */
export function stepOf(messages: readonly ChatMessage[]): string {
  const user = messages.find((message) => message.role === "user")?.content ?? "";
  if (user.includes(COORDINATION_LEAD)) return "coordination";
  const match = SECTION_LEAD.exec(user) ?? REVISION_LEAD.exec(user);
  if (!match) throw new Error("not a drafting request");
  return match[1];
}

export type ScriptedAnswer = string | Error | { code: string; message: string };

/**
 * A chat that answers each step from its own queue; a section with no queue
 * left writes a plain complete body, the consistency pass corrects nothing.
 */
export function scriptedChat(script: Record<string, ScriptedAnswer[]> = {}) {
  const calls: { step: string; messages: ChatMessage[] }[] = [];
  const chat = async (messages: ChatMessage[]): Promise<ChatReply> => {
    const step = stepOf(messages);
    calls.push({ step, messages });
    const queue = script[step];
    const next = queue && queue.length > 0 ? queue.shift()! : step === "coordination" ? JSON.stringify({ protocolVersion: 1, corrections: [] }) : sectionAnswer(step, `Body of ${step}.`);
    if (typeof next === "string") return chatReply(next);
    throw next;
  };
  return { chat, calls, steps: () => calls.map((call) => call.step) };
}
