import type { Node as PmNode } from "@tiptap/pm/model";
import { placedEntries } from "../changes/childDiff";
import { classifyDirective, SECTION_ID, sectionDirectiveText } from "./templateDirectives";

// Insert section metadata: the directive that gives the caret's section an id
// other sections' "after" can name, placed right under its heading.

export const SECTION_METADATA_LABEL = "Section metadata";
export const SECTION_METADATA_ACCESSIBLE_NAME = "Insert section metadata";
export const NO_SECTION_HINT = "Put the caret in a section (under a heading) to give it metadata";
export const HAS_METADATA_HINT = "This section already has metadata — edit the comment under its heading";
export const insertHint = (title: string) => `Insert section metadata under “${title}” — an id other sections' “after” can name`;

export type SectionMetadataTarget =
  | { ok: true; pos: number; id: string; body: string; hint: string }
  | { ok: false; hint: string };

const directiveBody = (node: PmNode) => node.textContent;
const holdsSectionMetadata = (node: PmNode | null) =>
  node?.type.name === "templateDirective" && /^\s*korvel-section:/.test(directiveBody(node));

/** The id a heading's text suggests: ASCII letters and digits joined by "-". */
export function sectionSlug(title: string): string {
  const slug = title
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 48)
    .replace(/-+$/, "");
  return slug === "" ? "section" : slug;
}

// The headings and the section directives' ids, carried over from one version
// of the document to the next; asked after each typing pause.
interface SectionPart {
  pos: number;
  /** A section directive's id; undefined for a heading. */
  id?: string;
}

const sectionParts = placedEntries<SectionPart>(
  (node, at, push) => {
    if (node.type.name === "heading") push({ pos: at() });
    if (node.type.name !== "templateDirective") return;
    const directive = classifyDirective(directiveBody(node));
    if (directive.kind === "section" && directive.metadata.id !== undefined) push({ pos: at(), id: directive.metadata.id });
  },
  (part, delta) => ({ ...part, pos: part.pos + delta }),
);

export function sectionMetadataTarget(doc: PmNode, caret: number): SectionMetadataTarget {
  const parts = sectionParts(doc);
  let heading: { node: PmNode; offset: number; next: PmNode | null } | null = null;
  for (let i = parts.length - 1; i >= 0 && !heading; i--) {
    const { pos, id } = parts[i]!;
    if (id !== undefined || pos > caret) continue;
    const node = doc.nodeAt(pos)!;
    heading = { node, offset: pos, next: doc.resolve(pos + node.nodeSize).nodeAfter };
  }
  if (!heading) return { ok: false, hint: NO_SECTION_HINT };
  const { node, offset, next } = heading as { node: PmNode; offset: number; next: PmNode | null };
  if (holdsSectionMetadata(next)) return { ok: false, hint: HAS_METADATA_HINT };

  const taken = new Set(parts.flatMap(({ id }) => (id === undefined ? [] : [id])));
  const base = sectionSlug(node.textContent);
  let id = base;
  for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
  if (!SECTION_ID.test(id)) id = "section";
  return { ok: true, pos: offset + node.nodeSize, id, body: sectionDirectiveText({ id }), hint: insertHint(node.textContent) };
}
