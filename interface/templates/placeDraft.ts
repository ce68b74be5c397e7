import type { Editor, JSONContent } from "@tiptap/core";
import { Fragment, type Node as PmNode } from "@tiptap/pm/model";
import { TEMPLATE_BASELINE_META, templateSection } from "../editor/directives";
import { exportMarkdown } from "../editor/changeMarkdown";
import { serializeMarkdown } from "../editor/markdown";
import { anchorFromHint } from "../editor/questionMarkers";
import { textContentHash } from "../formats/contentHash";
import type { TemplateContract } from "../formats/templateFile";
import type { DraftLedger, DraftQuestion, DraftSection } from "./draftLedger";
import { taskSections } from "./draftPlan";
import { checkSectionBody } from "./draftReplies";

// Placing a draft: every drafted body goes under its heading in one editor
// step, kept out of the undo history, and only into the heading outline the
// draft was written for, so nothing a person typed meanwhile is overwritten.

export type PlaceFailure = "stale" | "unknown-section" | "invalid-body" | "refused";
export type PlaceResult = { ok: true; skipped: string[] } | { ok: false; reason: PlaceFailure };

const BODY_REFUSED = new Set(["heading", "templateDirective"]);
const MARKS_REFUSED = new Set(["insertion", "deletion", "comment", "private", "notPrivate"]);

// Review marks change nothing here: only an empty paragraph counts as no text.
const holdsText = (node: PmNode): boolean => !(node.type.name === "paragraph" && node.childCount === 0);

function headingsMatch(doc: PmNode, contract: TemplateContract): boolean {
  const headings: PmNode[] = [];
  doc.forEach((node) => {
    if (node.type.name === "heading") headings.push(node);
  });
  if (headings.length !== contract.sections.length) return false;
  return contract.sections.every((section, at) => {
    const heading = headings[at];
    return heading.attrs.level === section.level && heading.attrs.templateSectionId === section.id && heading.textContent.trim() === section.titleText.trim();
  });
}

/** The section bodies that already hold text, by section id. */
export function typedSections(doc: PmNode, contract: TemplateContract): Set<string> {
  const typed = new Set<string>();
  for (const section of contract.sections) {
    const found = templateSection(doc, section.id);
    if (!found) continue;
    doc.nodesBetween(found.bodyFrom, found.bodyTo, (node, pos) => {
      if (pos < found.bodyFrom || pos >= found.bodyTo) return false;
      if (holdsText(node)) typed.add(section.id);
      return false;
    });
  }
  return typed;
}

/** Text before the first heading belongs to no section: the outline is no longer the one drafted for. */
function textBeforeFirstHeading(doc: PmNode): boolean {
  let seenHeading = false;
  let stray = false;
  doc.forEach((node) => {
    if (node.type.name === "heading") seenHeading = true;
    else if (!seenHeading && holdsText(node)) stray = true;
  });
  return stray;
}

function checkBody(nodes: readonly JSONContent[], editor: Editor): PmNode[] | null {
  const placed: PmNode[] = [];
  const visit = (node: JSONContent): boolean => {
    if (BODY_REFUSED.has(node.type ?? "")) return false;
    if ((node.marks ?? []).some((mark) => MARKS_REFUSED.has(mark.type))) return false;
    return (node.content ?? []).every(visit);
  };
  for (const node of nodes) {
    if (!visit(node)) return null;
    try {
      const built = editor.schema.nodeFromJSON(node);
      if (!built.isBlock) return null;
      built.check();
      placed.push(built);
    } catch {
      return null;
    }
  }
  return placed;
}

/**
 * Puts the bodies under their headings. Strictly, the document must still be
 * the bare outline; keeping what is available, a section a person typed into
 * keeps their text and is reported as skipped.
 */
export function placeDraft(
  editor: Editor,
  contract: TemplateContract,
  bodies: ReadonlyMap<string, readonly JSONContent[]>,
  { keepTyped = false }: { keepTyped?: boolean } = {},
): PlaceResult {
  const doc = editor.state.doc;
  if (!headingsMatch(doc, contract) || textBeforeFirstHeading(doc)) return { ok: false, reason: "stale" };
  const typed = typedSections(doc, contract);
  if (typed.size > 0 && !keepTyped) return { ok: false, reason: "stale" };
  const tasks = new Set(contract.sections.filter((section) => section.task).map((section) => section.id));
  const placing = new Map<string, PmNode[]>();
  const skipped: string[] = [];
  for (const [sectionId, nodes] of bodies) {
    if (!tasks.has(sectionId)) return { ok: false, reason: "unknown-section" };
    const checked = checkBody(nodes, editor);
    if (!checked) return { ok: false, reason: "invalid-body" };
    if (!templateSection(doc, sectionId)) return { ok: false, reason: "stale" };
    if (typed.has(sectionId)) skipped.push(sectionId);
    else if (checked.length > 0) placing.set(sectionId, checked);
  }
  if (placing.size === 0) return { ok: true, skipped };
  // One step over the whole outline: each placed body stands in for the empty
  // paragraphs under its heading; everything else is the document's own nodes.
  const children: PmNode[] = [];
  let replacing = false;
  doc.forEach((node) => {
    if (node.type.name === "heading") {
      children.push(node);
      const body = placing.get(node.attrs.templateSectionId as string);
      replacing = body !== undefined;
      if (body) children.push(...body);
    } else if (!replacing) children.push(node);
  });
  const tr = editor.state.tr.replaceWith(0, doc.content.size, Fragment.from(children));
  tr.setMeta(TEMPLATE_BASELINE_META, true).setMeta("addToHistory", false);
  editor.view.dispatch(tr);
  if (editor.state.doc !== tr.doc) return { ok: false, reason: "refused" };
  return { ok: true, skipped };
}

/** A section's body as the editor now has it, in Markdown, as its hash is taken. */
export function sectionBodyMarkdown(doc: PmNode, sectionId: string): string {
  const section = templateSection(doc, sectionId);
  if (!section) return "";
  const blocks: PmNode[] = [];
  doc.nodesBetween(section.bodyFrom, section.bodyTo, (node, pos) => {
    if (pos >= section.bodyFrom && pos < section.bodyTo) blocks.push(node);
    return false;
  });
  return blocksMarkdown(blocks);
}

/** Where the bodies of the contract's task sections lie in the document. */
export function taskSectionBodies(doc: PmNode, contract: TemplateContract): { from: number; to: number }[] {
  return taskSections(contract).flatMap((task) => {
    const section = templateSection(doc, task.id);
    return section ? [{ from: section.bodyFrom, to: section.bodyTo }] : [];
  });
}

/** A section body's Markdown from its top-level blocks, as exported. */
export function blocksMarkdown(blocks: readonly PmNode[]): string {
  if (blocks.length === 0) return "";
  return exportMarkdown({ type: "doc", content: blocks.map((block) => block.toJSON() as JSONContent) });
}

export type Published =
  | { ok: true; sections: DraftSection[]; questions: DraftQuestion[]; bodyHashes: Record<string, string> }
  | { ok: false; failure: "check"; category: "resource" | "validation" }
  | { ok: false; failure: "place"; reason: PlaceFailure };

/**
 * The draft placed and the ledger as it reads once placed: every staged body
 * checked a last time, put in, hashed as the editor now has it, and each
 * question's hint turned into an anchor in the new text.
 */
export function publishDraft(editor: Editor, contract: TemplateContract, ledger: DraftLedger, { keep, now }: { keep: boolean; now: number }): Published {
  const bodies = new Map<string, JSONContent[]>();
  for (const section of ledger.sections) {
    if (section.state !== "generated") continue;
    const staged = section.staged ?? "";
    const checked = checkSectionBody(staged, staged);
    if (!checked.ok) return { ok: false, failure: "check", category: checked.category };
    bodies.set(section.sectionId, checked.content);
  }
  const placed = placeDraft(editor, contract, bodies, { keepTyped: keep });
  if (!placed.ok) return { ok: false, failure: "place", reason: placed.reason };
  const skipped = new Set(placed.skipped);
  const doc = editor.state.doc;
  // A placed body is exactly the nodes just read, which hold nothing an export would drop: its Markdown is theirs.
  const bodyHashes: Record<string, string> = {};
  for (const section of contract.sections) {
    if (!section.task) continue;
    const nodes = skipped.has(section.id) ? undefined : bodies.get(section.id);
    const markdown = nodes && nodes.length > 0 ? serializeMarkdown({ type: "doc", content: [...nodes] }).trim() : sectionBodyMarkdown(doc, section.id);
    bodyHashes[section.id] = textContentHash(markdown);
  }
  const stagedHash = new Map(ledger.sections.map((section) => [section.sectionId, section.bodyHash ?? textContentHash(section.staged ?? "")]));
  // The editor's Markdown need not be the model's: a read of the text as drafted becomes a read of the text as placed.
  const sections: DraftSection[] = ledger.sections.map((section) => {
    const { staged: _staged, ...rest } = section;
    if (skipped.has(section.sectionId)) {
      const { coverage: _coverage, bodyHash: _hash, reads: _reads, ...left } = rest;
      return { ...left, state: "queued", keptOut: "typed", updatedAt: now };
    }
    if (section.state !== "generated") return rest;
    const reads = (section.reads ?? []).map((read) =>
      stagedHash.get(read.sectionId) === read.hash && bodyHashes[read.sectionId] !== undefined ? { ...read, hash: bodyHashes[read.sectionId] } : read,
    );
    return { ...rest, bodyHash: bodyHashes[section.sectionId], reads };
  });
  const questions: DraftQuestion[] = ledger.questions.map((question) => ({
    ...question,
    locations: question.locations.map(({ hint, ...location }) => (hint ? { ...location, anchor: anchorFromHint(doc, location.sectionId, hint) } : location)),
  }));
  return { ok: true, sections, questions, bodyHashes };
}
