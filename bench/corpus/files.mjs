// The corpus's Markdown files (npm packages' READMEs in node_modules, the
// Markdown Debian packages install under /usr/share/doc) and the made-up texts,
// shared by the bench and the dump of its round trips.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gunzipSync } from "node:zlib";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const MAX_BYTES = 4 * 1024 * 1024;

function* walk(folder, depth = 0) {
  let entries;
  try {
    entries = readdirSync(folder, { withFileTypes: true });
  } catch {
    return;
  }
  for (const entry of entries) {
    const path = join(folder, entry.name);
    if (entry.isDirectory() && !entry.isSymbolicLink() && depth < 12) yield* walk(path, depth + 1);
    else if (entry.isFile()) yield path;
  }
}

/** The corpus's files, each once by content, in the order of their paths. */
export function corpus(limit = Infinity) {
  const seen = new Set();
  const files = [];
  const add = (path, text) => {
    const hash = createHash("sha256").update(text).digest("hex");
    if (seen.has(hash) || text.trim() === "" || text.includes("\u0000")) return;
    seen.add(hash);
    files.push({ path, text });
  };
  for (const path of walk(join(root, "node_modules"))) {
    if (/^readme\.md$/i.test(path.split("/").pop()) && statSync(path).size <= MAX_BYTES) add(path, readFileSync(path, "utf8"));
  }
  for (const path of walk("/usr/share/doc")) {
    const name = path.split("/").pop();
    if (!/\.(md|markdown)(\.gz)?$/i.test(name) || statSync(path).size > MAX_BYTES) continue;
    const bytes = readFileSync(path);
    add(path, (name.endsWith(".gz") ? gunzipSync(bytes) : bytes).toString("utf8"));
  }
  return files.sort((a, b) => a.path.localeCompare(b.path)).slice(0, limit);
}

// A text dense with inline HTML and a plain one of about the same size, to see
// that the time per MB does not grow with the tags.
export function denseHtml(bytes) {
  const line = "Press <kbd>Ctrl</kbd>+<kbd>S</kbd> to save; 2<sup>31</sup> - 1 is the limit of <code>int</code>.\n";
  return Array.from({ length: Math.ceil(bytes / line.length) }, (_, i) => (i % 8 === 7 ? `${line}\n` : line)).join("");
}
export const plainText = (bytes) => denseHtml(bytes).replace(/<[^>]+>/g, "x");
