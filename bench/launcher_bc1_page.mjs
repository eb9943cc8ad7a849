// Times the page's BC1 decode of a 1024 x 1024 texture (random blocks):
// node launcher_bc1_page.mjs COUNT prints the milliseconds of one decode.
import { performance } from "node:perf_hooks";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { compileSources } = await import(path.join(here, "../launcher/ui/tests/compile_sources.mjs"));
const compiled = compileSources(["art/decode.ts"]);
const decode = await compiled.load("art/decode.ts");
const data = new Uint8Array(256 * 256 * 8);
let seed = 69;
for (let i = 0; i < data.length; ++i) data[i] = (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
const count = Number(process.argv[2] ?? 5);
decode.decodeTexture("bc1", 8, data, 0, 1024, 1024, 4); // warm-up
const start = performance.now();
for (let i = 0; i < count; ++i) decode.decodeTexture("bc1", 8, data, 0, 1024, 1024, 4);
console.log(((performance.now() - start) / count).toFixed(3));
compiled.remove();
