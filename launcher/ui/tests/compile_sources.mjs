// The page's own TypeScript sources compiled for Node into a scratch folder,
// for the tests that run the page's code without a browser.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "src");

// Compiles the listed files (relative to src/); `load(rel)` imports one.
export function compileSources(rels) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-page-src-"));
  for (const rel of rels) {
    const code = ts.transpileModule(fs.readFileSync(path.join(src, rel), "utf8"), {
      compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2020 },
    }).outputText.replace(/from "(\.[^"]+)"/g, 'from "$1.mjs"');
    const file = path.join(out, rel.replace(/\.ts$/, ".mjs"));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, code);
  }
  return {
    load: (rel) => import(pathToFileURL(path.join(out, rel.replace(/\.ts$/, ".mjs")))),
    remove: () => fs.rmSync(out, { recursive: true, force: true }),
  };
}
