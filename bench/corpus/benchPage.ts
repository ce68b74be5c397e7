// Runs inside headless Chromium: Korvel's own round trips of the corpus, timed.
import { markdownFileText } from "../../interface/editor/markdown";
import { importMarkdown } from "../../interface/formats/markdownImport";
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
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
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

declare global {
  interface Window {
    korvelCorpus: { markdown: (texts: string[]) => Trip[]; word: (packages: string[]) => Promise<WordTrip[]> };
  }
}

window.korvelCorpus = {
  markdown: (texts) => texts.map(markdownTrip),
  word: async (packages) => {
    const out: WordTrip[] = [];
    for (const one of packages) out.push(await wordTrip(one));
    return out;
  },
};
