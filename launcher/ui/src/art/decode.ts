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

export function gobOffset(x: number, y: number): number {
  let at = x % 16;
  for (const b of GOB_BITS) if (((b.of === "x" ? x : y) >> b.bit) & 1) at += b.weight;
  return at;
}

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

function endpoint(word: number): [number, number, number] {
  return [expand5(word >> 11), expand6((word >> 5) & 63), expand5(word & 31)];
}

// The four colours of a BC1-style half, as RGBA.
function colourPalette(d: Uint8Array, at: number, fourAlways: boolean): number[][] {
  const w0 = d[at] | (d[at + 1] << 8);
  const w1 = d[at + 2] | (d[at + 3] << 8);
  const c0 = endpoint(w0);
  const c1 = endpoint(w1);
  if (fourAlways || w0 > w1) {
    return [
      [...c0, 255],
      [...c1, 255],
      [0, 1, 2].map((i) => Math.floor((2 * c0[i] + c1[i] + 1) / 3)).concat(255),
      [0, 1, 2].map((i) => Math.floor((c0[i] + 2 * c1[i] + 1) / 3)).concat(255),
    ];
  }
  return [[...c0, 255], [...c1, 255], [0, 1, 2].map((i) => (c0[i] + c1[i]) >> 1).concat(255), [0, 0, 0, 0]];
}

export function valuePalette(a0: number, a1: number): number[] {
  const p = [a0, a1];
  if (a0 > a1) for (let r = 1; r <= 6; ++r) p.push(Math.floor(((7 - r) * a0 + r * a1 + 3) / 7));
  else {
    for (let r = 1; r <= 4; ++r) p.push(Math.floor(((5 - r) * a0 + r * a1 + 2) / 5));
    p.push(0, 255);
  }
  return p;
}

// The 16 values of a value block (BC3 alpha, BC4, one channel of BC5).
function values(d: Uint8Array, at: number): number[] {
  const p = valuePalette(d[at], d[at + 1]);
  const out: number[] = [];
  for (const half of [0, 1]) {
    const b = at + 2 + 3 * half;
    const bits = d[b] | (d[b + 1] << 8) | (d[b + 2] << 16);
    for (let i = 0; i < 8; ++i) out.push(p[(bits >> (3 * i)) & 7]);
  }
  return out;
}

function colourIndices(d: Uint8Array, at: number): number[] {
  const word = (d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (d[at + 3] << 24)) >>> 0;
  return Array.from({ length: 16 }, (_, i) => (word >>> (2 * i)) & 3);
}

// One block's 16 texels as RGBA quadruples, texel i at column i % 4, row i / 4.
export function decodeBlock(kind: BlockKind, d: Uint8Array, at: number): number[][] {
  switch (kind) {
    case "bc1": {
      const p = colourPalette(d, at, false);
      return colourIndices(d, at + 4).map((i) => p[i]);
    }
    case "bc3": {
      const p = colourPalette(d, at + 8, true);
      const a = values(d, at);
      return colourIndices(d, at + 12).map((i, n) => [p[i][0], p[i][1], p[i][2], a[n]]);
    }
    case "bc4":
      return values(d, at).map((v) => [v, v, v, 255]);
    case "bc5": {
      const g = values(d, at + 8);
      return values(d, at).map((r, n) => [r, g[n], 0, 255]);
    }
  }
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
  for (let by = 0; by < down; ++by) {
    for (let bx = 0; bx < across; ++bx) {
      const at = base + blockAddress(bx, by, blockBytes, across, gobsHigh);
      if (at + blockBytes > data.length) throw new Error("texture data lies outside the file");
      const texels = decodeBlock(kind, data, at);
      for (let i = 0; i < 16; ++i) {
        const x = bx * 4 + (i % 4);
        const y = by * 4 + (i >> 2);
        if (x >= width || y >= height) continue;
        rgba.set(texels[i], (y * width + x) * 4);
      }
    }
  }
  return { width, height, rgba };
}
