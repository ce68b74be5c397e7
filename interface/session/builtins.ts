import type { DocumentFile } from "../formats/mdannFile";

// The documents the window carries itself. Their ids stand where a path would.

export const NEW_ID = "korvel:new";
export const SAMPLE_ID = "korvel:sample";
export const PRACTICE_ID = "korvel:practice";
export const WELCOME_ID = "korvel:welcome";
export const NEW_TEMPLATE_ID = "korvel:new-template";
export const TEMPLATE_FROM_DOCUMENT_ID = "korvel:template-from-document";
export const DRAFT_TEMPLATE_ID = "korvel:draft-template";

export const BUILT_IN_IDS = new Set([
  NEW_ID, SAMPLE_ID, PRACTICE_ID, WELCOME_ID, NEW_TEMPLATE_ID, TEMPLATE_FROM_DOCUMENT_ID, DRAFT_TEMPLATE_ID,
]);

export const isBuiltIn = (target: string) => BUILT_IN_IDS.has(target);

const text = (value: string, ...marks: { type: string; attrs?: Record<string, unknown> }[]) =>
  marks.length > 0 ? { type: "text", text: value, marks } : { type: "text", text: value };
const paragraph = (...content: ReturnType<typeof text>[]) => ({ type: "paragraph", content });

export function sampleDocument(): DocumentFile {
  const change = { commentId: "sample-change" };
  return {
    version: 3,
    doc: {
      type: "doc",
      content: [
        { type: "heading", attrs: { level: 1 }, content: [text("A clearer first draft")] },
        paragraph(
          text("Our plan is very good.", { type: "comment", attrs: change }, { type: "deletion", attrs: { ...change, proposalId: null } }),
          text("Our plan makes the next step clear.", { type: "comment", attrs: change }, { type: "insertion", attrs: { ...change, proposalId: null } }),
        ),
        paragraph(text("Who will take the first step?", { type: "comment", attrs: { commentId: "sample-discussion" } })),
      ],
    },
    markdown: "# A clearer first draft\n\nOur plan is very good.\n\nWho will take the first step?",
    comments: [
      {
        id: "sample-change",
        mode: "edit",
        status: "proposed",
        spanTextAsSent: "Our plan is very good.",
        proposedText: "Our plan makes the next step clear.",
        messages: [
          { role: "user", text: "Make this sentence more specific.", ts: 1 },
          { role: "agent", text: "Our plan makes the next step clear.", kind: "proposal", ts: 2 },
        ],
      },
      {
        id: "sample-discussion",
        mode: "thread",
        status: "pending",
        messages: [
          { role: "user", text: "What information would help here?", ts: 3 },
          { role: "agent", text: "Name the person responsible and a date. This is a sample discussion; no AI request was made.", ts: 4 },
        ],
      },
    ],
    history: [],
  } as DocumentFile;
}

// The guided practice's document is the practice agent's: its pre-written answers match its sentences.
export { practiceDocument } from "../agent/practiceAgent";

export const STARTER_TEMPLATE = [
  "<!-- korvel-template: 1 -->",
  "",
  "Write for a product review meeting. Use the supplied notes as evidence.",
  "Do not invent names, dates, budgets or commitments.",
  "",
  "# Pilot decision memo",
  "",
  "Write a two-sentence introduction explaining the decision being considered.",
  "",
  "## Evidence",
  "",
  "Summarize the strongest observations in the supplied interview notes.",
  "Distinguish observed behavior from a participant's opinion.",
  "",
  "## Recommendation",
  "",
  "Recommend the smallest pilot justified by the evidence.",
  "State important uncertainty directly. Do not claim the pilot is approved.",
  "",
  "## Owner and timing",
  "",
  "Name the accountable owner and intended start date if the notes establish them.",
  "Otherwise ask the reviewer for the missing details and leave those claims out.",
  "",
].join("\n");

/** The open dialog's name for what would replace the document. */
export function incomingName(target: string | null, base: (path: string) => string): string {
  switch (target) {
    case null:
      return "that document";
    case PRACTICE_ID:
      return "Practice document";
    case WELCOME_ID:
      return "the welcome screen";
    case NEW_ID:
      return "a new document";
    case SAMPLE_ID:
      return "the sample document";
    case NEW_TEMPLATE_ID:
    case TEMPLATE_FROM_DOCUMENT_ID:
      return "the new template";
    case DRAFT_TEMPLATE_ID:
      return "the drafted document";
    default:
      return base(target) || "that document";
  }
}
