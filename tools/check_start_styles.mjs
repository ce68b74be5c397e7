// Checks the built page's start styles: index.html links no style sheet (the
// first paint would wait for it) but holds the start sheet itself, and every
// file a chunk's dynamic imports list (__vite__mapDeps) is in the build, each
// import's indices inside its list. Run from the repository root after the
// build: `node tools/check_start_styles.mjs [dist folder]`.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

/** A chunk's preload list and the index lists of its imports, or null when it has none. */
export function dependencyLists(code) {
  const list = /const __vite__mapDeps=\(i,m=__vite__mapDeps,d=\(m\.f\|\|\(m\.f=(\[[^\]\n]*\])\)\)\)=>/.exec(code);
  if (!list) return null;
  const imports = [...code.matchAll(/__vite__mapDeps\(\[([\d,]*)\]\)/g)].map((m) => m[1].split(",").filter(Boolean).map(Number));
  return { files: JSON.parse(list[1]), imports };
}

/** What is wrong with the start styles of the page built in `dist`; empty when nothing is. */
export function checkStartStyles(dist) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const problems = [];
  for (const [link] of html.matchAll(/<link[^>]*rel="stylesheet"[^>]*>/g)) problems.push(`index.html links a style sheet the first paint waits for: ${link}`);
  if (!/<style>[^<]+<\/style>/.test(html)) problems.push("index.html holds no start styles");
  const assets = join(dist, "assets");
  for (const name of readdirSync(assets).filter((file) => file.endsWith(".js")).sort()) {
    const lists = dependencyLists(readFileSync(join(assets, name), "utf8"));
    if (!lists) continue;
    for (const file of lists.files) if (!existsSync(join(dist, file))) problems.push(`${name} lists ${file}, which the build does not have`);
    for (const indices of lists.imports)
      for (const index of indices) if (index >= lists.files.length) problems.push(`${name} imports with dependency ${index} of ${lists.files.length}`);
  }
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const problems = checkStartStyles(process.argv[2] ?? "build/dist");
  for (const problem of problems) console.error(problem);
  process.exit(problems.length > 0 ? 1 : 0);
}
