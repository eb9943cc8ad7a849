import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

const { version } = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8"));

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
