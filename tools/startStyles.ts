// The start page's own style sheet is written into index.html (into every
// page of the build that links a sheet). Linked, it was one more response the
// first paint waited for, in line behind the entry's script at the host's
// scheme handler. The chunks whose dynamic imports list it among the files
// they need no longer do: the page has it from the start, and an import would
// otherwise add the file again as a sheet of its own (the preload helper looks
// for a <link> of it), later in the cascade than the window's sheet.
import type { Plugin } from "vite";

const LINK = /<link rel="stylesheet"(?: crossorigin)? href="\/(assets\/[^"]+\.css)">/g;
const DEPENDENCY_LIST = /const __vite__mapDeps=\(i,m=__vite__mapDeps,d=\(m\.f\|\|\(m\.f=(\[[^\]\n]*\])\)\)\)=>i\.map\(i=>d\[i\]\);/;
const DEPENDENCIES_OF_IMPORT = /__vite__mapDeps\(\[([\d,]*)\]\)/g;

/** `html` with each linked style sheet of `sheets` (file name to text) written in; answers the files written. */
export function inlineSheets(html: string, sheets: (file: string) => string | undefined): { html: string; inlined: string[] } {
  const inlined: string[] = [];
  const out = html.replace(LINK, (link, file: string) => {
    const css = sheets(file);
    if (css === undefined) return link;
    // The HTML parser would end the element there.
    if (/<\/style/i.test(css)) throw new Error(`${file} holds "</style" and cannot be written into the page`);
    inlined.push(file);
    return `<style>${css}</style>`;
  });
  return { html: out, inlined };
}

/** A chunk's code with `file` taken out of its preload dependency list, every import's indices into the list renumbered. */
export function withoutDependency(code: string, file: string): string {
  const list = DEPENDENCY_LIST.exec(code);
  if (!list) return code;
  const files = JSON.parse(list[1]!) as string[];
  const gone = files.indexOf(file);
  if (gone < 0) return code;
  const listStart = list.index + list[0].indexOf(list[1]!);
  const withList = code.slice(0, listStart) + JSON.stringify(files.filter((_, i) => i !== gone)) + code.slice(listStart + list[1]!.length);
  return withList.replace(DEPENDENCIES_OF_IMPORT, (_, indices: string) => {
    const kept = indices
      .split(",")
      .filter((index) => index !== "" && Number(index) !== gone)
      .map((index) => (Number(index) > gone ? Number(index) - 1 : Number(index)));
    return `__vite__mapDeps([${kept.join(",")}])`;
  });
}

export function inlineStartStyles(): Plugin {
  return {
    name: "korvel-inline-start-styles",
    apply: "build",
    generateBundle: {
      // After the bundler has written the pages and the chunks' dependency lists.
      order: "post",
      handler(_options, bundle) {
        const sheet = (file: string) => {
          const asset = bundle[file];
          return asset?.type === "asset" ? (typeof asset.source === "string" ? asset.source : new TextDecoder().decode(asset.source)) : undefined;
        };
        // Every page that links a sheet gets it written in (the test builds have
        // several sharing one), so no page is left linking a file taken out.
        const inlined = new Set<string>();
        for (const page of Object.values(bundle)) {
          if (page.type !== "asset" || !page.fileName.endsWith(".html") || typeof page.source !== "string") continue;
          const written = inlineSheets(page.source, sheet);
          page.source = written.html;
          for (const file of written.inlined) inlined.add(file);
        }
        for (const file of inlined) {
          delete bundle[file];
          for (const output of Object.values(bundle)) if (output.type === "chunk") output.code = withoutDependency(output.code, file);
        }
      },
    },
  };
}
