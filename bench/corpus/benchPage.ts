// Runs inside headless Chromium: Korvel's own round trips of the corpus, timed.
import { markdownFileText } from "../../interface/editor/markdown";
import { importMarkdown } from "../../interface/formats/markdownImport";
import { exportPowerPoint } from "../../interface/formats/office/slideExport";
import { importPowerPoint } from "../../interface/formats/office/slideImport";
import { exportWord } from "../../interface/formats/office/wordExport";
import { importWord } from "../../interface/formats/office/wordImport";

interface Trip {
  text?: string;
  error?: string;
  ms: number;
}

function markdownTrip(source: string): Trip {
  const start = performance.now();
  try {
    const text = markdownFileText(importMarkdown(source).doc);
    return { text, ms: performance.now() - start };
  } catch (error) {
    return { error: String((error as Error).message ?? error), ms: performance.now() - start };
  }
}

const fromBase64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]);
  return btoa(binary);
}

interface WordTrip {
  error?: string;
  /** The imported document's JSON. */
  doc?: unknown;
  /** The exported package, base64. */
  exported?: string;
  reimported?: unknown;
  ms: number;
}

async function wordTrip(base64: string): Promise<WordTrip> {
  const start = performance.now();
  try {
    const imported = importWord(fromBase64(base64));
    const exported = await exportWord(imported.doc, imported.source, imported.assets);
    const reimported = importWord(exported.bytes).doc;
    return { doc: imported.doc, exported: toBase64(exported.bytes), reimported, ms: performance.now() - start };
  } catch (error) {
    return { error: String((error as Error).message ?? error), ms: performance.now() - start };
  }
}

/** Opening and exporting a package, each the least of a few runs. */
async function packageTimes(base64: string, kind: "docx" | "pptx", runs: number): Promise<{ openMs: number; exportMs: number }> {
  const bytes = fromBase64(base64);
  let openMs = Infinity;
  let exportMs = Infinity;
  for (let i = 0; i < runs; i++) {
    let start = performance.now();
    const imported = kind === "pptx" ? importPowerPoint(bytes) : importWord(bytes);
    openMs = Math.min(openMs, performance.now() - start);
    start = performance.now();
    if (kind === "pptx") await exportPowerPoint(imported.doc, imported.source as Parameters<typeof exportPowerPoint>[1]);
    else await exportWord(imported.doc, imported.source as Parameters<typeof exportWord>[1], imported.assets);
    exportMs = Math.min(exportMs, performance.now() - start);
  }
  return { openMs, exportMs };
}

/** The imported document's JSON (with its assets and warnings) and the exported Markdown, or the error, untimed. */
function markdownResult(source: string): { json: string; text: string } {
  try {
    const imported = importMarkdown(source);
    const text = markdownFileText(imported.doc);
    // Taken after the export, so an export that changed the document shows too.
    return { json: JSON.stringify(imported), text };
  } catch (error) {
    return { json: `error: ${String((error as Error).message ?? error)}`, text: "" };
  }
}

declare global {
  interface Window {
    korvelCorpus: {
      markdown: (texts: string[]) => Trip[];
      markdownResults: (texts: string[]) => { json: string; text: string }[];
      word: (packages: string[]) => Promise<WordTrip[]>;
      packageTimes: typeof packageTimes;
    };
  }
}

window.korvelCorpus = {
  packageTimes,
  markdown: (texts) => texts.map(markdownTrip),
  markdownResults: (texts) => texts.map(markdownResult),
  word: async (packages) => {
    const out: WordTrip[] = [];
    for (const one of packages) out.push(await wordTrip(one));
    return out;
  },
};
