// The Markdown export of the corpus, its changelogs and both made-up texts,
// timed with the writer's marked-text shortcut off and on in turns in one
// process: the least of N turns of each, per MB, and the paragraphs the
// shortcuts wrote.
//   node bench/corpus/writerTurns.mjs [--turns N]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";
import { corpus, denseHtml, plainText } from "./files.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const at = process.argv.indexOf("--turns");
const TURNS = at < 0 ? 10 : Number(process.argv[at + 1]);

const out = mkdtempSync(join(tmpdir(), "korvel-turns-"));
let trips;
try {
  await build({
    configFile: false,
    logLevel: "warn",
    define: {
      __KORVEL_HELP_LINKS__: readFileSync(join(here, "../../config/help-links.json"), "utf8"),
      "process.env.NODE_ENV": JSON.stringify("production"),
    },
    ssr: { noExternal: true },
    build: { outDir: out, emptyOutDir: true, minify: false, ssr: join(here, "nodeTrips.ts"), rollupOptions: { output: { format: "es", entryFileNames: "trips.mjs" } } },
  });
  trips = await import(pathToFileURL(join(out, "trips.mjs")).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}

const files = corpus(Infinity);
const sets = {
  corpus: files.map((file) => file.text),
  changelogs: files.filter((file) => /CHANGELOG/.test(file.path)).map((file) => file.text),
  "made-up dense inline HTML": [denseHtml(1_120_000)],
  "made-up plain text": [plainText(1_120_000)],
};
const { writerShortcuts } = trips;
for (const [name, texts] of Object.entries(sets)) {
  const docs = texts.map((text) => trips.importMarkdown(text).doc);
  const mb = texts.reduce((sum, text) => sum + Buffer.byteLength(text), 0) / 1e6;
  const least = { off: Infinity, on: Infinity };
  const written = { off: 0, on: 0 };
  for (let turn = 0; turn < TURNS; turn++) {
    for (const mode of turn % 2 === 0 ? ["off", "on"] : ["on", "off"]) {
      writerShortcuts.markedSpans = mode === "on";
      const before = writerShortcuts.paragraphsWritten;
      const start = performance.now();
      for (const doc of docs) trips.markdownFileText(doc);
      least[mode] = Math.min(least[mode], performance.now() - start);
      written[mode] = writerShortcuts.paragraphsWritten - before;
    }
  }
  const figure = (mode) => `${mode} ${(least[mode] / mb).toFixed(1)} ms/MB (${written[mode]} paragraphs)`;
  console.log(`${name}, ${mb.toFixed(2)} MB: marked texts ${figure("off")}, ${figure("on")}`);
}
writerShortcuts.markedSpans = true;
