// The game-art decoder in Node, on the page's own sources: archives written by
// make_game_art.py from the containers' field tables, random BC blocks tiled
// by the helper's own GOB code, decoded here and compared with Pillow's
// decode of the same blocks as DDS (Debian's python3-pil).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { compileSources } from "./compile_sources.mjs";

const HERE = path.dirname(new URL(import.meta.url).pathname);
let compiled, archive, decode, pieces, out;

before(async () => {
  compiled = compileSources(["art/archive.ts", "art/decode.ts", "art/pieces.ts"]);
  archive = await compiled.load("art/archive.ts");
  decode = await compiled.load("art/decode.ts");
  pieces = await compiled.load("art/pieces.ts");
  out = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-art-"));
  execFileSync(process.env.TERVALIS_PIL_PYTHON ?? "/usr/bin/python3", [path.join(HERE, "make_game_art.py"), out]);
});

after(() => {
  compiled.remove();
  fs.rmSync(out, { recursive: true, force: true });
});

function open(file) {
  const files = archive.readSarc(new Uint8Array(fs.readFileSync(file)));
  const bntx = files.get("timg/__Combined.bntx");
  return { bntx, textures: archive.listTextures(bntx) };
}

test("every format decodes to Pillow's pixels of the same blocks (within 1 where Pillow rounds otherwise)", () => {
  const { bntx, textures } = open(path.join(out, "decode/Test.arc"));
  const manifest = JSON.parse(fs.readFileSync(path.join(out, "decode/manifest.json"), "utf8"));
  for (const m of manifest) {
    const info = textures.get(m.name);
    assert.ok(info, `${m.name} is found without its ^x or +x ending`);
    const f = decode.FORMATS[info.format];
    assert.equal(f.kind, m.kind);
    const img = decode.decodeTexture(f.kind, f.bytes, bntx, info.dataOffset, info.width, info.height, info.blockHeightLog2);
    const want = fs.readFileSync(path.join(out, "decode", `${m.name}.rgba`));
    assert.equal(img.rgba.length, want.length, m.name);
    let worst = 0, at = -1, exact = 0;
    for (let i = 0; i < want.length; ++i) {
      // BC4 was checked as BC5's red channel: grey here, red there.
      const ref = m.kind === "bc4" && i % 4 !== 3 ? want[i - (i % 4)] : want[i];
      const d = Math.abs(img.rgba[i] - ref);
      if (d === 0) ++exact;
      if (d > worst) [worst, at] = [d, i];
    }
    assert.ok(worst <= 1, `${m.name}: ${worst} off at texel ${at >> 2} channel ${at % 4}`);
    assert.ok(exact > want.length * 0.8, `${m.name}: most entries are exact (${exact} of ${want.length})`);
  }
  assert.ok(textures.has("Astc"), "a texture of another format is listed");
  assert.equal(decode.FORMATS[textures.get("Astc").format], undefined);
});

test("block addresses: sectors of 16 bytes by 2 rows, the sector across first", () => {
  const cases = [
    // byte column, row, offset in the GOB
    [0, 0, 0], [15, 0, 15], [0, 1, 16], [16, 0, 32], [16, 1, 48], [0, 2, 64], [0, 4, 128], [32, 0, 256], [63, 7, 511],
  ];
  for (const [x, y, want] of cases) assert.equal(decode.gobOffset(x, y), want, `${x},${y}`);
  // 20 BC1 blocks across = 160 bytes = 3 GOBs; two GOBs high.
  assert.equal(decode.blockAddress(8, 0, 8, 20, 2), 1024);
  assert.equal(decode.blockAddress(0, 8, 8, 20, 2), 512);
  assert.equal(decode.blockAddress(0, 16, 8, 20, 2), 3 * 1024);
});

test("BC1 with the first endpoint not above the second: index 3 is transparent black; a 10-wide texture drops two columns", () => {
  // Endpoints equal (white), every texel index 3.
  const block = new Uint8Array([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
  assert.deepEqual(decode.decodeBlock("bc1", block, 0)[0], [0, 0, 0, 0]);
  block[0] = 0xfe; // w0 < w1: three colours and transparent
  assert.deepEqual(decode.decodeBlock("bc1", new Uint8Array([0, 0, 0xff, 0xff, 0xaa, 0xaa, 0xaa, 0xaa]), 0)[0], [127, 127, 127, 255]);
  const data = new Uint8Array(512);
  for (let b = 0; b < 3; ++b) data.set([0xff, 0xff, 0, 0, 0, 0, 0, 0], decode.blockAddress(b, 0, 8, 3, 1));
  const img = decode.decodeTexture("bc1", 8, data, 0, 10, 4, 0);
  assert.equal(img.rgba.length, 10 * 4 * 4);
  assert.deepEqual([...img.rgba.subarray(36, 40)], [255, 255, 255, 255]);
});

test("archive faults are named", () => {
  const fault = (bytes) => {
    try {
      archive.readSarc(bytes);
    } catch (e) {
      return e.message;
    }
    return "";
  };
  assert.equal(fault(new Uint8Array(32)), "not a SARC archive");
  const noTable = new Uint8Array(64);
  noTable.set([83, 65, 82, 67, 0x14, 0]);
  assert.equal(fault(noTable), "SARC without SFAT");
  assert.throws(() => archive.listTextures(new Uint8Array(64)), /not a BNTX file/);
});

test("pieces: trim, nine-slice sizes and slices, the mirrored pill, tint keeps alpha, colour sample", () => {
  const img = (w, h, fill) => {
    const i = pieces.blank(w, h);
    for (let p = 0; p < w * h; ++p) i.rgba.set(fill(p % w, Math.floor(p / w)), p * 4);
    return i;
  };
  const dot = img(8, 6, (x, y) => (x >= 2 && x <= 4 && y === 3 ? [9, 9, 9, 41] : [0, 0, 0, 40]));
  const t = pieces.trim(dot, 40);
  assert.deepEqual([t.width, t.height], [3, 1]);
  assert.equal(pieces.trim(img(4, 4, () => [0, 0, 0, 0])).width, 4, "nothing above the threshold keeps the whole image");
  const sizes = { TL: [5, 7], TR: [3, 7], BL: [5, 2], BR: [3, 2] };
  const f = pieces.nineSlice((p) => img(...(sizes[p] ?? [4, 4]), () => [1, 2, 3, 255]));
  assert.deepEqual([f.image.width, f.image.height], [5 + 16 + 3, 7 + 16 + 2]);
  assert.deepEqual(f.slice, [7, 3, 2, 5]);
  const half = img(3, 2, (x) => [x * 100, 0, 0, 255]);
  const p = pieces.pill(half);
  assert.deepEqual([p.image.width, p.slice], [14, [0, 3, 0, 3]]);
  const reds = [...Array(14).keys()].map((x) => p.image.rgba[x * 4]);
  assert.deepEqual(reds, [0, 100, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 100, 0]);
  const tinted = pieces.tint(img(2, 2, () => [255, 255, 255, 77]), "#ff0000", "#0000ff");
  assert.deepEqual([...tinted.rgba.subarray(0, 4)], [255, 0, 0, 77]);
  assert.deepEqual([...tinted.rgba.subarray(12, 16)], [0, 0, 255, 77]);
  assert.equal(pieces.sample(img(1, 1, () => [12, 34, 56, 128])), "rgba(12, 34, 56, 0.502)");
});
