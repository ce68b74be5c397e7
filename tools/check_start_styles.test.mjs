import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { checkStartStyles } from "./check_start_styles.mjs";

const made = [];
after(() => made.forEach((dir) => rmSync(dir, { recursive: true, force: true })));

const mapDeps = (files) => `const __vite__mapDeps=(i,m=__vite__mapDeps,d=(m.f||(m.f=${JSON.stringify(files)})))=>i.map(i=>d[i]);\n`;
const INLINED = '<head><style>.welcome{color:red}</style><script type="module" crossorigin src="/assets/index-e1.js"></script></head>';
// A built page in small: the entry, a chunk it imports later and the later chunk's sheet.
const FILES = {
  "index-e1.js": `${mapDeps(["assets/office-o1.js", "assets/office-c1.css"])}import("./office-o1.js",__vite__mapDeps([0,1]));\n`,
  "office-o1.js": "export const o=1;\n",
  "office-c1.css": ".office{}\n",
};

function dist({ html = INLINED, files = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "start-styles-"));
  made.push(root);
  mkdirSync(join(root, "assets"));
  for (const [name, text] of Object.entries({ ...FILES, ...files })) if (text !== null) writeFileSync(join(root, "assets", name), text);
  writeFileSync(join(root, "index.html"), html);
  return root;
}

test("the start sheet is in the page and every listed dependency is in the build", async (t) => {
  const cases = [
    { name: "inlined, lists whole", page: {}, problems: [] },
    {
      name: "the start sheet still linked",
      page: { html: '<head><link rel="stylesheet" crossorigin href="/assets/index-s1.css"></head>', files: { "index-s1.css": ".welcome{}" } },
      problems: ['index.html links a style sheet the first paint waits for: <link rel="stylesheet" crossorigin href="/assets/index-s1.css">', "index.html holds no start styles"],
    },
    {
      name: "the inlined sheet still listed by an import",
      page: { files: { "index-e1.js": `${mapDeps(["assets/office-o1.js", "assets/index-s1.css"])}import("./office-o1.js",__vite__mapDeps([0,1]));\n` } },
      problems: ["index-e1.js lists assets/index-s1.css, which the build does not have"],
    },
    {
      name: "an import's indices not renumbered after the list shrank",
      page: { files: { "index-e1.js": `${mapDeps(["assets/office-o1.js"])}import("./office-o1.js",__vite__mapDeps([0,1]));\n` } },
      problems: ["index-e1.js imports with dependency 1 of 1"],
    },
  ];
  for (const { name, page, problems } of cases) await t.test(name, () => assert.deepEqual(checkStartStyles(dist(page)), problems));
});
