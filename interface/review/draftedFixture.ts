// A small document drafted from a template, as its .mdann file, for tests:
// three sections, an edit and a discussion, one comment whose text is gone, and
// questions that are open, resolved, dismissed and unplaced.
import { getSchema, type JSONContent } from "@tiptap/core";
import { Node as PmNode } from "@tiptap/pm/model";
import { editorExtensions } from "../editor/extensions";
import { textContentHash } from "../formats/contentHash";
import { readDocumentFile, writeDocumentFile } from "../formats/mdannFile";
import { parseTemplate } from "../formats/templateFile";
import { interruptTemplateWork } from "../formats/templateRecord";
import type { ReviewComment } from "../changes/records";
import type { ReviewController } from "./reviewController";

const SOURCE = `<!-- korvel-template: 1 -->

# Pilot memo

Write a two-sentence introduction.

## Evidence

Summarize the interview notes.

## Owner

Name the accountable owner.
`;

const text = (value: string, marks?: JSONContent["marks"]): JSONContent => (marks ? { type: "text", text: value, marks } : { type: "text", text: value });
const section = (id: string, level: number, title: string): JSONContent => ({ type: "heading", attrs: { level, templateSectionId: id }, content: [text(title)] });
const mark = (type: string, commentId: string) => ({ type, attrs: type === "comment" ? { commentId } : { commentId, proposalId: "p1" } });

export const DRAFTED_DOC: JSONContent = {
  type: "doc",
  content: [
    section("s1", 1, "Pilot memo"),
    { type: "paragraph", content: [text("We propose a small pilot of the new intake form.")] },
    section("s2", 2, "Evidence"),
    {
      type: "paragraph",
      content: [
        text("Twelve interviews showed that "),
        text("most", [mark("comment", "c1"), mark("deletion", "c1")]),
        text("nine of twelve", [mark("comment", "c1"), mark("insertion", "c1")]),
        text(" participants stalled on page two."),
      ],
    },
    section("s3", 2, "Owner"),
    { type: "paragraph", content: [text("The operations team owns the pilot.", [mark("comment", "c2")])] },
  ],
};

export const DRAFTED_COMMENTS: ReviewComment[] = [
  {
    id: "c1",
    mode: "edit",
    status: "proposed",
    proposedText: "nine of twelve",
    liveProposalId: "p1",
    messages: [
      { role: "user", text: "Give the exact number.", ts: 1 },
      { role: "agent", kind: "proposal", text: "nine of twelve", rendered: "nine of twelve", ts: 2, proposalId: "p1" },
    ],
  },
  { id: "c2", mode: "thread", status: "pending", messages: [{ role: "user", text: "Is it really operations?", ts: 3 }] },
  { id: "c3", mode: "edit", status: "accepted", messages: [{ role: "user", text: "Tighten this.", ts: 4 }] },
  { id: "c4", mode: "edit", status: "error", errorMessage: "The commented text is no longer in the document", messages: [{ role: "user", text: "Shorten.", ts: 5 }] },
];

/** The document position just after the first occurrence of `needle`. */
function after(needle: string): { pos: number; before: string } {
  const doc = PmNode.fromJSON(getSchema(editorExtensions()), DRAFTED_DOC);
  let found: { pos: number; before: string } | null = null;
  doc.descendants((node, pos) => {
    if (found || !node.isTextblock) return !found;
    const at = node.textContent.indexOf(needle);
    if (at >= 0) found = { pos: pos + 1 + at + needle.length, before: node.textContent.slice(0, at + needle.length).slice(-32) };
    return false;
  });
  if (!found) throw new Error(`no ${needle}`);
  return found;
}

const question = (id: string, ordinal: number, sectionId: string, label: string, questionText: string, extra: Record<string, unknown>) => ({
  id, ordinal, sectionId, attemptId: "a1", text: questionText, blocking: false, choices: [], label,
  locations: [], status: "open", answers: [], proposals: [], ...extra,
});

export function draftedTemplateRecord(): Record<string, unknown> {
  const parsed = parseTemplate(SOURCE);
  if (!parsed.ok) throw new Error("the fixture template does not parse");
  return {
    stateVersion: 1,
    kind: "generated",
    instanceId: "instance-1",
    pinned: { syntaxVersion: 1, source: SOURCE, sourceHash: textContentHash(SOURCE), contract: parsed.contract },
    brief: "Draft the pilot memo from the interview notes.",
    evidence: [{ id: "e1", label: "Notes", text: "Twelve interviews." }],
    search: false,
    phase: "published",
    run: null,
    baseline: { commitId: "commit-1", runId: "run-1", publishedAt: 1, bodyHashes: {} },
    sections: parsed.contract.sections.filter((s) => s.task).map((s) => ({ sectionId: s.id, state: "generated", attempts: 1, updatedAt: 1 })),
    questions: [
      question("q1", 1, "s2", "Interview count", "How many interviews were run?", {
        blocking: true,
        locations: [{ id: "l1", sectionId: "s2", anchor: { kind: "point", ...after("Twelve interviews") }, state: "open" }],
      }),
      question("q2", 2, "s3", "Owner", "Who owns the pilot?", {
        locations: [{ id: "l2", sectionId: "s3", anchor: { kind: "section" }, state: "addressed" }],
        status: "resolved",
        answers: [{ revision: 1, text: "Operations", at: 6 }],
        resolution: { kind: "manual", at: 7 },
      }),
      question("q3", 3, "s1", "Audience", "Who reads the memo?", { dismissedAt: 100 }),
      question("q4", 4, "s2", "Dates", "When did the interviews run?", {}),
    ],
    nextOrdinal: 5,
    revisions: [],
  };
}

/** The drafted document as the text of its .mdann file. */
export function draftedDocumentText(): string {
  return writeDocumentFile({
    version: 4,
    doc: DRAFTED_DOC,
    markdown: "",
    comments: DRAFTED_COMMENTS,
    history: [],
    template: draftedTemplateRecord() as never,
  });
}

/** Puts a document file in place the way the document shell does. */
export function openDocumentText(controller: ReviewController, fileText: string): void {
  const file = readDocumentFile(fileText);
  const { session, editor } = controller;
  editor.commands.setContent(file.doc, { emitUpdate: false });
  session.dispatch({ type: "set", comments: file.comments });
  session.history.replace(file.history);
  session.loadTemplate(file.template ? (interruptTemplateWork(file.template as never) as never) : null);
  session.replaced(null, "Pilot memo.mdann");
  session.syncQuestionMarkers();
}
