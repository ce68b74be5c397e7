import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { after, test } from "node:test";
import { checkImports, checkLoadOrder } from "./check_imports.mjs";

// Small pages on disk: a room table of three rooms, low below high.
const ROOMS = { low: [], high: ["low"], app: ["high", "low"], ".": ["app"] };
const made = [];
after(() => made.forEach((dir) => rmSync(dir, { recursive: true, force: true })));

function write(files) {
  const root = mkdtempSync(join(tmpdir(), "rooms-"));
  made.push(root);
  const base = {
    "main.tsx": 'import "./app/App";\n',
    "app/App.tsx": 'import { high } from "../high/high";\nexport const app = high;\n',
    "high/high.ts": 'import { low } from "../low/low";\nimport type { Port } from "./ports";\nexport const high: Port | number = low;\n',
    "high/ports.ts": "export interface Port { run(): void }\n",
    "low/low.ts": "export const low = 1;\n",
  };
  for (const [name, text] of Object.entries({ ...base, ...files })) {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), text);
  }
  return root;
}

function page(files) {
  const root = write(files);
  return checkImports({ root, entries: [join(root, "main.tsx")], rooms: ROOMS });
}

test("a page that follows its rooms passes", () => {
  assert.deepEqual(page({}), []);
});

test("a file named with a bundler query and data outside the page are followed as files", () => {
  assert.deepEqual(page({ "low/low.ts": 'import url from "./work.ts?worker&url";\nexport const low = url;\n', "low/work.ts": "export {};\n" }), []);
  assert.deepEqual(page({ "low/low.ts": 'import url from "./gone.ts?worker&url";\nexport const low = url;\n' }).length, 1);
  const data = join(mkdtempSync(join(tmpdir(), "rooms-data-")), "pins.json");
  made.push(dirname(data));
  writeFileSync(data, "{}");
  assert.deepEqual(page({ "low/low.ts": `import pins from "../../${basename(dirname(data))}/pins.json";\nexport const low = pins;\n` }), []);
});

test("imports against the direction fail, in every form of import", () => {
  const cases = [
    ['import { app } from "../app/App";\nexport const low = app;\n', "low may not import app"],
    ['import type { Port } from "../high/high";\nexport const low = 1;\n', "low may not import high"],
    ['export { high } from "../high/high";\nexport const low = 1;\n', "low may not import high"],
    ['export const low = 1;\nexport const later = () => import("../high/high");\n', "low may not import high"],
    ['export const low = 1;\nexport type Later = import("../high/high").Port;\n', "low may not import high"],
  ];
  for (const [text, message] of cases) {
    const problems = page({ "low/low.ts": text });
    assert.ok(problems.some((problem) => problem.includes(message)), `${text} → ${problems.join("; ")}`);
  }
});

test("a room below may not import the types of a room above either", () => {
  const problems = page({ "low/low.ts": 'import type { Port } from "../high/ports";\nexport const low: Port | 1 = 1;\n' });
  assert.ok(problems.some((problem) => problem.includes("low may not import high") && problem.includes("types too")), problems.join("; "));
});

test("a circle of files fails, through two rooms or inside one, type-only imports included", () => {
  const across = page({
    "high/ports.ts": 'import { low } from "../low/low";\nexport interface Port { run(): typeof low }\n',
    "low/low.ts": 'import type { Port } from "../high/ports";\nexport const low = 1;\nexport type P = Port;\n',
  });
  assert.ok(across.some((problem) => problem.startsWith("an import circle runs through high, low")), across.join("; "));
  const inside = page({
    "low/low.ts": 'import type { Shape } from "./shape";\nexport const low = 1;\nexport type S = Shape;\n',
    "low/shape.ts": 'import type { low } from "./low";\nexport type Shape = typeof low;\n',
  });
  assert.deepEqual(inside.length, 1, inside.join("; "));
  assert.ok(inside[0].startsWith("an import circle runs inside low:"), inside[0]);
});

test("a module the page never reaches is dead unless it is named as a test helper", () => {
  const cases = [
    [{ "low/spare.ts": "export const spare = 1;\n" }, ["spare.ts"]],
    [{ "low/spare.ts": "export const spare = 1;\n", "low/low.test.ts": 'import { spare } from "./spare";\nexport const t = spare;\n' }, ["spare.ts"]],
    [{ "low/testSpare.ts": "export const spare = 1;\n", "low/low.test.ts": 'import { spare } from "./testSpare";\nexport const t = spare;\n' }, []],
    [{ "low/fakeHost.ts": "export const fake = 1;\n", "low/lowFixture.ts": "export const fixture = 1;\n" }, []],
  ];
  for (const [files, dead] of cases) {
    const problems = page(files);
    assert.deepEqual(
      problems.map((problem) => basename(problem.split(":")[0])),
      dead,
      `${Object.keys(files).join(", ")} → ${problems.join("; ")}`,
    );
    for (const problem of problems) assert.ok(problem.includes("nothing the page loads reaches this module"), problem);
  }
});

test("a folder missing from the table, a circle in the table and code the page never loads", () => {
  assert.ok(page({ "app/App.tsx": 'import "../extra/thing";\n', "extra/thing.ts": "export {};\n" }).some((p) => p.includes("is not in the rooms table")));
  const root = mkdtempSync(join(tmpdir(), "rooms-"));
  made.push(root);
  writeFileSync(join(root, "main.tsx"), "export {};\n");
  const circle = checkImports({ root, entries: [join(root, "main.tsx")], rooms: { a: ["b"], b: ["a"], ".": [] } });
  assert.deepEqual(circle, ["the rooms table has a circle: a → b → a"]);
  // A test beside low may use everything: nothing the page loads imports it.
  assert.deepEqual(page({ "low/low.test.ts": 'import { app } from "../app/App";\nexport const t = app;\n' }), []);
});

test("a room with a face is imported through its index.ts alone, but for worker scripts and style sheets", () => {
  const root = write({
    "app/App.tsx": 'import { high } from "../high/high";\nimport { face } from "../low/inner";\nexport const app = [high, face];\n',
    "low/inner/index.ts": 'export { face } from "./face";\n',
    "low/inner/face.ts": 'import "./look.css";\nexport const face = 1;\n',
    "low/inner/look.css": "p {}\n",
  });
  const rooms = { ...ROOMS, "low/inner": [], app: ["high", "low", "low/inner"] };
  const check = (files) => {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(root, name), text);
    return checkImports({ root, entries: [join(root, "main.tsx")], rooms, faces: ["low/inner"] });
  };
  assert.deepEqual(check({}), []);
  assert.deepEqual(check({ "low/inner/work.ts": "export {};\n", "app/App.tsx": 'import url from "../low/inner/work.ts?worker&url";\nimport "../low/inner/look.css";\nimport { face } from "../low/inner";\nimport { high } from "../high/high";\nexport const app = [url, face, high];\n' }), []);
  const deep = check({ "app/App.tsx": 'import { face } from "../low/inner/face";\nimport url from "../low/inner/work.ts?worker&url";\nimport { high } from "../high/high";\nexport const app = [face, url, high];\n' });
  assert.equal(deep.length, 2, deep.join("; "));
  assert.ok(deep[0].includes("low/inner is imported through its face"), deep[0]);
  assert.ok(deep[1].includes("index.ts: nothing the page loads reaches this module"), deep[1]);
});

// The entry paints before "high" and the "heavy-" packages load; "low" loads on first use.
const LATER = { start: { folders: ["high"], packages: ["heavy-"] }, onUse: ["low"] };

function loadOrder(files) {
  const root = write(files);
  return checkLoadOrder({ root, entries: [join(root, "main.tsx")], later: LATER });
}

test("the entry reaches the code that waits only through dynamic imports", () => {
  const later = {
    "app/App.tsx": 'export const app = () => import("../high/high");\nexport type H = typeof import("../high/high");\n',
    "high/high.ts": 'import "heavy-editor";\nexport const high = () => import("../low/low");\n',
    "low/low.ts": 'import { more } from "./more";\nexport const low = more;\n',
    "low/more.ts": "export const more = 1;\n",
  };
  assert.deepEqual(loadOrder(later), []);
  const cases = [
    [{ "app/App.tsx": 'import { high } from "../high/high";\nexport const app = high;\n' }, "high/high.ts is loaded before the first paint"],
    [{ "app/App.tsx": 'import { Editor } from "heavy-editor";\nexport const app = Editor;\n' }, '"heavy-editor" is loaded before the first paint'],
    [{ "high/high.ts": 'import { low } from "../low/low";\nexport const high = low;\n' }, "low/ loads on first use"],
  ];
  for (const [files, message] of cases) {
    const problems = loadOrder({ ...later, ...files });
    assert.ok(problems.some((problem) => problem.includes(message)), `${JSON.stringify(files)} → ${problems.join("; ")}`);
  }
});
