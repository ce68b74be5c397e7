import type { Editor, JSONContent } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { TEMPLATE_BASELINE_META, templateSection } from "../editor/directives";
import { exportMarkdown } from "../editor/changeMarkdown";
import type { TemplateContract } from "../formats/templateFile";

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
  const placements: { from: number; to: number; nodes: PmNode[] }[] = [];
  const skipped: string[] = [];
  for (const [sectionId, nodes] of bodies) {
    if (!tasks.has(sectionId)) return { ok: false, reason: "unknown-section" };
    const checked = checkBody(nodes, editor);
    if (!checked) return { ok: false, reason: "invalid-body" };
    const section = templateSection(doc, sectionId);
    if (!section) return { ok: false, reason: "stale" };
    if (typed.has(sectionId)) {
      skipped.push(sectionId);
      continue;
    }
    if (checked.length === 0) continue;
    placements.push({ from: section.bodyFrom, to: section.bodyTo, nodes: checked });
  }
  placements.sort((a, b) => b.from - a.from);
  const tr = editor.state.tr;
  for (const { from, to, nodes } of placements) tr.replaceWith(from, to, nodes);
  tr.setMeta(TEMPLATE_BASELINE_META, true).setMeta("addToHistory", false);
  if (!tr.docChanged) return { ok: true, skipped };
  editor.view.dispatch(tr);
  if (editor.state.doc !== tr.doc) return { ok: false, reason: "refused" };
  return { ok: true, skipped };
}

/** A section's body as the editor now has it, in Markdown, as its hash is taken. */
export function sectionBodyMarkdown(doc: PmNode, sectionId: string): string {
  const section = templateSection(doc, sectionId);
  if (!section) return "";
  const content: JSONContent[] = [];
  doc.nodesBetween(section.bodyFrom, section.bodyTo, (node, pos) => {
    if (pos >= section.bodyFrom && pos < section.bodyTo) content.push(node.toJSON() as JSONContent);
    return false;
  });
  if (content.length === 0) return "";
  return exportMarkdown({ type: "doc", content });
}
