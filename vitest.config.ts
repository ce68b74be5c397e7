import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __KORVEL_CLOUD_SYNC_ENABLED__: "false" },
  test: {
    include: ["interface/**/*.test.ts", "interface/**/*.test.tsx", "tools/**/*.test.ts"],
    environment: "happy-dom",
    setupFiles: ["interface/testSetup.ts"],
  },
});
