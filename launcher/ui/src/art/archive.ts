// The game's layout archives as the page reads them: a SARC archive holding
// one BNTX texture container, "timg/__Combined.bntx".
export interface TextureInfo {
  name: string;
  format: number;
  width: number;
  height: number;
  blockHeightLog2: number;
  dataOffset: number;
}

const magic = (b: Uint8Array, at: number, text: string) =>
  at + text.length <= b.length && [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

function view(b: Uint8Array): DataView {
  return new DataView(b.buffer, b.byteOffset, b.byteLength);
}

// A 64-bit offset as a number (the containers are far below 2^53 bytes).
function u64(v: DataView, at: number): number {
  return v.getUint32(at, true) + v.getUint32(at + 4, true) * 2 ** 32;
}

function need(b: Uint8Array, end: number, what: string): void {
  if (end > b.length || end < 0 || !Number.isFinite(end)) throw new Error(`${what} lies outside the file`);
}

// The archive's files by name.
export function readSarc(bytes: Uint8Array): Map<string, Uint8Array> {
  if (!magic(bytes, 0, "SARC")) throw new Error("not a SARC archive");
  need(bytes, 16, "the SARC header");
  const v = view(bytes);
  const table = v.getUint16(4, true);
  const data = v.getUint32(12, true);
  if (!magic(bytes, table, "SFAT")) throw new Error("SARC without SFAT");
  need(bytes, table + 12, "the SFAT header");
  const count = v.getUint16(table + 6, true);
  const names = table + 12 + 16 * count + 8;
  need(bytes, names, "the SFAT nodes");
  const files = new Map<string, Uint8Array>();
  for (let i = 0; i < count; ++i) {
    const node = table + 12 + 16 * i;
    const nameAt = names + (v.getUint32(node + 4, true) & 0xffffff) * 4;
    let end = nameAt;
    while (end < bytes.length && bytes[end] !== 0) ++end;
    const name = String.fromCharCode(...bytes.subarray(nameAt, end));
    const start = data + v.getUint32(node + 8, true);
    const stop = data + v.getUint32(node + 12, true);
    need(bytes, stop, name);
    files.set(name, bytes.subarray(start, stop));
  }
  return files;
}

// A texture's name without a final "^x" or "+x" (x one lower-case letter).
export const textureKey = (name: string): string => name.replace(/[\^+][a-z]$/, "");

export function listTextures(bntx: Uint8Array): Map<string, TextureInfo> {
  if (!magic(bntx, 0, "BNTX")) throw new Error("not a BNTX file");
  need(bntx, 48, "the BNTX header");
  const v = view(bntx);
  const count = v.getUint32(36, true);
  const array = u64(v, 40);
  need(bntx, array + 8 * count, "the texture table");
  const out = new Map<string, TextureInfo>();
  for (let i = 0; i < count; ++i) {
    const info = u64(v, array + 8 * i);
    if (!magic(bntx, info, "BRTI")) continue;
    need(bntx, info + 120, "a texture header");
    const nameAt = u64(v, info + 96);
    need(bntx, nameAt + 2, "a texture name");
    const length = v.getUint16(nameAt, true);
    need(bntx, nameAt + 2 + length, "a texture name");
    const name = String.fromCharCode(...bntx.subarray(nameAt + 2, nameAt + 2 + length));
    const mips = u64(v, info + 112);
    need(bntx, mips + 8, "a texture's levels");
    out.set(textureKey(name), {
      name,
      format: v.getUint32(info + 28, true),
      width: v.getUint32(info + 36, true),
      height: v.getUint32(info + 40, true),
      blockHeightLog2: v.getUint32(info + 52, true),
      dataOffset: u64(v, mips),
    });
  }
  return out;
}
