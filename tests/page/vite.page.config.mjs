// Builds the browser tests' fixture pages with the page's own build settings.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = join(dirname(fileURLToPath(import.meta.url)), "fixtures");

export async function buildFixtures(outDir) {
  await build({
    configFile: join(root, "../../../vite.config.ts"),
    root,
    logLevel: "warn",
    build: { outDir, emptyOutDir: true, rollupOptions: { input: { aids: join(root, "aids.html"), template: join(root, "template.html"), rating: join(root, "rating.html") } } },
  });
}
