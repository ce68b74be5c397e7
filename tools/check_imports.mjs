// Checks the page's imports against its rooms: each folder of interface/ may
// import only the rooms listed for it, the list itself has no circle, and a
// folder missing from the list fails. Code the page never loads (tests and
// their helpers, which build on the real schema and the whole window) is left
// out. Run from the repository root: `node tools/check_imports.mjs`.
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
  privacy: ["formats", "editor", "changes", "ui", "host"],
  agent: ["formats", "editor", "changes", "ui", "host"],
  templates: ["agent", "formats", "editor", "changes", "ui", "host"],
  session: ["templates", "agent", "privacy", "formats", "formats/office", "editor", "changes", "ui", "host"],
  review: ["templates", "agent", "privacy", "session", "formats", "editor", "changes", "ui", "host"],
  diagnostics: ["host"],
  account: ["ui", "host"],
  announcements: ["account", "privacy", "changes", "ui", "host"],
  settings: ["account", "agent", "privacy", "diagnostics", "editor", "ui", "host"],
  app: ["review", "diagnostics", "account", "announcements", "settings", "templates", "agent", "privacy", "session", "formats", "formats/office", "editor", "changes", "ui", "host"],
  assets: [],
  ".": ["app", "diagnostics", "ui", "assets"],
};

// Port files: the rooms listed may implement the interfaces one declares
// through type-only imports of it, the one way a room may look upward.
export const PORTS = {
  "review/agentPorts.ts": ["agent"],
};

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

/** The relative imports of one file: where each goes and whether it brings only types. */
export function importsOf(file, text = readFileSync(file, "utf8")) {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found = [];
  const add = (node, specifier, typeOnly) => {
    if (!specifier.startsWith(".")) return;
    const line = source.getLineAndCharacterOfPosition(node.getStart()).line + 1;
    found.push({ specifier, typeOnly, line, target: resolveImport(file, specifier) });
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
      if (argument && ts.isStringLiteral(argument)) add(node, argument.text, false);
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
export function checkImports({ root = ROOT, files = walk(root), entries, rooms = ROOMS, ports = PORTS }) {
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

  const portOf = (target) => relative(root, target).split(sep).join("/");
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
      if (other === room || rooms[room].includes(other)) continue;
      const implementers = ports[portOf(target)];
      if (implementers?.includes(room) && typeOnly) continue;
      const how = implementers?.includes(room) ? " (a port file: import its types only)" : "";
      problems.push(`${file}:${line}: ${room} may not import ${other} ("${specifier}")${how}`);
    }
  }
  // Port imports aside, the table keeps rooms from importing each other; this
  // finds any circle of files that still runs through more than one room.
  for (const files of circlesOf(loaded, imports)) {
    const crossed = new Set(files.map((file) => roomOf(file, rooms, root)));
    if (crossed.size > 1) problems.push(`an import circle runs through ${[...crossed].sort().join(", ")}: ${files.sort().join(", ")}`);
  }
  return problems;
}

if (process.argv[1] && normalize(process.argv[1]) === normalize(new URL(import.meta.url).pathname)) {
  const problems = checkImports({ entries: ENTRIES });
  for (const problem of problems) console.error(problem);
  if (problems.length > 0) {
    console.error(`${problems.length} import problem(s); the rooms and their imports are drawn in docs/architecture.md`);
    process.exit(1);
  }
  console.log("imports follow the rooms");
}
