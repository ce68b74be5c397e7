import type { JSONContent } from "@tiptap/core";
import { assetSrc, type AssetRecord } from "../../editor/assets";
import type { RenderResult } from "../../editor/diagrams";
import { contentHash } from "../contentHash";
import { ImportWarnings, type ImportWarning } from "./importWarnings";
import { bytesToBase64 } from "./officePackage";

// Mermaid code blocks become pictures before a Word export: Word cannot draw
// them. Rendering and rasterising are handed in, so the page uses Mermaid and a
// canvas while tests give their own.

export interface DiagramRasteriser {
  /** The diagram source as SVG, in the print palette. */
  render(source: string): Promise<RenderResult>;
  /** PNG bytes of the sized SVG drawn at twice its size on white; undefined when it cannot be drawn. */
  rasterise(svg: string, width: number, height: number): Promise<Uint8Array | undefined>;
}

const MAX_WIDTH = 600;
const ALT = "Mermaid diagram";

/** The SVG sized for the page: width and height from its viewBox (at most 600 wide), its own style dropped. */
export function sizedSvg(svg: string): { svg: string; width: number; height: number } | undefined {
  const open = /<svg\b[^>]*>/i.exec(svg);
  if (!open) return undefined;
  const viewBox = /\sviewBox\s*=\s*["']([^"']*)["']/i.exec(open[0])?.[1];
  const numbers = (viewBox ?? "").trim().split(/[\s,]+/).map(Number);
  if (numbers.length !== 4 || !numbers.every(Number.isFinite) || numbers[2]! <= 0 || numbers[3]! <= 0) return undefined;
  const width = Math.min(MAX_WIDTH, Math.round(numbers[2]!));
  if (width < 1) return undefined;
  const height = Math.max(1, Math.round((width * numbers[3]!) / numbers[2]!));
  const tag = open[0].replace(/\s(width|height|style)\s*=\s*("[^"]*"|'[^']*')/gi, "").replace(/^<svg/i, `<svg width="${width}" height="${height}"`);
  return { svg: svg.slice(0, open.index) + tag + svg.slice(open.index + open[0].length), width, height };
}

const blockSource = (node: JSONContent) => (node.content ?? []).map((child) => child.text ?? "").join("");
const isMermaid = (node: JSONContent) => node.type === "codeBlock" && node.attrs?.language === "mermaid";

function mermaidSources(node: JSONContent, found: Set<string>): void {
  if (isMermaid(node)) {
    const source = blockSource(node);
    if (source.trim() !== "") found.add(source);
  }
  for (const child of node.content ?? []) mermaidSources(child, found);
}

export interface RenderedDiagrams {
  doc: JSONContent;
  assets: Record<string, AssetRecord>;
  warnings: ImportWarning[];
}

export async function renderDiagramsForWord(doc: JSONContent, rasteriser: DiagramRasteriser = pageRasteriser): Promise<RenderedDiagrams> {
  const sources = new Set<string>();
  mermaidSources(doc, sources);
  const pictures = new Map<string, string>();
  const assets: Record<string, AssetRecord> = {};
  let failed = 0;
  let paused = 0;
  for (const source of sources) {
    let result: RenderResult;
    try {
      result = await rasteriser.render(source);
    } catch {
      failed++;
      continue;
    }
    if (!("svg" in result)) {
      if (result.code === "privacyPaused") paused++;
      else failed++;
      continue;
    }
    const sized = sizedSvg(result.svg);
    const png = sized ? await rasteriser.rasterise(sized.svg, sized.width, sized.height).catch(() => undefined) : undefined;
    if (!sized || !png) {
      failed++;
      continue;
    }
    const id = contentHash(png);
    assets[id] = { mime: "image/png", data: bytesToBase64(png), width: sized.width, height: sized.height, alt: ALT };
    pictures.set(source, id);
  }
  const replace = (node: JSONContent): JSONContent => {
    if (isMermaid(node)) {
      const id = pictures.get(blockSource(node));
      return id ? { type: "paragraph", content: [{ type: "image", attrs: { src: assetSrc(id), alt: ALT } }] } : node;
    }
    return node.content ? { ...node, content: node.content.map(replace) } : node;
  };
  const warnings = new ImportWarnings();
  if (failed === 1) warnings.add("mermaidRender", "A Mermaid diagram could not be drawn and was written as code.");
  if (failed > 1) warnings.add("mermaidRender", "Some Mermaid diagrams could not be drawn and were written as code.", failed);
  if (paused > 0) warnings.add("mermaidRender", "Privacy mode paused Mermaid previews; diagram source was written as code.", paused);
  return { doc: pictures.size > 0 ? replace(doc) : doc, assets, warnings: warnings.list() };
}

/** Mermaid through the editor's renderer and a canvas of the page. */
export const pageRasteriser: DiagramRasteriser = {
  async render(source) {
    const { renderDiagram } = await import("../../editor/diagrams");
    return renderDiagram(source, { palette: "print" });
  },
  async rasterise(svg, width, height) {
    const image = new Image();
    const address = URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }));
    try {
      await new Promise<void>((resolve, reject) => {
        image.onload = () => resolve();
        image.onerror = () => reject(new Error("The diagram could not be drawn."));
        image.src = address;
      });
      const canvas = document.createElement("canvas");
      canvas.width = width * 2;
      canvas.height = height * 2;
      const context = canvas.getContext("2d");
      if (!context) return undefined;
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
      return blob ? new Uint8Array(await blob.arrayBuffer()) : undefined;
    } finally {
      URL.revokeObjectURL(address);
    }
  },
};
