import type { JSONContent } from "@tiptap/core";
import type { AppError } from "../host/errors";
import type { DocumentFileObject } from "../formats/mdannFile";
import type { ChatReply } from "./chatTypes";
import type { AgentMode } from "./prompts";

// The practice document's stand-in for the model: pre-written answers keyed by
// the document's sentences, after a short pause, with no tools and no host.

export const PRACTICE_DOCUMENT_ID = "korvel:practice";
export const PRACTICE_FILE_NAME = "Practice.mdann";
export const PRACTICE_DISPLAY_NAME = "Practice document";
export const PRACTICE_DELAY_MS = 1400;

const TITLE = "Spring launch plan";
const SENTENCES = {
  launch: "We are launching the new mobile app to all customers this spring.",
  goal: "Basically, the main goal of this launch is really to try to make it a lot easier for people to actually find the things that they are looking for.",
  date: "The launch date is April 2.",
  support: "Support will publish a short guide on launch day.",
};

interface Answer {
  edit: string;
  revision?: string;
  thread: string;
}

const ANSWERS = new Map<string, Answer>([
  [
    SENTENCES.goal,
    {
      edit: "The launch has one goal: help people find what they need faster.",
      revision: "Our one goal for this launch: make it faster to find what you need.",
      thread: "It's wordy: *basically*, *really*, *try to* and *actually* all soften a sentence that should state the goal plainly. One short sentence would do.",
    },
  ],
  [
    SENTENCES.date,
    {
      edit: "The launch date is April 2, provided testing finishes by March 20.",
      revision: "We plan to launch on April 2 if testing finishes by March 20.",
      thread:
        "April 2 is only realistic if testing wraps up in March. Say what the date depends on, so nobody is surprised if it moves — for example, that it holds provided testing finishes by March 20.",
    },
  ],
  [
    SENTENCES.launch,
    {
      edit: "This spring, the new mobile app launches to every customer.",
      thread: "It's clear. If the launch is staged, say so here rather than promising *all customers* at once.",
    },
  ],
  [SENTENCES.support, { edit: "On launch day, Support will publish a short getting-started guide.", thread: "Worth naming where the guide will live, so people can find it on the day." }],
  [TITLE, { edit: "Spring launch plan: the new mobile app", thread: "The title is fine. Adding the product name would make it easier to find later." }],
]);

const GENERIC_THREAD_REPLY =
  "In the practice document my replies are pre-written. In your own documents I'd answer this with the whole document as context. Reply to keep talking, or use Make this change to turn the discussion into a suggested edit.";
const NO_REVISION_REPLY = "The practice agent can't revise this one. In your own documents, ask for any change here and the proposal updates in place.";
export const PRACTICE_EDIT_REFUSAL =
  "The practice agent only has pre-written edits for whole sentences in this document. Select a complete sentence and try again.";

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

export function practiceDocument(): DocumentFileObject {
  const paragraph = (text: string): JSONContent => ({ type: "paragraph", content: [{ type: "text", text }] });
  const paragraphs = Object.values(SENTENCES);
  return {
    version: 3,
    doc: { type: "doc", content: [{ type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: TITLE }] }, ...paragraphs.map(paragraph)] },
    markdown: [`# ${TITLE}`, ...paragraphs].join("\n\n"),
    comments: [],
    history: [],
  };
}

const FILLERS = /\b(?:basically|really|actually|just|very|quite|simply)\b,?\s*/gi;

function rewriteLine(line: string): string {
  let text = line
    .replace(/\bin order to\b/gi, "to")
    .replace(/\ba lot of\b/gi, "many")
    .replace(/\ba lot\b/gi, "much")
    .replace(/\btry to make\b/gi, "make")
    .replace(FILLERS, "")
    .replace(/[ \t]{2,}/g, " ")
    .replace(/[ \t]+([,.;:!?])/g, "$1")
    .trim();
  if (text !== "") text = text[0]!.toUpperCase() + text.slice(1);
  return text;
}

/** The span rewritten line by line, or null when nothing changed. */
export function practiceRewrite(spanText: string, column: "edit" | "revision"): string | null {
  let changed = false;
  const lines = spanText.split("\n").map((line) => {
    const answer = ANSWERS.get(collapse(line));
    if (answer) {
      changed = true;
      return column === "revision" ? (answer.revision ?? answer.edit) : answer.edit;
    }
    if (line.trim() === "") return line;
    const rewritten = rewriteLine(line);
    if (rewritten !== line.trim()) changed = true;
    return rewritten;
  });
  return changed ? lines.join("\n") : null;
}

export function practiceReply({ mode, spanText }: { mode: AgentMode; spanText: string }): string {
  if (mode === "thread") return ANSWERS.get(collapse(spanText))?.thread ?? GENERIC_THREAD_REPLY;
  if (mode === "refine") {
    const rewrite = practiceRewrite(spanText, "revision");
    return rewrite === null ? `REPLY:\n${NO_REVISION_REPLY}` : `REPLACEMENT:\n${rewrite}`;
  }
  const rewrite = practiceRewrite(spanText, "edit");
  if (rewrite === null) throw { code: "unavailable", message: PRACTICE_EDIT_REFUSAL } satisfies AppError;
  return rewrite;
}

/** The tool loop's chat function in the practice document. */
export function practiceChat(request: { mode: AgentMode; spanText: string }, signal?: AbortSignal): () => Promise<ChatReply> {
  return () =>
    new Promise<ChatReply>((resolve, reject) => {
      if (signal?.aborted) return reject(new Error("cancelled"));
      const abort = () => {
        clearTimeout(timer);
        reject(new Error("cancelled"));
      };
      const timer = setTimeout(() => {
        signal?.removeEventListener("abort", abort);
        try {
          resolve({ content: practiceReply(request), tool_calls: [], tools_unsupported: false, generation: null });
        } catch (error) {
          reject(error);
        }
      }, PRACTICE_DELAY_MS);
      signal?.addEventListener("abort", abort, { once: true });
    });
}
