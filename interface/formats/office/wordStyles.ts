import { attr, childNamed, childPath, childrenNamed, numberAttr, onOff } from "./xml";

// What the Word import reads of styles, paragraph and run properties and the
// numbering part. The records are plain data, stored in the document's source.

export interface ParagraphProps {
  alignment?: "left" | "center" | "right" | "justify";
  shading?: string;
  indentLeft?: number;
  indentRight?: number;
  indentFirstLine?: number;
  indentHanging?: number;
  spacingBefore?: number;
  spacingAfter?: number;
  lineSpacing?: number;
  outlineLvl?: number;
  numId?: number;
  ilvl?: number;
  keepNext?: boolean;
  keepLines?: boolean;
  pageBreakBefore?: boolean;
}

export interface RunProps {
  underline?: string;
  underlineColor?: string;
  font?: string;
  color?: string;
  highlight?: string;
  shading?: string;
  styleId?: string;
  size?: number;
  vertAlign?: "superscript" | "subscript" | "baseline";
  bold?: boolean;
  italic?: boolean;
  strike?: boolean;
  smallCaps?: boolean;
  caps?: boolean;
}

export interface WordStyle {
  id: string;
  name: string;
  type: "paragraph" | "character" | "table" | "numbering";
  basedOn?: string;
  headingLevel?: number;
  para?: ParagraphProps;
  run?: RunProps;
}

export interface WordDefaults {
  para: ParagraphProps;
  run: RunProps;
}

const ALIGNMENTS: Record<string, ParagraphProps["alignment"]> = {
  left: "left", start: "left", center: "center", centre: "center", right: "right", end: "right",
  both: "justify", distribute: "justify", justify: "justify",
};

function set<T extends object, K extends keyof T>(target: T, key: K, value: T[K] | undefined): void {
  if (value !== undefined) target[key] = value;
}

export function paragraphProps(pPr: Element | undefined): ParagraphProps {
  const props: ParagraphProps = {};
  if (!pPr) return props;
  const jc = attr(childNamed(pPr, "w:jc"), "w:val");
  if (jc !== undefined && Object.hasOwn(ALIGNMENTS, jc)) props.alignment = ALIGNMENTS[jc];
  const ind = childNamed(pPr, "w:ind");
  set(props, "indentLeft", numberAttr(ind, "w:left") ?? numberAttr(ind, "w:start"));
  set(props, "indentRight", numberAttr(ind, "w:right") ?? numberAttr(ind, "w:end"));
  set(props, "indentFirstLine", numberAttr(ind, "w:firstLine"));
  set(props, "indentHanging", numberAttr(ind, "w:hanging"));
  const spacing = childNamed(pPr, "w:spacing");
  set(props, "spacingBefore", numberAttr(spacing, "w:before"));
  set(props, "spacingAfter", numberAttr(spacing, "w:after"));
  set(props, "lineSpacing", numberAttr(spacing, "w:line"));
  set(props, "keepNext", onOff(childNamed(pPr, "w:keepNext")));
  set(props, "keepLines", onOff(childNamed(pPr, "w:keepLines")));
  set(props, "pageBreakBefore", onOff(childNamed(pPr, "w:pageBreakBefore")));
  set(props, "outlineLvl", numberAttr(childNamed(pPr, "w:outlineLvl"), "w:val"));
  const numPr = childNamed(pPr, "w:numPr");
  set(props, "numId", numberAttr(childNamed(numPr, "w:numId"), "w:val"));
  set(props, "ilvl", numberAttr(childNamed(numPr, "w:ilvl"), "w:val"));
  const fill = attr(childNamed(pPr, "w:shd"), "w:fill");
  if (fill !== undefined && fill !== "auto") props.shading = fill;
  return props;
}

export function runProps(rPr: Element | undefined): RunProps {
  const props: RunProps = {};
  if (!rPr) return props;
  set(props, "bold", onOff(childNamed(rPr, "w:b")));
  set(props, "italic", onOff(childNamed(rPr, "w:i")));
  const strike = onOff(childNamed(rPr, "w:strike"));
  const dstrike = onOff(childNamed(rPr, "w:dstrike"));
  if (strike !== undefined || dstrike !== undefined) props.strike = strike === true || dstrike === true;
  set(props, "smallCaps", onOff(childNamed(rPr, "w:smallCaps")));
  set(props, "caps", onOff(childNamed(rPr, "w:caps")));
  const u = childNamed(rPr, "w:u");
  if (u) {
    props.underline = attr(u, "w:val") ?? "single";
    const color = attr(u, "w:color");
    if (color !== undefined && color !== "auto") props.underlineColor = color;
  }
  const fonts = childNamed(rPr, "w:rFonts");
  set(props, "font", attr(fonts, "w:ascii") ?? attr(fonts, "w:hAnsi") ?? attr(fonts, "w:cs"));
  set(props, "size", numberAttr(childNamed(rPr, "w:sz"), "w:val"));
  const color = attr(childNamed(rPr, "w:color"), "w:val");
  if (color !== undefined && color !== "auto") props.color = color;
  const highlight = attr(childNamed(rPr, "w:highlight"), "w:val");
  if (highlight !== undefined && highlight !== "none") props.highlight = highlight;
  const fill = attr(childNamed(rPr, "w:shd"), "w:fill");
  if (fill !== undefined && fill !== "auto") props.shading = fill;
  const vertAlign = attr(childNamed(rPr, "w:vertAlign"), "w:val");
  if (vertAlign === "superscript" || vertAlign === "subscript" || vertAlign === "baseline") props.vertAlign = vertAlign;
  set(props, "styleId", attr(childNamed(rPr, "w:rStyle"), "w:val"));
  return props;
}

const STYLE_TYPES = new Set(["paragraph", "character", "table", "numbering"]);

function headingDigit(text: string): number | undefined {
  const match = /^heading\s*([1-9])$/i.exec(text);
  return match ? Number(match[1]) : undefined;
}

export interface WordStyles {
  styles: Record<string, WordStyle>;
  defaults: WordDefaults;
}

export function readStyles(doc: Document | undefined): WordStyles {
  const styles: Record<string, WordStyle> = {};
  const root = doc?.documentElement;
  const docDefaults = childNamed(root, "w:docDefaults");
  const defaults: WordDefaults = {
    para: paragraphProps(childPath(docDefaults, "w:pPrDefault", "w:pPr")),
    run: runProps(childPath(docDefaults, "w:rPrDefault", "w:rPr")),
  };
  for (const element of childrenNamed(root, "w:style")) {
    const id = attr(element, "w:styleId");
    if (id === undefined) continue;
    const type = attr(element, "w:type");
    const style: WordStyle = {
      id,
      name: (attr(childNamed(element, "w:name"), "w:val") ?? id).toLowerCase(),
      type: type !== undefined && STYLE_TYPES.has(type) ? (type as WordStyle["type"]) : "paragraph",
    };
    set(style, "basedOn", attr(childNamed(element, "w:basedOn"), "w:val"));
    const pPr = childNamed(element, "w:pPr");
    if (pPr) style.para = paragraphProps(pPr);
    const rPr = childNamed(element, "w:rPr");
    if (rPr) style.run = runProps(rPr);
    const outline = style.para?.outlineLvl;
    const level = headingDigit(style.name) ?? headingDigit(id) ?? (outline !== undefined && outline >= 0 && outline <= 8 ? outline + 1 : undefined);
    set(style, "headingLevel", level);
    styles[id] = style;
  }
  for (const style of Object.values(styles)) {
    if (style.headingLevel !== undefined) continue;
    const inherited = chainOf(styles, style.id).find((s) => s.headingLevel !== undefined)?.headingLevel;
    set(style, "headingLevel", inherited);
  }
  return { styles, defaults };
}

/** The style and its basedOn ancestors, the named style first; a loop stops the walk. */
function chainOf(styles: Record<string, WordStyle>, id: string | undefined): WordStyle[] {
  const chain: WordStyle[] = [];
  const seen = new Set<string>();
  while (id !== undefined && Object.hasOwn(styles, id) && !seen.has(id)) {
    seen.add(id);
    chain.push(styles[id]!);
    id = styles[id]!.basedOn;
  }
  return chain;
}

export interface ResolvedStyle {
  name?: string;
  headingLevel?: number;
  para: ParagraphProps;
  run: RunProps;
}

export function resolveStyle(styles: Record<string, WordStyle>, id: string | undefined): ResolvedStyle {
  const chain = chainOf(styles, id);
  const resolved: ResolvedStyle = { para: {}, run: {} };
  for (const style of [...chain].reverse()) {
    Object.assign(resolved.para, style.para);
    Object.assign(resolved.run, style.run);
  }
  const named = chain[0];
  if (named) {
    resolved.name = named.name;
    set(resolved, "headingLevel", named.headingLevel);
  }
  return resolved;
}

// Numbering.

interface NumberingLevel {
  numFmt?: string;
  start?: number;
  lvlText?: string;
  pStyle?: string;
}

interface AbstractNumbering {
  levels: Map<number, NumberingLevel>;
  numStyleLink?: string;
  styleLink?: string;
}

function readLevels(parent: Element): Map<number, NumberingLevel> {
  const levels = new Map<number, NumberingLevel>();
  for (const lvl of childrenNamed(parent, "w:lvl")) {
    const ilvl = numberAttr(lvl, "w:ilvl");
    if (ilvl === undefined) continue;
    const level: NumberingLevel = {};
    set(level, "numFmt", attr(childNamed(lvl, "w:numFmt"), "w:val"));
    set(level, "start", numberAttr(childNamed(lvl, "w:start"), "w:val"));
    set(level, "lvlText", attr(childNamed(lvl, "w:lvlText"), "w:val"));
    set(level, "pStyle", attr(childNamed(lvl, "w:pStyle"), "w:val"));
    levels.set(ilvl, level);
  }
  return levels;
}

export class WordNumbering {
  private readonly abstracts = new Map<string, AbstractNumbering>();
  private readonly nums = new Map<number, { abstractId?: string; overrides: Map<number, NumberingLevel> }>();
  readonly present: boolean;

  constructor(doc: Document | undefined) {
    this.present = doc !== undefined;
    const root = doc?.documentElement;
    for (const element of childrenNamed(root, "w:abstractNum")) {
      const id = attr(element, "w:abstractNumId");
      if (id === undefined) continue;
      const entry: AbstractNumbering = { levels: readLevels(element) };
      set(entry, "numStyleLink", attr(childNamed(element, "w:numStyleLink"), "w:val"));
      set(entry, "styleLink", attr(childNamed(element, "w:styleLink"), "w:val"));
      this.abstracts.set(id, entry);
    }
    for (const element of childrenNamed(root, "w:num")) {
      const id = numberAttr(element, "w:numId");
      if (id === undefined) continue;
      const overrides = new Map<number, NumberingLevel>();
      for (const override of childrenNamed(element, "w:lvlOverride")) {
        for (const [ilvl, level] of readLevels(override)) overrides.set(ilvl, level);
      }
      this.nums.set(id, { abstractId: attr(childNamed(element, "w:abstractNumId"), "w:val"), overrides });
    }
  }

  hasNum(numId: number): boolean {
    return this.nums.has(numId);
  }

  level(numId: number, ilvl: number): NumberingLevel | undefined {
    const num = this.nums.get(numId);
    if (!num) return undefined;
    const override = num.overrides.get(ilvl);
    if (override) return override;
    let abstract = num.abstractId === undefined ? undefined : this.abstracts.get(num.abstractId);
    const seen = new Set<AbstractNumbering>();
    while (abstract?.numStyleLink !== undefined && !seen.has(abstract)) {
      seen.add(abstract);
      const link = abstract.numStyleLink;
      abstract = [...this.abstracts.values()].find((candidate) => candidate.styleLink === link);
    }
    return abstract?.levels.get(ilvl);
  }

  /** Without a numbering part, or for a level it lacks, every level is a bullet. */
  isBullet(numId: number, ilvl: number): boolean {
    const format = this.level(numId, ilvl)?.numFmt;
    return format === undefined || format === "bullet" || format === "none";
  }
}
