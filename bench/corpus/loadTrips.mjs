// Bundles nodeTrips.ts for Node (unminified, so profiles read) and imports it.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";

const here = dirname(fileURLToPath(import.meta.url));

export async function loadNodeTrips() {
  const out = mkdtempSync(join(tmpdir(), "korvel-trips-"));
  try {
    await build({
      configFile: false,
      logLevel: "warn",
      define: {
        __KORVEL_HELP_LINKS__: readFileSync(join(here, "../../config/help-links.json"), "utf8"),
        "process.env.NODE_ENV": JSON.stringify("production"),
      },
      ssr: { noExternal: true },
      build: { outDir: out, emptyOutDir: true, minify: false, ssr: join(here, "nodeTrips.ts"), rollupOptions: { output: { format: "es", entryFileNames: "trips.mjs" } } },
    });
    return await import(pathToFileURL(join(out, "trips.mjs")).href);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
