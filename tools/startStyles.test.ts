import { describe, expect, it } from "vitest";
import type { Rollup } from "vite";
import { inlineSheets, inlineStartStyles, withoutDependency } from "./startStyles.ts";

const mapDeps = (files: string[]) => `const __vite__mapDeps=(i,m=__vite__mapDeps,d=(m.f||(m.f=${JSON.stringify(files)})))=>i.map(i=>d[i]);`;
// A chunk as the bundler writes it: the list, then imports naming their files by index.
const CHUNK = `${mapDeps(["assets/a.js", "assets/index-s.css", "assets/b.js", "assets/b.css"])}
import("./a.js",__vite__mapDeps([0,1]));import("./b.js",__vite__mapDeps([2,1,3]));import("./c.js",__vite__mapDeps([1]));`;

describe("the start sheet taken out of the chunks' dependency lists", () => {
  it("drops the file and renumbers every import after it", () => {
    expect(withoutDependency(CHUNK, "assets/index-s.css")).toBe(`${mapDeps(["assets/a.js", "assets/b.js", "assets/b.css"])}
import("./a.js",__vite__mapDeps([0]));import("./b.js",__vite__mapDeps([1,2]));import("./c.js",__vite__mapDeps([]));`);
  });

  it.each([
    ["a chunk without the file", "assets/other.css"],
    ["a chunk without a list", "assets/index-s.css", 'import("./a.js");'],
  ])("leaves %s as it is", (_name, file, code = CHUNK) => {
    expect(withoutDependency(code, file)).toBe(code);
  });
});

describe("the start sheet written into the page", () => {
  const sheets: Record<string, string> = { "assets/index-s.css": ".welcome{color:red}", "assets/bad.css": "a{content:'</style>'}" };
  const page = (links: string) => `<head><script type="module" src="/assets/index-e.js"></script>${links}</head>`;

  it("replaces each link of a sheet of the build, and only those", () => {
    const { html, inlined } = inlineSheets(
      page('<link rel="stylesheet" crossorigin href="/assets/index-s.css"><link rel="stylesheet" href="/assets/elsewhere.css"><link rel="preload" as="style" href="/assets/index-s.css">'),
      (file) => sheets[file],
    );
    expect(html).toBe(page('<style>.welcome{color:red}</style><link rel="stylesheet" href="/assets/elsewhere.css"><link rel="preload" as="style" href="/assets/index-s.css">'));
    expect(inlined).toEqual(["assets/index-s.css"]);
  });

  it("refuses a sheet that would end the element early", () => {
    expect(() => inlineSheets(page('<link rel="stylesheet" href="/assets/bad.css">'), (file) => sheets[file])).toThrow(/bad\.css holds "<\/style"/);
  });
});

describe("the build's pages", () => {
  it("each page linking the sheet gets it, and the file and its listings go only then", () => {
    const link = '<link rel="stylesheet" crossorigin href="/assets/index-s.css">';
    const bundle = {
      "index.html": { type: "asset", fileName: "index.html", source: `<head>${link}</head>` },
      "start.html": { type: "asset", fileName: "start.html", source: `<head>${link}</head>` },
      "assets/index-s.css": { type: "asset", fileName: "assets/index-s.css", source: ".welcome{}" },
      "assets/index-e.js": { type: "chunk", fileName: "assets/index-e.js", code: CHUNK },
    } as unknown as Rollup.OutputBundle;
    const { generateBundle } = inlineStartStyles() as unknown as { generateBundle: { handler: (options: unknown, bundle: Rollup.OutputBundle) => void } };
    generateBundle.handler({}, bundle);
    expect(Object.keys(bundle)).toEqual(["index.html", "start.html", "assets/index-e.js"]);
    for (const page of ["index.html", "start.html"]) expect((bundle[page] as { source: string }).source).toBe("<head><style>.welcome{}</style></head>");
    expect((bundle["assets/index-e.js"] as { code: string }).code).toBe(withoutDependency(CHUNK, "assets/index-s.css"));
  });
});
