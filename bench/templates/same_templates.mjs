// Whether deriving gives byte-identical templates (both variants, with their
// outlines and diagnostics) in this tree and in another revision: the bench
// document, as the editor gives it (twice) and as written, and a few made-up
// documents are derived by each tree's own code in headless Chromium and the
// dumps compared. Exits 1 on any difference.
//   node bench/templates/same_templates.mjs [REV]   (default: main)
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const rev = process.argv[2] ?? "main";
const PAGE = "bench/templates/sameTemplatesPage.ts";
const DOCUMENT = "bench/templates/benchDocument.ts";

const dump = (tree) => withBenchPage({ entry: join(tree, PAGE), name: "korvelSameTemplates" }, (page) => page.evaluate(() => window.dumpTemplates()));

// The other revision as files, with this tree's packages, this page and this document.
const other = mkdtempSync(join(tmpdir(), "korvel-same-templates-"));
let theirs;
try {
  execFileSync("sh", ["-c", `git -C "${root}" archive "${rev}" | tar -x -C "${other}"`]);
  symlinkSync(join(root, "node_modules"), join(other, "node_modules"));
  for (const file of [PAGE, DOCUMENT]) copyFileSync(join(root, file), join(other, file));
  theirs = await dump(other);
} finally {
  rmSync(other, { recursive: true, force: true });
}
const ours = await dump(root);

let same = 0;
for (let i = 0; i < ours.length; i++) {
  if (ours[i] === theirs[i]) same++;
  else console.log(`document ${i}: differs (${theirs[i].length} against ${ours[i].length} characters)`);
}
const compiled = ours.filter((dumped) => JSON.parse(dumped).variants?.guidance.outline).length;
console.log(`${same} of ${ours.length} derived templates identical to ${rev}'s (${compiled} compile; the bench document's guidance is ${JSON.parse(ours[0]).variants.guidance.source.length} characters)`);
process.exit(same === ours.length ? 0 : 1);
