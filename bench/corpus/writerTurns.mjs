// The Markdown export of the corpus, its changelogs and both made-up texts,
// timed with the writer's marked-text shortcut off and on in turns in one
// process: the least of N turns of each, per MB, and the paragraphs the
// shortcuts wrote.
//   node bench/corpus/writerTurns.mjs [--turns N]
import { loadNodeTrips } from "./loadTrips.mjs";
import { corpus, denseHtml, plainText } from "./files.mjs";

const at = process.argv.indexOf("--turns");
const TURNS = at < 0 ? 10 : Number(process.argv[at + 1]);

const trips = await loadNodeTrips();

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
