import { NS, parseFragments, parseXml, serializeXml, escapeXml } from "./xml";
import type { WordStyle } from "./wordStyles";

// A package made elsewhere (LibreOffice writes none until one is used) may lack
// the heading styles a heading made in the editor needs. Without the style the
// paragraph is body text in Word, so the export defines the missing levels.

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const SIZES = [32, 28, 26, 24, 22, 22, 22, 22, 22];

export const STYLES_RELATIONSHIP = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
export const STYLES_CONTENT_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml";

/** The id a new heading style of the level gets: "Heading" + level, unless the package uses that id already. */
export function newHeadingStyleId(styles: Record<string, WordStyle>, level: number): string {
  let id = `Heading${level}`;
  for (let n = 2; Object.hasOwn(styles, id); n++) id = `Heading${level}_${n}`;
  return id;
}

function defaultParagraphStyle(styles: Record<string, WordStyle>): string | undefined {
  return Object.hasOwn(styles, "Normal") && styles.Normal!.type === "paragraph" ? "Normal" : undefined;
}

function headingStyleXml(id: string, level: number, basedOn: string | undefined): string {
  const based = basedOn === undefined ? "" : `<w:basedOn w:val="${escapeXml(basedOn)}"/><w:next w:val="${escapeXml(basedOn)}"/>`;
  return (
    `<w:style w:type="paragraph" w:styleId="${escapeXml(id)}"><w:name w:val="heading ${level}"/>${based}<w:uiPriority w:val="9"/><w:qFormat/>` +
    `<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="${level - 1}"/></w:pPr>` +
    `<w:rPr><w:b/><w:bCs/><w:sz w:val="${SIZES[level - 1] ?? 22}"/><w:szCs w:val="${SIZES[level - 1] ?? 22}"/></w:rPr></w:style>`
  );
}

/**
 * The styles part with a definition for each new heading style (level → id),
 * or a new part holding only them when the package has none.
 */
export function stylesWithHeadings(text: string | undefined, added: ReadonlyMap<number, string>, styles: Record<string, WordStyle>): string {
  const basedOn = defaultParagraphStyle(styles);
  const xml = [...added].sort(([a], [b]) => a - b).map(([level, id]) => headingStyleXml(id, level, basedOn)).join("");
  if (text === undefined) return `${DECL}<w:styles xmlns:w="${NS.w}">${xml}</w:styles>`;
  const doc = parseXml(text);
  const root = doc.documentElement;
  for (const element of parseFragments(xml) ?? []) root.appendChild(doc.importNode(element, true));
  return DECL + serializeXml(doc).replace(/^<\?xml[^>]*\?>\s*/, "");
}

/** Content types naming the styles part, for a package that had none. */
export function contentTypesWithStyles(text: string, part: string): string {
  if (text.includes(`PartName="/${part}"`)) return text;
  const at = text.lastIndexOf("</Types>");
  if (at < 0) return text;
  return `${text.slice(0, at)}<Override PartName="/${escapeXml(part)}" ContentType="${STYLES_CONTENT_TYPE}"/>${text.slice(at)}`;
}
