// Korvel's round trip of every corpus file and both made-up texts in headless
// Chromium, as the corpus bench runs it: HTML tokens are read through the DOM
// there, which the Node dump (dump.mjs) never does. Each file's imported JSON
// and exported Markdown are written into a folder, so that two folders (before
// and after a change) can be compared with `diff -r`.
//   node bench/corpus/pageDump.mjs FOLDER [--limit N]
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";
import { corpus, denseHtml, plainText } from "./files.mjs";

const folder = process.argv[2];
if (!folder || folder.startsWith("--")) {
  console.error("usage: node bench/corpus/pageDump.mjs FOLDER [--limit N]");
  process.exit(2);
}
const at = process.argv.indexOf("--limit");
const texts = [
  ...corpus(at < 0 ? Infinity : Number(process.argv[at + 1])),
  { path: "made-up: dense inline HTML", text: denseHtml(1_120_000) },
  { path: "made-up: plain text", text: plainText(1_120_000) },
];
const target = resolve(folder);
mkdirSync(target, { recursive: true });
const here = dirname(fileURLToPath(import.meta.url));
await withBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelCorpusBench" }, async (page) => {
  // In batches, so no one message grows too large.
  for (let i = 0; i < texts.length; i += 25) {
    const batch = texts.slice(i, i + 25);
    const results = await page.evaluate((sources) => window.korvelCorpus.markdownResults(sources), batch.map((entry) => entry.text));
    results.forEach((result, j) => {
      const base = join(target, String(i + j).padStart(4, "0"));
      writeFileSync(`${base}.json`, `${batch[j].path}\n${result.json}\n`);
      writeFileSync(`${base}.md`, result.text);
    });
  }
});
console.log(`${texts.length} round trips written to ${target}`);
