// Checks the built page's preloads of the window's code: every chunk the
// window's chunk imports, at any depth, is preloaded by index.html (a chunk
// left out is fetched only once the window's chunk has arrived, one more
// response in line), and the editor framework comes in parts of its own beside
// the window's chunk (vite.config.ts: windowPart); the style sheets the entry's
// later imports need (the window's) are preloaded too. Run from the repository root
// after the build: `node tools/check_window_preload.mjs [dist folder]`.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

export const PARTS = ["prosemirror", "tiptap"];

/** The chunks a chunk imports statically: the bundler writes each such import at the start of a line or after another. */
export function staticImports(code) {
  return [...code.matchAll(/(?:^|;)import\s*(?:[\w$*{}\s,]*?from\s*)?["']\.\/([^"']+\.js)["']/gm)].map((match) => match[1]);
}

/** The style sheets the entry's own later imports need: the bundler lists them in its __vite__mapDeps. */
export function laterStyles(code) {
  const list = /__vite__mapDeps=[^\n]*?m\.f=(\[[^\]]*\])/.exec(code)?.[1];
  return list ? JSON.parse(list).filter((file) => file.endsWith(".css")).map((file) => file.replace(/^assets\//, "")) : [];
}

/** What is wrong with the preloads of the page built in `dist`; empty when nothing is. */
export function checkWindowPreload(dist) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const preloaded = new Set([...html.matchAll(/<link rel="modulepreload"[^>]*href="\/assets\/([^"]+)"/g)].map((m) => m[1]));
  const entry = /<script type="module"[^>]*src="\/assets\/([^"]+)"/.exec(html)?.[1];
  const windowChunk = [...preloaded].find((file) => /^App-[^/]+\.js$/.test(file));
  if (!windowChunk) return ["index.html preloads no window chunk (App-*.js)"];
  const problems = [];
  const closure = [windowChunk];
  for (let i = 0; i < closure.length; i++) {
    const path = join(dist, "assets", closure[i]);
    if (!existsSync(path)) {
      problems.push(`${closure[i]} is missing from the build`);
      continue;
    }
    for (const file of staticImports(readFileSync(path, "utf8"))) if (!closure.includes(file)) closure.push(file);
  }
  for (const file of closure) if (file !== entry && !preloaded.has(file)) problems.push(`${file} is imported by the window's code but not preloaded`);
  const styles = new Set([...html.matchAll(/<link rel="preload" as="style"[^>]*href="\/assets\/([^"]+)"/g)].map((m) => m[1]));
  const entryPath = entry && join(dist, "assets", entry);
  for (const file of entryPath && existsSync(entryPath) ? laterStyles(readFileSync(entryPath, "utf8")) : [])
    if (!styles.has(file)) problems.push(`${file} is the window's style sheet but not preloaded`);
  for (const part of PARTS)
    if (!closure.some((file) => file.startsWith(`${part}-`))) problems.push(`the window's code has no ${part} chunk of its own`);
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const problems = checkWindowPreload(process.argv[2] ?? "build/dist");
  for (const problem of problems) console.error(problem);
  process.exit(problems.length > 0 ? 1 : 0);
}
