// Korvel's round trip of every corpus file and both made-up texts in Node: the
// imported document's JSON and the exported Markdown of each written into a
// folder, so that two folders (before and after a change) can be compared with
// `diff -r`, and the time of each trip.
//   node bench/corpus/dump.mjs FOLDER [--limit N] [--runs N] [--match PATTERN]
// FOLDER/times.tsv holds each file's least time over the runs and its bytes;
// --match keeps the texts whose path the pattern finds (to profile a few with
// node --cpu-prof).
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { loadNodeTrips } from "./loadTrips.mjs";
import { corpus, denseHtml, plainText } from "./files.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? fallback : Number(process.argv[at + 1]);
};
const folder = process.argv[2];
if (!folder || folder.startsWith("--")) {
  console.error("usage: node bench/corpus/dump.mjs FOLDER [--limit N] [--runs N] [--match PATTERN]");
  process.exit(2);
}
const RUNS = option("--runs", 1);

const trips = await loadNodeTrips();

const match = process.argv.includes("--match") ? new RegExp(process.argv[process.argv.indexOf("--match") + 1]) : undefined;
const texts = [
  ...corpus(option("--limit", Infinity)).map((file) => ({ path: file.path, text: file.text })),
  { path: "made-up: dense inline HTML", text: denseHtml(1_120_000) },
  { path: "made-up: plain text", text: plainText(1_120_000) },
].filter((entry) => !match || match.test(entry.path));
const target = resolve(folder);
mkdirSync(target, { recursive: true });
const times = [];
texts.forEach(({ path, text }, i) => {
  const base = join(target, String(i).padStart(4, "0"));
  let least = Infinity;
  let result;
  for (let run = 0; run < RUNS; run++) {
    const start = performance.now();
    try {
      result = trips.markdownTrip(text);
    } catch (error) {
      result = { error: `error: ${error?.message ?? error}`, text: "" };
    }
    least = Math.min(least, performance.now() - start);
  }
  // Taken after the export, so an export that changed the document shows too.
  result.json = result.error ?? JSON.stringify(result.imported);
  writeFileSync(`${base}.json`, `${path}\n${result.json}\n`);
  writeFileSync(`${base}.md`, result.text);
  times.push(`${least.toFixed(2)}\t${Buffer.byteLength(text)}\t${path}`);
});
writeFileSync(join(target, "times.tsv"), `${times.join("\n")}\n`);
console.log(`${texts.length} round trips written to ${target}`);
