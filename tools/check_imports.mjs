// Checks the page's imports against its rooms: each folder of interface/ may
// import only the rooms listed for it (type-only imports included), the list
// itself has no circle, a folder missing from the list fails, and no files
// import each other round in a circle, within a room or across rooms. Code the
// page never loads (tests and their helpers, which build on the real schema
// and the whole window) is left out of those rules; any other module the page
// never loads is dead and fails. Run from the repository root:
// `node tools/check_imports.mjs`.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative, sep } from "node:path";
import ts from "typescript";

const ROOT = "interface";
const ENTRIES = ["interface/main.tsx"];

// Each room and the rooms it may import, lowest first. A room is a folder of
// interface/ (a nested folder is a room of its own when it is listed).
export const ROOMS = {
  host: [],
  ui: ["host"],
  changes: [],
  editor: ["changes", "ui", "host"],
  formats: ["editor", "changes", "host"],
  "formats/office": ["formats", "editor", "changes", "host"],
  "privacy/masking": ["editor", "changes", "ui", "host"],
  "privacy/screening": ["privacy/masking", "editor", "changes", "ui", "host"],
  "privacy/release": ["privacy/screening", "privacy/masking", "formats", "editor", "changes", "ui", "host"],
  privacy: ["privacy/release", "privacy/screening", "privacy/masking", "formats", "editor", "changes", "ui", "host"],
  agent: ["formats", "editor", "changes", "ui", "host"],
  templates: ["agent", "formats", "editor", "changes", "ui", "host"],
  session: ["templates", "agent", "privacy/release", "privacy/masking", "formats", "formats/office", "editor", "changes", "ui", "host"],
  review: ["templates", "agent", "privacy", "privacy/release", "privacy/masking", "session", "formats", "editor", "changes", "ui", "host"],
  diagnostics: ["ui", "host"],
  account: ["ui", "host"],
  announcements: ["account", "privacy/masking", "changes", "ui", "host"],
  voice: ["review", "account", "agent", "privacy", "privacy/masking", "session", "editor", "changes", "ui", "host"],
  settings: ["voice", "account", "agent", "privacy", "privacy/screening", "diagnostics", "editor", "ui", "host"],
  library: ["session", "privacy/screening", "ui", "host"],
  updates: ["ui", "host"],
  app: ["library", "voice", "review", "diagnostics", "account", "announcements", "settings", "updates", "templates", "agent", "privacy", "session", "formats", "formats/office", "editor", "changes", "ui", "host"],
  assets: [],
  ".": ["app", "diagnostics", "ui", "assets"],
};

// Rooms with one public face: other rooms import them only through their
// index.ts (a worker script, named with a bundler query, and a style sheet
// are loaded for themselves and may be named directly).
export const FACES = ["privacy/masking", "privacy/screening", "privacy/release"];

// Helpers only tests use: the tests themselves, and modules named test*,
// fake* or *Fixture beside them.
const TEST_SUPPORT = /(\.test\.tsx?|\/(test|fake)[A-Z][^/]*\.tsx?|Fixture\.tsx?)$/;

const SOURCE = /\.(ts|tsx)$/;
const EXTENSIONS = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : SOURCE.test(name) && !name.endsWith(".d.ts") ? [full] : [];
  });
}

function resolveImport(from, specifier) {
  // A bundler query ("./worker.ts?worker&url") names the same file.
  const base = normalize(join(dirname(from), specifier.replace(/\?.*$/, "")));
  for (const extension of EXTENSIONS) {
    const candidate = base + extension;
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

/**
 * The relative imports of one file: where each goes, whether it brings only
 * types and whether it loads later (a dynamic import); with `packages`, the
 * imports of packages too (target null, `package` true).
 */
export function importsOf(file, text = readFileSync(file, "utf8"), { packages = false } = {}) {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found = [];
  const add = (node, specifier, typeOnly, dynamic = false) => {
    const relative = specifier.startsWith(".");
    if (!relative && !packages) return;
    const line = source.getLineAndCharacterOfPosition(node.getStart()).line + 1;
    found.push({ specifier, typeOnly, dynamic, line, target: relative ? resolveImport(file, specifier) : null, package: !relative });
  };
  const visit = (node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const clause = node.importClause;
      const named = clause?.namedBindings && ts.isNamedImports(clause.namedBindings) ? clause.namedBindings.elements : null;
      const typeOnly =
        clause !== undefined &&
        (clause.isTypeOnly || (!clause.name && named !== null && named.length > 0 && named.every((element) => element.isTypeOnly)));
      add(node, node.moduleSpecifier.text, typeOnly);
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      const named = node.exportClause && ts.isNamedExports(node.exportClause) ? node.exportClause.elements : null;
      add(node, node.moduleSpecifier.text, node.isTypeOnly || (named !== null && named.length > 0 && named.every((element) => element.isTypeOnly)));
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const [argument] = node.arguments;
      if (argument && ts.isStringLiteral(argument)) add(node, argument.text, false, true);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      add(node, node.argument.literal.text, true);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

/** The room of a file: its longest listed folder. */
export function roomOf(file, rooms = ROOMS, root = ROOT) {
  const path = relative(root, file).split(sep).join("/");
  const parts = path.split("/").slice(0, -1);
  for (let n = parts.length; n > 0; n--) {
    const folder = parts.slice(0, n).join("/");
    if (folder in rooms) return folder;
  }
  return parts.length === 0 ? "." : parts.join("/");
}

/** A circle in the rooms table, as a list of rooms, or null. */
export function circleIn(rooms) {
  const state = new Map();
  const path = [];
  const visit = (room) => {
    if (state.get(room) === "done") return null;
    if (state.get(room) === "open") return [...path.slice(path.indexOf(room)), room];
    state.set(room, "open");
    path.push(room);
    for (const next of rooms[room] ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    path.pop();
    state.set(room, "done");
    return null;
  };
  for (const room of Object.keys(rooms)) {
    const circle = visit(room);
    if (circle) return circle;
  }
  return null;
}

/** The groups of files that import each other round in a circle (Tarjan's strongly connected components). */
function circlesOf(files, imports) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const circles = [];
  let next = 0;
  const connect = (file) => {
    index.set(file, next);
    low.set(file, next++);
    stack.push(file);
    onStack.add(file);
    for (const { target } of imports.get(file) ?? []) {
      if (!target || !files.has(target)) continue;
      if (!index.has(target)) {
        connect(target);
        low.set(file, Math.min(low.get(file), low.get(target)));
      } else if (onStack.has(target)) low.set(file, Math.min(low.get(file), index.get(target)));
    }
    if (low.get(file) !== index.get(file)) return;
    const group = [];
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      group.push(member);
    } while (member !== file);
    if (group.length > 1) circles.push(group);
  };
  for (const file of files) if (!index.has(file)) connect(file);
  return circles;
}

/** Everything wrong with the imports of the given files; empty when they follow the rooms. */
export function checkImports({ root = ROOT, files = walk(root), entries, rooms = ROOMS, faces = FACES }) {
  const problems = [];
  const circle = circleIn(rooms);
  if (circle) problems.push(`the rooms table has a circle: ${circle.join(" → ")}`);
  for (const [room, allowed] of Object.entries(rooms)) {
    for (const other of allowed) if (!(other in rooms)) problems.push(`room ${room} lists ${other}, which is not a room`);
  }

  const imports = new Map(files.map((file) => [file, importsOf(file)]));
  // The page's own code: what its entries reach, type-only imports included.
  const loaded = new Set();
  const stack = entries.filter((entry) => imports.has(entry));
  while (stack.length > 0) {
    const file = stack.pop();
    if (loaded.has(file)) continue;
    loaded.add(file);
    for (const { target } of imports.get(file) ?? []) if (target && imports.has(target)) stack.push(target);
  }

  for (const file of [...loaded].sort()) {
    const room = roomOf(file, rooms, root);
    if (!(room in rooms)) {
      problems.push(`${file}: the folder ${join(root, room)} is not in the rooms table of tools/check_imports.mjs`);
      continue;
    }
    for (const { specifier, target, typeOnly, line } of imports.get(file)) {
      if (!target) {
        problems.push(`${file}:${line}: "${specifier}" does not resolve to a page file`);
        continue;
      }
      // Data outside the page (the shared pin table, say) belongs to no room.
      if (relative(root, target).startsWith("..")) continue;
      const other = roomOf(target, rooms, root);
      if (other === room) continue;
      if (faces.includes(other) && rooms[room].includes(other) && SOURCE.test(target) && !specifier.includes("?")) {
        const face = relative(join(root, other), target).split(sep).join("/");
        if (face !== "index.ts" && face !== "index.tsx") problems.push(`${file}:${line}: ${other} is imported through its face, ${other}/index.ts ("${specifier}")`);
      }
      if (rooms[room].includes(other)) continue;
      const how = typeOnly ? " (types too: the room below declares the interfaces it needs)" : "";
      problems.push(`${file}:${line}: ${room} may not import ${other} ("${specifier}")${how}`);
    }
  }
  // A circle of files makes their load order and their reading order
  // undefined, within one room as much as across rooms.
  for (const group of circlesOf(loaded, imports)) {
    const crossed = [...new Set(group.map((file) => roomOf(file, rooms, root)))].sort();
    const where = crossed.length > 1 ? `runs through ${crossed.join(", ")}` : `runs inside ${crossed[0]}`;
    problems.push(`an import circle ${where}: ${group.sort().join(", ")}`);
  }
  for (const file of [...imports.keys()].sort()) {
    if (loaded.has(file) || TEST_SUPPORT.test(file.split(sep).join("/"))) continue;
    problems.push(`${file}: nothing the page loads reaches this module; remove it, or name it as a test helper (test*, fake*, *Fixture)`);
  }
  return problems;
}

// Code the window loads only when it is needed. The entry paints the welcome
// screen before the editor and the workspace exist, so what it reaches through
// static imports holds none of their code; the Office formats wait for the
// first Word or PowerPoint file, so nothing outside them imports them
// statically.
export const LATER = {
  start: { folders: ["editor", "review", "formats/office"], packages: ["@tiptap/", "prosemirror-"] },
  onUse: ["formats/office"],
};

/** Every file and package that `entries` load before anything they import dynamically. */
function startClosure(entries, root) {
  const files = new Set();
  const packages = new Map();
  const stack = [...entries];
  while (stack.length > 0) {
    const file = stack.pop();
    if (files.has(file)) continue;
    files.add(file);
    for (const found of importsOf(file, undefined, { packages: true })) {
      if (found.typeOnly || found.dynamic) continue;
      if (found.package) packages.set(found.specifier, packages.get(found.specifier) ?? `${file}:${found.line}`);
      else if (found.target && SOURCE.test(found.target) && !relative(root, found.target).startsWith("..")) stack.push(found.target);
    }
  }
  return { files, packages };
}

/** What breaks the loading order of `later`; empty when the start and the on-use code stay apart. */
export function checkLoadOrder({ root = ROOT, entries, later = LATER }) {
  const problems = [];
  const { files, packages } = startClosure(entries, root);
  const inFolder = (file, folder) => relative(root, file).split(sep).join("/").startsWith(`${folder}/`);
  for (const file of [...files].sort()) {
    const folder = later.start.folders.find((name) => inFolder(file, name));
    if (folder) problems.push(`${file} is loaded before the first paint; ${folder}/ must come in through a dynamic import`);
  }
  for (const [specifier, where] of packages) {
    if (later.start.packages.some((prefix) => specifier.startsWith(prefix)))
      problems.push(`${where}: "${specifier}" is loaded before the first paint; it must come in through a dynamic import`);
  }
  const loaded = new Set(entries);
  const stack = [...entries];
  while (stack.length > 0) {
    const file = stack.pop();
    for (const found of importsOf(file)) {
      if (!found.target || !SOURCE.test(found.target) || relative(root, found.target).startsWith("..")) continue;
      const folder = later.onUse.find((name) => inFolder(found.target, name));
      if (folder && !inFolder(file, folder) && !found.typeOnly && !found.dynamic)
        problems.push(`${file}:${found.line}: ${folder}/ loads on first use; import it dynamically ("${found.specifier}")`);
      if (!loaded.has(found.target)) {
        loaded.add(found.target);
        stack.push(found.target);
      }
    }
  }
  return problems;
}

if (process.argv[1] && normalize(process.argv[1]) === normalize(new URL(import.meta.url).pathname)) {
  const problems = [...checkImports({ entries: ENTRIES }), ...checkLoadOrder({ entries: ENTRIES })];
  for (const problem of problems) console.error(problem);
  if (problems.length > 0) {
    console.error(`${problems.length} import problem(s); the rooms and their imports are drawn in docs/architecture.md`);
    process.exit(1);
  }
  console.log("imports follow the rooms");
}
