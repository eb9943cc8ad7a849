// Block-compressed textures in the console's block-linear layout, decoded to
// RGBA pixels row by row.
export interface Image {
  width: number;
  height: number;
  rgba: Uint8ClampedArray;
}

export type BlockKind = "bc1" | "bc3" | "bc4" | "bc5";

export const FORMATS: Record<number, { kind: BlockKind; bytes: number }> = {
  0x1a01: { kind: "bc1", bytes: 8 },
  0x1a06: { kind: "bc1", bytes: 8 },
  0x1c01: { kind: "bc3", bytes: 16 },
  0x1c06: { kind: "bc3", bytes: 16 },
  0x1d01: { kind: "bc4", bytes: 8 },
  0x1e01: { kind: "bc5", bytes: 16 },
};

// Inside a 512-byte GOB (64 bytes across, 8 rows) the hardware keeps 16-byte
// by 2-row sectors, the sector across before the next one down: each address
// bit of the byte column X and the row y has its weight here.
export const GOB_BITS: { of: "x" | "y"; bit: number; weight: number }[] = [
  { of: "y", bit: 0, weight: 16 },
  { of: "x", bit: 4, weight: 32 },
  { of: "y", bit: 1, weight: 64 },
  { of: "y", bit: 2, weight: 128 },
  { of: "x", bit: 5, weight: 256 },
];

function weigh(x: number, y: number): number {
  let at = x % 16;
  for (const b of GOB_BITS) if (((b.of === "x" ? x : y) >> b.bit) & 1) at += b.weight;
  return at;
}

// Every byte column (0..63) and row (0..7) of a GOB, weighed once.
const GOB_TABLE = Uint16Array.from({ length: 512 }, (_, i) => weigh(i & 63, i >> 6));

export const gobOffset = (x: number, y: number): number => GOB_TABLE[(y << 6) | x];

// Where block (bx, by) lies, from the start of the level.
export function blockAddress(bx: number, by: number, blockBytes: number, blocksAcross: number, gobsHigh: number): number {
  const rowGobs = Math.ceil((blocksAcross * blockBytes) / 64);
  const X = bx * blockBytes;
  return (
    Math.floor(by / (8 * gobsHigh)) * 512 * gobsHigh * rowGobs +
    Math.floor(X / 64) * 512 * gobsHigh +
    Math.floor((by % (8 * gobsHigh)) / 8) * 512 +
    gobOffset(X % 64, by % 8)
  );
}

const expand5 = (v: number) => (v * 527 + 23) >> 6;
const expand6 = (v: number) => (v * 259 + 33) >> 6;

// Scratch palettes: one colour half (4 x RGBA) and two value blocks (8 each).
const colours = new Uint8Array(16);
const valueScratch = [new Uint8Array(8), new Uint8Array(8)];

// The four colours of a BC1-style half, as RGBA, into `colours`.
function colourPalette(d: Uint8Array, at: number, fourAlways: boolean): void {
  const w0 = d[at] | (d[at + 1] << 8);
  const w1 = d[at + 2] | (d[at + 3] << 8);
  colours[0] = expand5(w0 >> 11);
  colours[1] = expand6((w0 >> 5) & 63);
  colours[2] = expand5(w0 & 31);
  colours[4] = expand5(w1 >> 11);
  colours[5] = expand6((w1 >> 5) & 63);
  colours[6] = expand5(w1 & 31);
  const four = fourAlways || w0 > w1;
  for (let i = 0; i < 3; ++i) {
    const a = colours[i], b = colours[4 + i];
    colours[8 + i] = four ? ((2 * a + b + 1) / 3) | 0 : (a + b) >> 1;
    colours[12 + i] = four ? ((a + 2 * b + 1) / 3) | 0 : 0;
  }
  colours[3] = colours[7] = colours[11] = 255;
  colours[15] = four ? 255 : 0;
}

export function valuePalette(a0: number, a1: number, out: Uint8Array = new Uint8Array(8)): Uint8Array {
  out[0] = a0;
  out[1] = a1;
  if (a0 > a1) for (let r = 1; r <= 6; ++r) out[r + 1] = Math.floor(((7 - r) * a0 + r * a1 + 3) / 7);
  else {
    for (let r = 1; r <= 4; ++r) out[r + 1] = Math.floor(((5 - r) * a0 + r * a1 + 2) / 5);
    out[6] = 0;
    out[7] = 255;
  }
  return out;
}

// Texel i's value of a value block (BC3 alpha, BC4, one channel of BC5).
function valueAt(d: Uint8Array, at: number, palette: Uint8Array, i: number): number {
  const b = at + 2 + 3 * (i >> 3);
  const bits = d[b] | (d[b + 1] << 8) | (d[b + 2] << 16);
  return palette[(bits >> (3 * (i & 7))) & 7];
}

// One block's 16 texels as RGBA into out (64 bytes), texel i at column i % 4, row i / 4.
export function decodeBlockInto(kind: BlockKind, d: Uint8Array, at: number, out: Uint8Array): void {
  if (kind === "bc1" || kind === "bc3") {
    const colour = kind === "bc1" ? at : at + 8;
    colourPalette(d, colour, kind === "bc3");
    const word = (d[colour + 4] | (d[colour + 5] << 8) | (d[colour + 6] << 16) | (d[colour + 7] << 24)) >>> 0;
    const alpha = kind === "bc3" ? valuePalette(d[at], d[at + 1], valueScratch[0]) : null;
    for (let i = 0; i < 16; ++i) {
      const p = ((word >>> (2 * i)) & 3) * 4;
      out[4 * i] = colours[p];
      out[4 * i + 1] = colours[p + 1];
      out[4 * i + 2] = colours[p + 2];
      out[4 * i + 3] = alpha ? valueAt(d, at, alpha, i) : colours[p + 3];
    }
    return;
  }
  const red = valuePalette(d[at], d[at + 1], valueScratch[0]);
  const green = kind === "bc5" ? valuePalette(d[at + 8], d[at + 9], valueScratch[1]) : null;
  for (let i = 0; i < 16; ++i) {
    const r = valueAt(d, at, red, i);
    out[4 * i] = r;
    out[4 * i + 1] = green ? valueAt(d, at + 8, green, i) : r;
    out[4 * i + 2] = green ? 0 : r;
    out[4 * i + 3] = 255;
  }
}

export function decodeBlock(kind: BlockKind, d: Uint8Array, at: number): number[][] {
  const out = new Uint8Array(64);
  decodeBlockInto(kind, d, at, out);
  return Array.from({ length: 16 }, (_, i) => [...out.subarray(4 * i, 4 * i + 4)]);
}

export function decodeTexture(
  kind: BlockKind,
  blockBytes: number,
  data: Uint8Array,
  base: number,
  width: number,
  height: number,
  blockHeightLog2: number,
): Image {
  const across = Math.ceil(width / 4);
  const down = Math.ceil(height / 4);
  const gobsHigh = 2 ** blockHeightLog2;
  const rgba = new Uint8ClampedArray(width * height * 4);
  const texels = new Uint8Array(64);
  for (let by = 0; by < down; ++by) {
    for (let bx = 0; bx < across; ++bx) {
      const at = base + blockAddress(bx, by, blockBytes, across, gobsHigh);
      if (at + blockBytes > data.length) throw new Error("texture data lies outside the file");
      decodeBlockInto(kind, data, at, texels);
      for (let row = 0; row < 4; ++row) {
        const y = by * 4 + row;
        if (y >= height) break;
        const x = bx * 4;
        const n = Math.min(4, width - x);
        rgba.set(texels.subarray(16 * row, 16 * row + 4 * n), (y * width + x) * 4);
      }
    }
  }
  return { width, height, rgba };
}
