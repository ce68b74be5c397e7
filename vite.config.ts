import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { StartFrameView } from "./interface/app/startFrameView.tsx";
import { inlineStartStyles } from "./tools/startStyles.ts";
import { thirdPartyNotices, workerNoticeModules } from "./tools/thirdPartyNotices.ts";

// The en_US Hunspell files of Debian's hunspell-en-us, copied into the page's
// assets at build time (never kept in the repository).
const DICTIONARY_FILES: [string, string][] = [
  ["dictionaries/en_US.aff", "/usr/share/hunspell/en_US.aff"],
  ["dictionaries/en_US.dic", "/usr/share/hunspell/en_US.dic"],
  ["dictionaries/LICENSE", "/usr/share/doc/hunspell-en-us/copyright"],
];

function readDictionary(source: string): Buffer {
  if (!existsSync(source)) throw new Error(`${source} is missing: install Debian's hunspell-en-us (tools/install_deps.sh).`);
  return readFileSync(source);
}

export function dictionaryAssets(): Plugin {
  return {
    name: "korvel-dictionaries",
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const entry = DICTIONARY_FILES.find(([name]) => request.url === `/${name}`);
        if (!entry) return next();
        response.setHeader("Content-Type", "text/plain; charset=utf-8");
        response.end(readDictionary(entry[1]));
      });
    },
    generateBundle() {
      for (const [fileName, source] of DICTIONARY_FILES) this.emitFile({ type: "asset", fileName, source: readDictionary(source) });
    },
  };
}

// The page depends on our patches of upstream packages (patches/README.md).
// patch-package applies them after `npm ci`; a build over a package the patch
// was not made for, or over files it no longer applies to, stops here instead
// of shipping the unpatched package.
export function checkPatches(dir = "patches"): string[] {
  const problems: string[] = [];
  for (const name of readdirSync(dir).filter((file) => file.endsWith(".patch")).sort()) {
    const match = /^(.+)\+(\d[^+]*)\.patch$/.exec(name);
    if (!match) {
      problems.push(`${dir}/${name}: not named package+version.patch`);
      continue;
    }
    const packageName = match[1]!.replace("+", "/");
    const version = match[2]!;
    const manifest = `node_modules/${packageName}/package.json`;
    const installed = existsSync(manifest) ? (JSON.parse(readFileSync(manifest, "utf8")) as { version: string }).version : null;
    if (installed !== version) {
      problems.push(`${dir}/${name} was made for ${packageName} ${version}, but ${installed ?? "none"} is installed`);
      continue;
    }
    try {
      execFileSync("git", ["apply", "--check", "--reverse", `${dir}/${name}`], { stdio: "pipe" });
    } catch (error) {
      const stderr = (error as { stderr?: Buffer }).stderr?.toString().trim() ?? "";
      problems.push(`${dir}/${name} is not applied to node_modules/${packageName}${stderr ? `:\n${stderr}` : ""}`);
    }
  }
  return problems;
}

// The start frame written into the page where it says <!--start-frame-->, with
// the script that keeps presses on it until the entry runs: the window paints
// the frame as soon as the page is parsed, before its first script is compiled.
export function startFrameMarkup(): Plugin {
  const none = () => {};
  return {
    name: "korvel-start-frame",
    transformIndexHtml(html) {
      if (!html.includes("<!--start-frame-->")) return html;
      const frame = renderToStaticMarkup(createElement(StartFrameView, { welcome: { newDocument: none, open: none, trySample: none, startPractice: none } }));
      const early = readFileSync("interface/app/earlyInput.js", "utf8");
      return {
        html: html.replace("<!--start-frame-->", frame),
        tags: [{ tag: "script", children: `\n${early}`, injectTo: "head-prepend" }],
      };
    },
  };
}

// The window's own code (the editor and the workspace) is fetched and compiled
// while the welcome screen paints: a module preload of the chunk that
// main.tsx imports once the screen is up, and of the chunks it imports, and a
// preload of their style sheets.
export function preloadWindowChunk(entry = "app/App.tsx"): Plugin {
  return {
    name: "korvel-preload-window",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const { bundle, chunk: page } = context;
        if (!bundle || !page) return [];
        const chunks = Object.values(bundle).filter((output) => output.type === "chunk");
        const app = chunks.find((chunk) => chunk.facadeModuleId?.replaceAll("\\", "/").endsWith(`/${entry}`));
        // Only a page that loads the window later (not the test pages) preloads it.
        if (!app || !page.dynamicImports.includes(app.fileName)) return [];
        // What the page itself imports is preloaded with it already.
        const files = [app.fileName, ...app.imports.filter((file) => !page.imports.includes(file) && !chunks.find((chunk) => chunk.fileName === file)?.isEntry)];
        // Its style sheets too, fetched beside the code (not applied: the import
        // adds them once the window's code is in, as before).
        const pageCss = new Set(page.viteMetadata?.importedCss ?? []);
        const styles = [
          ...new Set(files.flatMap((file) => [...(chunks.find((chunk) => chunk.fileName === file)?.viteMetadata?.importedCss ?? [])])),
        ].filter((file) => !pageCss.has(file));
        return [
          ...files.map((file) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` }, injectTo: "head" as const })),
          // The import's own link asks with crossorigin: the preload asks the same way, so it is the one response.
          ...styles.map((file) => ({ tag: "link", attrs: { rel: "preload", as: "style", crossorigin: true, href: `/${file}` }, injectTo: "head" as const })),
        ];
      },
    },
  };
}

// The editor framework in chunks of its own beside the window's chunk. The web
// view reads a response of the app: scheme through one pipe at a time, a pipe
// the page's busy main thread drains slowly: a few parts of the window's code,
// each preloaded above, arrive side by side instead of one 1.4 MB file in line.
const WINDOW_PARTS: [RegExp, string][] = [
  [/\/node_modules\/prosemirror-[^/]+\//, "prosemirror"],
  [/\/node_modules\/@tiptap\//, "tiptap"],
];

export function windowPart(id: string): string | undefined {
  const path = id.replaceAll("\\", "/");
  return WINDOW_PARTS.find(([pattern]) => pattern.test(path))?.[1];
}

function patchedPackages(): Plugin {
  return {
    name: "korvel-patched-packages",
    buildStart() {
      const problems = checkPatches();
      if (problems.length > 0) this.error(`${problems.join("\n")}\nRun npm ci; when a package was upgraded, see patches/README.md.`);
    },
  };
}

// The web view is Chromium 102; everything is served from app://localhost/.
export default defineConfig({
  root: "interface",
  base: "/",
  publicDir: "public",
  plugins: [patchedPackages(), react(), startFrameMarkup(), preloadWindowChunk(), inlineStartStyles(), dictionaryAssets(), thirdPartyNotices()],
  define: {
    // The product's outside addresses, the same file the host embeds.
    __KORVEL_HELP_LINKS__: readFileSync("config/help-links.json", "utf8"),
  },
  // The privacy worker is a module worker (started through a blob wrapper that imports it).
  worker: {
    format: "es",
    plugins: () => [workerNoticeModules()],
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        // Crash reports keep a frame only when the script's hash has no "-".
        hashCharacters: "base36",
        charset: "ascii",
      },
    },
  },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "chrome102",
    assetsDir: "assets",
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        // Crash reports keep a frame only when the script's hash has no "-".
        hashCharacters: "base36",
        // The engine keeps a script with any non-ASCII character as two bytes a
        // character; escaped, the window's code takes half the memory.
        charset: "ascii",
        manualChunks: windowPart,
      },
    },
  },
});
