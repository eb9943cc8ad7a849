import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

// The project's one version (VERSION at the repository's top).
const version = readFileSync(new URL("../../VERSION", import.meta.url), "utf8").trim();

// One script and one style sheet, no inline modules: the page's security
// policy allows scripts from the page's own origin only.
export default defineConfig({
  base: "/",
  // The About screen's version line.
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    target: "es2020",
    modulePreload: false,
    assetsInlineLimit: 0,
  },
});
