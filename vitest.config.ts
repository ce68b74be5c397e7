import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __KORVEL_HELP_LINKS__: readFileSync("config/help-links.json", "utf8") },
  test: {
    include: ["interface/**/*.test.ts", "interface/**/*.test.tsx", "tools/**/*.test.ts"],
    environment: "happy-dom",
    setupFiles: ["interface/testSetup.ts"],
    // A loaded or two-core machine can take seconds for one editor test; a slow test is not a failure.
    testTimeout: 60_000,
  },
});
