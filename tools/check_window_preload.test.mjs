import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { checkWindowPreload, laterStyles, staticImports } from "./check_window_preload.mjs";

const made = [];
after(() => made.forEach((dir) => rmSync(dir, { recursive: true, force: true })));

// A built page in small: the entry, the window's chunk and its parts, as the bundler writes them.
const CHUNKS = {
  "index-e1.js": 'const __vite__mapDeps=(i,m=__vite__mapDeps,d=(m.f||(m.f=["assets/App-a1.js","assets/App-c1.css"])))=>i.map(i=>d[i]);\nimport("./App-a1.js");\n',
  "App-a1.js": 'const __vite__mapDeps=(i)=>i;\nimport{a as e}from"./index-e1.js";\nimport{b as t}from"./tiptap-t1.js";import"./prosemirror-p1.js";\nvar x=e(t);\n',
  "tiptap-t1.js": 'import{c as n}from"./prosemirror-p1.js";\nimport*as s from"./shared-s1.js";\nexport const b=n;\n',
  "prosemirror-p1.js": "export const c=1;\n",
  "shared-s1.js": "export const d=2;\n",
};
const ALL = ["App-a1.js", "tiptap-t1.js", "prosemirror-p1.js", "shared-s1.js"];

function dist({ preloads = ALL, styles = ["App-c1.css"], chunks = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "preload-"));
  made.push(root);
  mkdirSync(join(root, "assets"));
  for (const [name, code] of Object.entries({ ...CHUNKS, ...chunks })) if (code !== null) writeFileSync(join(root, "assets", name), code);
  const links = [
    ...preloads.map((file) => `<link rel="modulepreload" crossorigin href="/assets/${file}">`),
    ...styles.map((file) => `<link rel="preload" as="style" crossorigin href="/assets/${file}">`),
  ].join("\n");
  writeFileSync(join(root, "index.html"), `<head><script type="module" crossorigin src="/assets/index-e1.js"></script>\n${links}</head>`);
  return root;
}

test("the chunks a chunk imports are read from its import statements, not from its dynamic imports", () => {
  assert.deepEqual(staticImports(CHUNKS["App-a1.js"]), ["index-e1.js", "tiptap-t1.js", "prosemirror-p1.js"]);
  assert.deepEqual(staticImports('import("./lazy.js");var a=1;import("./later.js");\n'), []);
});

test("the style sheets of the entry's later imports are read from its list of their files", () => {
  assert.deepEqual(laterStyles(CHUNKS["index-e1.js"]), ["App-c1.css"]);
  assert.deepEqual(laterStyles('import("./lazy.js");\n'), []);
});

test("the window's code is preloaded whole and in its parts", async (t) => {
  const cases = [
    { name: "every chunk preloaded", page: {}, problems: [] },
    { name: "a part not preloaded", page: { preloads: ALL.filter((file) => file !== "tiptap-t1.js") }, problems: ["tiptap-t1.js is imported by the window's code but not preloaded"] },
    { name: "a chunk only a part imports", page: { preloads: ALL.filter((file) => file !== "shared-s1.js") }, problems: ["shared-s1.js is imported by the window's code but not preloaded"] },
    {
      name: "the framework inside the window's chunk",
      page: { preloads: ["App-a1.js"], chunks: { "App-a1.js": 'import{a as e}from"./index-e1.js";\nvar x=e();\n' } },
      problems: ["the window's code has no prosemirror chunk of its own", "the window's code has no tiptap chunk of its own"],
    },
    { name: "a preloaded chunk missing", page: { chunks: { "shared-s1.js": null } }, problems: ["shared-s1.js is missing from the build"] },
    { name: "the window's style sheet not preloaded", page: { styles: [] }, problems: ["App-c1.css is the window's style sheet but not preloaded"] },
    { name: "no window chunk preloaded", page: { preloads: ["tiptap-t1.js"] }, problems: ["index.html preloads no window chunk (App-*.js)"] },
  ];
  for (const { name, page, problems } of cases) await t.test(name, () => assert.deepEqual(checkWindowPreload(dist(page)), problems));
});
