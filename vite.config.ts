import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The web view is Chromium 102; everything is served from app://localhost/.
export default defineConfig({
  root: "interface",
  base: "/",
  publicDir: "public",
  plugins: [react()],
  define: {
    __KORVEL_CLOUD_SYNC_ENABLED__: JSON.stringify(process.env.KORVEL_CLOUD_SYNC_ENABLED === "1"),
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
      },
    },
  },
});
