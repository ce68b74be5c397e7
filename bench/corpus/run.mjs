// Round trips of Markdown that the machine already has (npm packages' READMEs
// in node_modules, the Markdown Debian packages install under /usr/share/doc),
// by Korvel (in headless Chromium, as the window runs it) and by pandoc, both
// renderings compared with cmark's. Then the same for Word files that pandoc
// and LibreOffice make from part of that corpus.
//   node bench/corpus/run.mjs [--limit N] [--word N] [--diffs FOLDER] [--times FILE] [--profile FILE]
// --diffs writes, for each file Korvel's round trip renders differently, the
// two renderings one tag a line and their diff into FOLDER. --times writes each
// file's time, bytes and ms per MB of Korvel's round trip (slowest per MB
// first) into FILE. --profile writes a CPU profile of Korvel's round trips of
// the corpus into FILE, from an unminified build (so its times read higher).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { decodeHTML } from "entities";
import { profiled, withBenchPage } from "../chromium.mjs";
import { corpus, denseHtml, plainText } from "./files.mjs";
import { reportGoals } from "../goals.mjs";
import { noisePng } from "../../tests/office/pictures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? fallback : Number(process.argv[at + 1]);
};
const LIMIT = option("--limit", Infinity);
const DIFFS = process.argv.includes("--diffs") ? resolve(process.argv[process.argv.indexOf("--diffs") + 1]) : undefined;
const WORD_FILES = option("--word", 40);
const pathOption = (name) => (process.argv.includes(name) ? resolve(process.argv[process.argv.indexOf(name) + 1]) : undefined);
const TIMES = pathOption("--times");
const PROFILE = pathOption("--profile");

// The two reference programs, installed through apt when missing.
const has = (command) => spawnSync("sh", ["-c", `command -v ${command}`]).status === 0;
function ensureTools() {
  const missing = ["cmark", "pandoc"].filter((command) => !has(command));
  if (missing.length === 0) return;
  console.log(`installing ${missing.join(" ")} with apt-get`);
  const sudo = process.getuid?.() === 0 ? [] : ["sudo"];
  execFileSync(sudo[0] ?? "apt-get", [...sudo.slice(1), ...(sudo.length ? ["apt-get"] : []), "install", "-y", ...missing], { stdio: "inherit" });
}

const cmark = (text) => spawnSync("cmark", ["--unsafe"], { input: text, encoding: "utf8", maxBuffer: 1 << 28 }).stdout;
const normalised = (html) => html.replace(/\s+/g, " ").replace(/> </g, "><").trim();

function readableTarget(target) {
  try {
    return decodeURI(target).trim();
  } catch {
    return target.trim();
  }
}

// Words are runs of letters and digits: the punctuation around them is not what is lost.
const wordsOf = (text) => text.replace(/[^\p{L}\p{N}]+/gu, " ").split(" ").filter(Boolean);

// What a reader gets from a rendering: its words, the targets of its links and
// images, its code blocks and its images.
function contentOf(html) {
  // Raw HTML keeps its character references as written where cmark decodes them.
  const text = decodeHTML(html.replace(/<[^>]*>/g, " "));
  return {
    words: wordsOf(text),
    // Raw HTML keeps "&" as written where cmark writes "&amp;": the same target either way.
    // and cmark percent-encodes what raw HTML leaves as it is.
    targets: [...html.matchAll(/\s(?:href|src)="([^"]*)"/g)].map((match) => readableTarget(match[1].replace(/&amp;/g, "&"))),
    code: (html.match(/<pre\b/g) ?? []).length,
    images: (html.match(/<img\b/g) ?? []).length,
  };
}

function missing(expected, got) {
  const counts = new Map();
  for (const item of got) counts.set(item, (counts.get(item) ?? 0) + 1);
  let lost = 0;
  for (const item of expected) {
    const left = counts.get(item) ?? 0;
    if (left > 0) counts.set(item, left - 1);
    else lost++;
  }
  return lost;
}

// One tag a line, so that a line diff shows what changed.
const tagLines = (html) => `${html.replace(/></g, ">\n<")}\n`;
function writeDiff(index, source, before, after, trip) {
  mkdirSync(DIFFS, { recursive: true });
  const base = join(DIFFS, String(index).padStart(4, "0"));
  writeFileSync(`${base}.before.html`, tagLines(before));
  writeFileSync(`${base}.after.html`, tagLines(after));
  writeFileSync(`${base}.trip.md`, trip);
  const diff = spawnSync("diff", ["-u", `${base}.before.html`, `${base}.after.html`], { encoding: "utf8", maxBuffer: 1 << 28 }).stdout;
  writeFileSync(`${base}.diff`, `${source.path}\n${diff}`);
}

function compare(original, trips, diffs = false) {
  const tally = { files: 0, identical: 0, wordFiles: 0, words: 0, links: 0, linksLost: 0, linkFiles: 0, codeLost: 0, codeFiles: 0, imagesLost: 0, failed: 0, examples: [] };
  original.forEach((source, i) => {
    tally.files++;
    const trip = trips[i];
    if (trip === undefined) {
      tally.failed++;
      return;
    }
    const before = normalised(source.html);
    const after = normalised(cmark(trip));
    if (before === after) {
      tally.identical++;
      return;
    }
    if (diffs) writeDiff(i, source, before, after, trip);
    const a = contentOf(before);
    const b = contentOf(after);
    const words = missing(a.words, b.words);
    const links = missing(a.targets, b.targets);
    tally.links += a.targets.length;
    if (words > 0) (tally.wordFiles++, (tally.words += words));
    if (links > 0) (tally.linkFiles++, (tally.linksLost += links));
    if (a.code > b.code) (tally.codeFiles++, (tally.codeLost += a.code - b.code));
    if (a.images > b.images) tally.imagesLost += a.images - b.images;
    if ((words > 0 || links > 0 || a.code > b.code) && tally.examples.length < 12) tally.examples.push(source.path);
  });
  // Links of identical files are all kept; count them in the total too.
  original.forEach((source, i) => {
    if (trips[i] !== undefined && normalised(source.html) === normalised(cmark(trips[i]))) tally.links += contentOf(source.html).targets.length;
  });
  return tally;
}

const percent = (part, whole) => `${whole === 0 ? "0" : ((100 * part) / whole).toFixed(1)}%`;

function report(name, tally, seconds, megabytes) {
  return [
    name,
    percent(tally.identical, tally.files),
    `${percent(tally.wordFiles, tally.files)} (${tally.words})`,
    `${percent(tally.linksLost, tally.links)} in ${tally.linkFiles} files`,
    `${tally.codeLost} in ${tally.codeFiles} files`,
    `${tally.imagesLost}`,
    `${tally.failed}`,
    `${((seconds * 1000) / megabytes).toFixed(0)} ms`,
  ];
}

function table(header, rows) {
  const widths = header.map((cell, i) => Math.max(cell.length, ...rows.map((row) => row[i].length)));
  const line = (row) => `| ${row.map((cell, i) => cell.padEnd(widths[i])).join(" | ")} |`;
  return [line(header), `|${widths.map((w) => "-".repeat(w + 2)).join("|")}|`, ...rows.map(line)].join("\n");
}

// A corpus file is dense with inline HTML when it holds at least 20 tags and 5 a KB.
const TAG = /<\/?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?\/?>/g;
function isDense(text) {
  const tags = (text.match(TAG) ?? []).length;
  return tags >= 20 && tags / (Buffer.byteLength(text) / 1000) >= 5;
}

// Time per MB of a group of files: all their time over all their bytes.
function perMegabyte(files, times) {
  const bytes = files.reduce((sum, file) => sum + Buffer.byteLength(file.text), 0);
  const ms = files.reduce((sum, file) => sum + times.get(file), 0);
  return { count: files.length, megabytes: bytes / 1e6, msPerMegabyte: bytes === 0 ? 0 : ms / (bytes / 1e6) };
}

// Each file's round trip: its time, bytes and time per MB, the slowest per MB first.
function writeTimes(files, times) {
  const rows = files.map((file) => {
    const bytes = Buffer.byteLength(file.text);
    const ms = times.get(file);
    return { ms, bytes, perMegabyte: ms / (bytes / 1e6), path: file.path };
  });
  rows.sort((a, b) => b.perMegabyte - a.perMegabyte);
  const lines = rows.map((row) => `${row.ms.toFixed(2)}\t${row.bytes}\t${row.perMegabyte.toFixed(0)}\t${row.path}`);
  writeFileSync(TIMES, `ms\tbytes\tms per MB\tpath\n${lines.join("\n")}\n`);
}

// The least of a few runs, as a loaded machine's time is the run's plus others'.
async function leastTime(page, text, runs = 3) {
  let least = Infinity;
  for (let i = 0; i < runs; i++) {
    const [trip] = await page.evaluate((texts) => window.korvelCorpus.markdown(texts), [text]);
    least = Math.min(least, trip.ms);
  }
  return least;
}

const goals = [];

async function main() {
  ensureTools();
  const files = corpus(LIMIT);
  const megabytes = files.reduce((sum, file) => sum + Buffer.byteLength(file.text), 0) / 1e6;
  console.log(`${files.length} Markdown files, ${megabytes.toFixed(2)} MB (${files.filter((f) => f.path.startsWith("/usr")).length} from /usr/share/doc)`);
  for (const file of files) file.html = cmark(file.text);

  const work = mkdtempSync(join(tmpdir(), "korvel-corpus-"));
  try {
    await withBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelCorpusBench", minify: PROFILE === undefined }, async (page) => {
      // Korvel, in batches so no one message grows too large.
      const korvel = [];
      const korvelTimes = new Map();
      let korvelMs = 0;
      const tripAll = async () => {
        for (let i = 0; i < files.length; i += 25) {
          const trips = await page.evaluate((texts) => window.korvelCorpus.markdown(texts), files.slice(i, i + 25).map((file) => file.text));
          for (const trip of trips) {
            korvelMs += trip.ms;
            korvelTimes.set(files[korvel.length], trip.ms);
            korvel.push(trip.text);
            if (trip.error) console.log(`Korvel failed on ${files[korvel.length - 1].path}: ${trip.error}`);
          }
        }
      };
      if (PROFILE === undefined) await tripAll();
      else {
        const { top } = await profiled(page, PROFILE, tripAll);
        console.log(`CPU profile of Korvel's round trips in ${PROFILE}; most self time:`);
        for (const { at, ms } of top) console.log(`${String(ms).padStart(7)} ms  ${at}`);
      }
      if (TIMES !== undefined) writeTimes(files, korvelTimes);
      // pandoc, one process per file as a user would run it.
      const pandoc = [];
      const started = performance.now();
      for (const file of files) {
        const result = spawnSync("pandoc", ["-f", "gfm", "-t", "gfm", "--wrap=preserve"], { input: file.text, encoding: "utf8", maxBuffer: 1 << 28 });
        pandoc.push(result.status === 0 ? result.stdout : undefined);
      }
      const pandocSeconds = (performance.now() - started) / 1000;
      const ours = compare(files, korvel, DIFFS !== undefined);
      const theirs = compare(files, pandoc);
      console.log("\nMarkdown round trips, renderings compared with cmark:\n");
      console.log(table(
        ["", "identical", "files losing words (words)", "link targets lost", "code blocks lost", "images lost", "failed", "time per MB"],
        [report("Korvel", ours, korvelMs / 1000, megabytes), report("pandoc", theirs, pandocSeconds, megabytes)],
      ));
      if (ours.examples.length) console.log(`\nKorvel's files with losses (first ${ours.examples.length}):\n  ${ours.examples.join("\n  ")}`);

      // Time per MB of the corpus's files dense with inline HTML against the others.
      const dense = perMegabyte(files.filter((file) => isDense(file.text)), korvelTimes);
      const other = perMegabyte(files.filter((file) => !isDense(file.text)), korvelTimes);
      console.log("\nKorvel import and export of the corpus, time per MB:");
      console.log(`  ${dense.count} files dense with inline HTML (at least 20 tags and 5 a KB), ${dense.megabytes.toFixed(2)} MB: ${dense.msPerMegabyte.toFixed(0)} ms per MB`);
      console.log(`  ${other.count} other files, ${other.megabytes.toFixed(2)} MB: ${other.msPerMegabyte.toFixed(0)} ms per MB`);

      // The same for made-up texts, inline HTML against plain text, at three sizes (the least of three runs).
      console.log("\nKorvel import and export of made-up texts, time per MB:");
      const made = {};
      for (const [label, make] of [["dense inline HTML", denseHtml], ["plain text", plainText]]) {
        for (const size of [70_000, 280_000, 1_120_000]) {
          const text = make(size);
          const ms = await leastTime(page, text);
          made[label] = ms / (text.length / 1e6);
          console.log(`  ${label}, ${(text.length / 1000).toFixed(0)} KB: ${ms.toFixed(0)} ms, ${made[label].toFixed(0)} ms per MB`);
        }
      }
      const lost = ours.words + ours.linksLost + ours.codeLost + ours.imagesLost;
      const slowest = Math.max(made["dense inline HTML"], made["plain text"], dense.msPerMegabyte, other.msPerMegabyte);
      goals.push(
        [`files identical after the round trip at least as many as pandoc's (${percent(ours.identical, ours.files)} against ${percent(theirs.identical, theirs.files)})`, ours.identical >= theirs.identical],
        [`nothing lost: words, link targets, code blocks, images (${ours.words}, ${ours.linksLost}, ${ours.codeLost}, ${ours.imagesLost}; ${ours.failed} failed)`, lost === 0 && ours.failed === 0],
        [`text dense with inline HTML no slower per MB than plain text at 1.1 MB (${made["dense inline HTML"].toFixed(0)} against ${made["plain text"].toFixed(0)} ms per MB)`, made["dense inline HTML"] <= made["plain text"]],
        [`import and export at most 500 ms per MB (slowest: ${slowest.toFixed(0)} ms per MB)`, slowest <= 500],
      );

      if (WORD_FILES > 0) await wordBench(page, files, work);
    });
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// Word: the corpus's first files with at least a heading and a link, made into
// .docx by pandoc and by LibreOffice (from pandoc's HTML).
async function wordBench(page, files, work) {
  const chosen = files.filter((file) => /^#/m.test(file.text) && /\]\(/.test(file.text) && file.text.length < 200_000).slice(0, WORD_FILES);
  const made = [];
  chosen.forEach((file, i) => {
    const md = join(work, `f${i}.md`);
    writeFileSync(md, file.text);
    const docx = join(work, `f${i}.pandoc.docx`);
    if (spawnSync("pandoc", ["-f", "gfm", "-o", docx, md]).status === 0) made.push({ file, docx, by: "pandoc" });
    spawnSync("pandoc", ["-f", "gfm", "-s", "-o", join(work, `f${i}.lo.html`), md]);
  });
  if (has("soffice")) {
    const htmls = chosen.map((_, i) => join(work, `f${i}.lo.html`));
    spawnSync("soffice", [`-env:UserInstallation=file://${join(work, "lo-profile")}`, "--headless", "--convert-to", "docx:MS Word 2007 XML", "--outdir", join(work, "lo"), ...htmls], { timeout: 600_000 });
    chosen.forEach((file, i) => {
      const docx = join(work, "lo", `f${i}.lo.docx`);
      try {
        statSync(docx);
        made.push({ file, docx, by: "LibreOffice" });
      } catch {}
    });
  }
  const rows = [];
  for (const by of ["pandoc", "LibreOffice"]) {
    const set = made.filter((entry) => entry.by === by);
    if (set.length === 0) continue;
    const tally = { files: set.length, failed: 0, wordFiles: 0, words: 0, kept: 0, failures: [], bytes: 0, ms: 0 };
    for (const entry of set) {
      const bytes = readFileSync(entry.docx);
      tally.bytes += bytes.length;
      const [trip] = await page.evaluate((packages) => window.korvelCorpus.word(packages), [bytes.toString("base64")]);
      tally.ms += trip.ms;
      if (trip.error) {
        tally.failed++;
        if (tally.failures.length < 5) tally.failures.push(`${entry.file.path}: ${trip.error}`);
        continue;
      }
      // Words against pandoc's own reading of the same file.
      // pandoc writes a numbered item's number as text; the document holds it as the list's.
      const reference = spawnSync("pandoc", ["-f", "docx", "-t", "plain", "--wrap=none", entry.docx], { encoding: "utf8", maxBuffer: 1 << 28 })
        .stdout.replace(/^(\s*)(?:\d+|[A-Za-z]|[ivxlcdm]+)[.)](?=\s)/gm, "$1");
      const words = missing(wordsOf(reference), wordsOf(textOf(trip.doc)));
      if (words > 0) (tally.wordFiles++, (tally.words += words));
      if (words > 0 && tally.failures.length < 5) tally.failures.push(`${entry.file.path}: ${words} words fewer than pandoc reads`);
      if (JSON.stringify(shapeOf(trip.doc)) === JSON.stringify(shapeOf(trip.reimported))) tally.kept++;
      else if (tally.failures.length < 5) tally.failures.push(`${entry.file.path}: export changed ${JSON.stringify(shapeOf(trip.doc))} to ${JSON.stringify(shapeOf(trip.reimported))}`);
    }
    rows.push([by, `${tally.files}`, `${tally.failed}`, `${percent(tally.wordFiles, tally.files)} (${tally.words})`, `${tally.kept} of ${tally.files - tally.failed}`, `${(tally.ms / (tally.bytes / 1e6)).toFixed(0)} ms`]);
    for (const failure of tally.failures) console.log(`  ${by}: ${failure}`);
  }
  console.log("\nWord files made from the corpus, opened and exported by Korvel:\n");
  console.log(table(["made by", "files", "do not open", "files losing words against pandoc's reading (words)", "export keeps headings, lists, tables, links, code", "time per MB (open and export)"], rows));
  await picturePackages(page, work);
}

// A slide deck and a Word file of about 1.6 MB, most of it pictures, made by
// pandoc: opening and exporting them should cost about what their words do,
// not their pictures' bytes.
async function picturePackages(page, work) {
  const slides = [];
  for (let i = 1; i <= 3; i++) {
    writeFileSync(join(work, `picture${i}.png`), noisePng(480, 360, i));
    slides.push(`# Slide ${i}\n\nA line of text and a [link](https://example.com/${i}).\n\n![Picture ${i}](picture${i}.png)\n\n- one point\n- another point\n`);
  }
  writeFileSync(join(work, "pictures.md"), slides.join("\n"));
  console.log("\nPackages of about 1.6 MB, mostly pictures, made by pandoc, opened and exported by Korvel (least of three runs):");
  for (const kind of ["pptx", "docx"]) {
    const file = join(work, `pictures.${kind}`);
    if (spawnSync("pandoc", ["pictures.md", "-o", file], { cwd: work }).status !== 0) continue;
    const bytes = readFileSync(file);
    const { openMs, exportMs } = await page.evaluate(([base64, type]) => window.korvelCorpus.packageTimes(base64, type, 3), [bytes.toString("base64"), kind]);
    console.log(`  ${kind === "pptx" ? "slide deck" : "Word file"}, ${(bytes.length / 1e6).toFixed(2)} MB: open ${openMs.toFixed(0)} ms, export ${exportMs.toFixed(0)} ms`);
  }
}

function textOf(node) {
  if (!node || typeof node !== "object") return "";
  if (typeof node.text === "string") return node.text;
  return (node.content ?? []).map(textOf).join(node.type === "paragraph" || node.type === "heading" ? "" : " ") + " ";
}
function shapeOf(doc) {
  const count = { heading: 0, listItem: 0, table: 0, link: 0, code: 0 };
  const visit = (node) => {
    if (node.type in count) count[node.type]++;
    if (node.type === "codeBlock") count.code++;
    for (const mark of node.marks ?? []) if (mark.type === "link") count.link++;
    (node.content ?? []).forEach(visit);
  };
  visit(doc);
  return count;
}

await main();
reportGoals(goals);
