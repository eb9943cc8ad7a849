import { defineConfig } from "vite";

// One script and one style sheet, no inline modules: the page's security
// policy allows scripts from the page's own origin only.
export default defineConfig({
  base: "/",
  build: {
    target: "es2020",
    modulePreload: false,
    assetsInlineLimit: 0,
  },
});
