// The page dressed in the game's own menu art, read from the player's dump at
// each start and never copied. Each part on its own: one that fails keeps the
// launcher's own look for that part and says why in the console.
import { invoke } from "../ipc";
import { listTextures, readSarc, TextureInfo } from "./archive";
import { decodeTexture, FORMATS, Image } from "./decode";
import { NinePart, nineSlice, pill, sample, Slice, tint, trim } from "./pieces";

type Vars = Record<string, string>;

// One opened archive: its textures, decoded on request.
export class ArtArchive {
  private readonly textures: Map<string, TextureInfo>;

  constructor(private readonly bntx: Uint8Array, textures: Map<string, TextureInfo>) {
    this.textures = textures;
  }

  static open(bytes: Uint8Array): ArtArchive {
    const files = readSarc(bytes);
    const bntx = files.get("timg/__Combined.bntx");
    if (!bntx) throw new Error("archive without textures");
    return new ArtArchive(bntx, listTextures(bntx));
  }

  names(): string[] {
    return [...this.textures.keys()];
  }

  image(name: string): Image {
    const info = this.textures.get(name);
    if (!info) throw new Error(`no texture ${name}`);
    const format = FORMATS[info.format];
    if (!format) throw new Error(`texture ${name}: a format the launcher does not read`);
    return decodeTexture(format.kind, format.bytes, this.bntx, info.dataOffset, info.width, info.height, info.blockHeightLog2);
  }
}

let canvas: HTMLCanvasElement | null = null;

export function pngUrl(img: Image): string {
  canvas ??= document.createElement("canvas");
  canvas.width = img.width;
  canvas.height = img.height;
  const ctx = canvas.getContext("2d")!;
  ctx.putImageData(new ImageData(new Uint8ClampedArray(img.rgba), img.width, img.height), 0, 0);
  return canvas.toDataURL("image/png");
}

const url = (img: Image) => `url("${pngUrl(img)}")`;
const slice = (s: Slice) => s.join(" ");

function frame(a: ArtArchive, prefix: string, vars: Vars, name: string, rename: Partial<Record<NinePart, string>> = {}): void {
  const f = nineSlice((part) => a.image(rename[part] ?? prefix + part));
  vars[name] = url(f.image);
  vars[`${name}-slice`] = slice(f.slice);
}

function mirrored(a: ArtArchive, texture: string, vars: Vars, name: string): void {
  const p = pill(a.image(texture));
  vars[name] = url(p.image);
  vars[`${name}-slice`] = slice(p.slice);
}

interface ArtPart {
  name: string;
  archive: string;
  build(a: ArtArchive, vars: Vars): void;
}

export const ART_PARTS: ArtPart[] = [
  {
    name: "title",
    archive: "Title.arc",
    build(a, vars) {
      vars["--art-streak"] = url(a.image("Title_MenuItem_Select"));
      vars["--art-streak-line"] = url(a.image("Title_MenuItem_Select02"));
    },
  },
  {
    name: "menus",
    archive: "CommonMenu.arc",
    build(a, vars) {
      frame(a, "SubMenuWdw_", vars, "--art-window");
      const normal = trim(a.image("SystemMenu_FrmMenuItem_Default"), 40);
      const select = trim(a.image("SystemMenu_FrmMenuItem_Select"), 40);
      vars["--art-btn"] = url(normal);
      vars["--art-btn-select"] = url(select);
      const left = Math.round(0.17 * normal.width);
      const right = Math.round(0.42 * normal.width);
      vars["--art-btn-slice"] = `0 ${right} 0 ${left}`;
      vars["--art-btn-ratio-left"] = String(left / normal.height);
      vars["--art-btn-ratio-right"] = String(right / normal.height);
    },
  },
  {
    name: "settings",
    archive: "Textures/Common.arc",
    build(a, vars) {
      frame(a, "Common_Wdw_", vars, "--art-panel", { TL: "Common_Wdw_TL00" });
      frame(a, "Common_WdwInfo_", vars, "--art-info");
      frame(a, "Dialog_Wdw_", vars, "--art-dialog");
      mirrored(a, "Common_BgKey_Default_L", vars, "--art-value");
      mirrored(a, "Common_BgKey_Select_L", vars, "--art-value-select");
      vars["--art-row-frame"] = sample(a.image("Common_FrmMenuItem_Default_TL"));
      vars["--art-row-fill"] = sample(a.image("Common_FrmMenuItem_Default_C"));
      vars["--art-arrow"] = url(tint(a.image("Arrow"), "#fff6dc", "#e8dcb8"));
    },
  },
  {
    name: "cursor",
    archive: "Common.arc",
    build(a, vars) {
      vars["--art-cursor"] = url(tint(a.image("Cursor"), "#ffe9a0", "#e0a92e"));
    },
  },
];

function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

// Runs every part; the document's classes say which succeeded.
export async function applyGameArt(): Promise<string[]> {
  const root = document.documentElement;
  const done: string[] = [];
  for (const part of ART_PARTS) {
    try {
      const bytes = await invoke<ArrayBuffer>("read_game_layout", { name: part.archive });
      if (!(bytes instanceof ArrayBuffer)) throw new Error("the launcher answered no bytes");
      const vars: Vars = {};
      part.build(ArtArchive.open(new Uint8Array(bytes)), vars);
      for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
      if (part.name === "cursor") {
        const cursor = document.getElementById("cursor");
        if (cursor) cursor.innerHTML = `<img class="art-cursor" alt="" src="${vars["--art-cursor"].slice(5, -2)}">`;
      }
      root.classList.add(`game-art-${part.name}`);
      done.push(part.name);
    } catch (e) {
      root.classList.remove(`game-art-${part.name}`);
      console.log(`game art: ${part.name} keeps the launcher's own look (${errorText(e)})`);
    }
  }
  root.classList.toggle("game-art", done.length > 0);
  return done;
}
