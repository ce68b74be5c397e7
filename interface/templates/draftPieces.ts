import type { TemplateContract, TemplateSection } from "../formats/templateFile";
import { EnvelopeCollisionError } from "../agent/prompts";
import type { ChatMessage } from "../agent/chatTypes";
import { buildTemplateMessages, messageBytes, type PromptKind, type PromptMode, type TemplatePromptInputs } from "./draftPrompts";

// What every drafting request shares: the limits on what one request may carry
// and how a prompt is cut down until it fits them.

/** The messages of one request: at most 448 KiB of UTF-8 content. */
export const MESSAGE_LIMIT_BYTES = 458_752;
/** Drafted sibling texts shown in one prompt: at most 160 KiB. */
export const DRAFTED_LIMIT_BYTES = 163_840;

const encoder = new TextEncoder();
export const utf8Length = (text: string): number => encoder.encode(text).length;

/** The section ids from the top-level ancestor down to the section. */
export function sectionPath(contract: TemplateContract, id: string): string[] {
  const byId = new Map(contract.sections.map((section) => [section.id, section]));
  const path: string[] = [];
  for (let at: TemplateSection | undefined = byId.get(id); at; at = at.parentId ? byId.get(at.parentId) : undefined) {
    path.unshift(at.id);
    if (path.length > contract.sections.length) break;
  }
  return path;
}

// Measured with a nonce of the real length: the size does not depend on its digits.
const MEASURE_NONCES = [`env${"0".repeat(32)}`, `env${"f".repeat(32)}`, `env${"7".repeat(32)}`];

/** The size the request would have, with tools offered (their rules only add to it). */
export function promptBytes(mode: PromptMode, kind: PromptKind, inputs: TemplatePromptInputs, privacy: boolean): number {
  for (const nonce of MEASURE_NONCES) {
    let messages: ChatMessage[];
    try {
      messages = buildTemplateMessages(mode, kind, inputs, nonce, { search: true, readTemplateSection: true, privacy });
    } catch (error) {
      if (error instanceof EnvelopeCollisionError) continue;
      throw error;
    }
    return messageBytes(messages);
  }
  throw new EnvelopeCollisionError();
}

export const fitsRequest = (mode: PromptMode, kind: PromptKind, inputs: TemplatePromptInputs, privacy: boolean): boolean =>
  promptBytes(mode, kind, inputs, privacy) <= MESSAGE_LIMIT_BYTES;

/** A serial queue: each step starts after every earlier one has ended. */
export function serialQueue(): <T>(step: () => Promise<T>) => Promise<T> {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(step: () => Promise<T>) => {
    const run = tail.then(step);
    tail = run.catch(() => undefined);
    return run;
  };
}
