// Pieces assembled from decoded textures: trimmed images, nine-slice frames,
// mirrored pills, tinted images and colour samples. Plain pixel work.
import type { Image } from "./decode";

export type Slice = [number, number, number, number]; // top, right, bottom, left

export function blank(width: number, height: number): Image {
  return { width, height, rgba: new Uint8ClampedArray(width * height * 4) };
}

// Draws src scaled (nearest texel) into dst's rectangle.
export function drawScaled(dst: Image, src: Image, dx: number, dy: number, dw: number, dh: number, mirror = false): void {
  if (!src.width || !src.height) return;
  for (let y = 0; y < dh; ++y) {
    const sy = Math.min(src.height - 1, Math.floor((y * src.height) / dh));
    for (let x = 0; x < dw; ++x) {
      let sx = Math.min(src.width - 1, Math.floor((x * src.width) / dw));
      if (mirror) sx = src.width - 1 - sx;
      const to = ((dy + y) * dst.width + dx + x) * 4;
      const from = (sy * src.width + sx) * 4;
      dst.rgba.set(src.rgba.subarray(from, from + 4), to);
    }
  }
}

export function crop(img: Image, x: number, y: number, w: number, h: number): Image {
  const out = blank(w, h);
  for (let row = 0; row < h; ++row) {
    const from = ((y + row) * img.width + x) * 4;
    out.rgba.set(img.rgba.subarray(from, from + w * 4), row * w * 4);
  }
  return out;
}

// The smallest rectangle holding every texel with alpha above the threshold.
export function trim(img: Image, threshold = 8): Image {
  let x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (let y = 0; y < img.height; ++y)
    for (let x = 0; x < img.width; ++x)
      if (img.rgba[(y * img.width + x) * 4 + 3] > threshold) {
        x0 = Math.min(x0, x);
        y0 = Math.min(y0, y);
        x1 = Math.max(x1, x);
        y1 = Math.max(y1, y);
      }
  if (x1 < 0) return img;
  return crop(img, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

export const NINE_PARTS = ["TL", "TC", "TR", "CL", "C", "CR", "BL", "BC", "BR"] as const;
export type NinePart = (typeof NINE_PARTS)[number];
const BAND = 16;

// Corners at their size, edges and centre stretched into a 16-pixel band.
export function nineSlice(part: (name: NinePart) => Image): { image: Image; slice: Slice } {
  const p = Object.fromEntries(NINE_PARTS.map((n) => [n, part(n)])) as Record<NinePart, Image>;
  const W = p.TL.width + BAND + p.TR.width;
  const H = p.TL.height + BAND + p.BL.height;
  const out = blank(W, H);
  const right = W - p.TR.width;
  const bottom = H - p.BL.height;
  drawScaled(out, p.TL, 0, 0, p.TL.width, p.TL.height);
  drawScaled(out, p.TC, p.TL.width, 0, BAND, p.TL.height);
  drawScaled(out, p.TR, right, 0, p.TR.width, p.TR.height);
  drawScaled(out, p.CL, 0, p.TL.height, p.TL.width, BAND);
  drawScaled(out, p.C, p.TL.width, p.TL.height, BAND, BAND);
  drawScaled(out, p.CR, right, p.TL.height, p.TR.width, BAND);
  drawScaled(out, p.BL, 0, bottom, p.BL.width, p.BL.height);
  drawScaled(out, p.BC, p.TL.width, bottom, BAND, p.BL.height);
  drawScaled(out, p.BR, W - p.BR.width, H - p.BR.height, p.BR.width, p.BR.height);
  return { image: out, slice: [p.TL.height, p.TR.width, p.BL.height, p.TL.width] };
}

// The left half, its last column stretched over 8 pixels, then the half mirrored.
export function pill(half: Image): { image: Image; slice: Slice } {
  const w = half.width;
  const out = blank(2 * w + 8, half.height);
  drawScaled(out, half, 0, 0, w, half.height);
  drawScaled(out, crop(half, w - 1, 0, 1, half.height), w, 0, 8, half.height);
  drawScaled(out, half, w + 8, 0, w, half.height, true);
  return { image: out, slice: [0, w, 0, w] };
}

function hex(colour: string): number[] {
  return [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
}

// Multiplied by a diagonal gradient from the top-left to the bottom-right corner.
export function tint(img: Image, from: string, to: string): Image {
  const a = hex(from), b = hex(to);
  const out = blank(img.width, img.height);
  const span = Math.max(1, img.width - 1 + img.height - 1);
  for (let y = 0; y < img.height; ++y)
    for (let x = 0; x < img.width; ++x) {
      const t = (x + y) / span;
      const at = (y * img.width + x) * 4;
      for (let c = 0; c < 3; ++c) out.rgba[at + c] = Math.round((img.rgba[at + c] * (a[c] + (b[c] - a[c]) * t)) / 255);
      out.rgba[at + 3] = img.rgba[at + 3];
    }
  return out;
}

export function sample(img: Image): string {
  const [r, g, b, a] = img.rgba;
  return `rgba(${r}, ${g}, ${b}, ${(a / 255).toFixed(3)})`;
}
