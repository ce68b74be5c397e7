// Whether masking and the release give byte-identical output in this tree and
// in another revision: about 40 varied documents (made-up ones and a sample of
// the corpus) are masked, masked again with the same vault, split into
// blocks' spans and prepared for release by each tree's own code in headless
// Chromium, and the dumps compared. Exits 1 on any difference.
//   node bench/privacy/same_masking.mjs [REV]   (default: main)
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";
import { corpus } from "../corpus/files.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const rev = process.argv[2] ?? "main";
const PAGE = "bench/privacy/sameMaskingPage.ts";

const all = corpus();
const sample = all.filter((_, i) => i % Math.max(1, Math.floor(all.length / 30)) === 0).slice(0, 30).map((file) => file.text.slice(0, 40_000));
const word = (n) => ["Kalo", "Miru", "Tezo", "Vina"][n % 4] + "x";
const made = [
  Array.from({ length: 60 }, (_, p) => `the report ${word(p)} ${word(p + 1)} Ann Smith met npm team on 12345 and café ABC <b> a  b`).join("\n\n"),
  "Mail ann@example.com or see [Ann Smith](mailto:ann@example.com) and <https://example.com/Ann Smith>.",
  'Text with &lt;PII type="PERSON" id="1"/&gt; and <PII type="PERSON" id="1"/> in it, Bob Jones too.',
  "Zero\u200bwidth Ann\u00adSmith and \uff21\uff22\uff23 folded, Caf\u00e9 Caf\u0065\u0301.",
  "# Heading Ann Smith\n\n- item Bob Jones\n- item 12345\n\n> quote Carl Berg\n\n```\ncode Ann Smith\n```\n\n| a | b |\n|---|---|\n| Ann Smith | 9999 |\n",
  "**Ann** Smith and *Bob Jones* and `Carl Berg` and ~~Dan Moss~~ under_score POSTAL\\_CODE.",
  "Percent %41nn Smith and \\u0041nn and &#65;nn Smith, a\\\\b.",
  "Two  spaces  a  b and the  the theme installing npm.",
  "Line one Ann Smith\nline two Ann Smith  \nhard break Bob Jones",
  "![Ann Smith](a.png) image and [link Bob Jones](https://x.example/Bob%20Jones).",
];
const sources = [...made, ...sample];

const dump = (tree) => withBenchPage({ entry: join(tree, PAGE), name: "korvelSameMasking" }, (page) => page.evaluate((texts) => window.dumpMasking(texts), sources));

// The other revision as files, with this tree's packages and this page.
const other = mkdtempSync(join(tmpdir(), "korvel-same-masking-"));
let theirs;
try {
  execFileSync("sh", ["-c", `git -C "${root}" archive "${rev}" | tar -x -C "${other}"`]);
  symlinkSync(join(root, "node_modules"), join(other, "node_modules"));
  mkdirSync(dirname(join(other, PAGE)), { recursive: true });
  copyFileSync(join(root, PAGE), join(other, PAGE));
  theirs = await dump(other);
} finally {
  rmSync(other, { recursive: true, force: true });
}
const ours = await dump(root);

let same = 0;
let refused = 0;
let released = 0;
let spans = 0;
for (let i = 0; i < sources.length; i++) {
  if (ours[i] === theirs[i]) same++;
  else console.log(`document ${i}: differs (${theirs[i].length} against ${ours[i].length} characters)`);
  const out = JSON.parse(ours[i]);
  if (out.error) refused++;
  if (out.release?.fills.length) released++;
  spans += (out.blocks ?? []).reduce((n, block) => n + block.spans.length, 0);
}
console.log(`${same} of ${sources.length} documents identical to ${rev}'s (${refused} refused by the leak test, ${released} with released fills, ${spans} block spans)`);
process.exit(same === sources.length ? 0 : 1);
