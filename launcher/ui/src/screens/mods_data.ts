// What the Mods screen reads from the launcher, and the small rules over it:
// number forms, which mods are active or need a build, and browse items
// without repeats.

export interface ModEntry {
  folder: string;
  name: string;
  author?: string | null;
  version?: string | null;
  description?: string | null;
  thumb?: string | null;
  top_level?: boolean;
  off_by_name?: boolean;
  off_by_parent?: boolean;
  has_romfs?: boolean;
  has_exefs?: boolean;
  romfs_on?: boolean;
  exefs_on?: boolean;
  patches?: number;
  dlls?: number;
  sites?: number;
  romfs_files?: number;
  bytes?: number;
  gamebanana_id?: string | null;
  page_url?: string | null;
  source_updated?: number | null;
}

export interface ModClash {
  winner: string;
  loser: string;
  files: number;
  examples: string[];
}

export interface ModList {
  mods_dir: string;
  mods: ModEntry[];
  clashes?: ModClash[];
  priority?: string;
  exact_case?: boolean;
  dll_mods?: boolean;
  exefs_order?: string;
  recovered?: number;
}

export interface Candidate {
  rel: string;
  name: string;
  has_romfs: boolean;
  has_exefs?: boolean;
  patches: number;
  dlls: number;
  files?: number;
  bytes: number;
  exists: boolean;
}

export interface InstallOffer {
  session: string;
  source: string;
  candidates: Candidate[];
}

export interface InstallResult {
  names: string[];
  needs_setup: boolean;
  note: string | null;
}

export interface ModProgress {
  stage: string;
  done: number;
  total: number;
}

export interface BrowseItem {
  source: string;
  id: string;
  gamebanana_id: string | null;
  name: string;
  author: string;
  version: string | null;
  category: string | null;
  summary: string;
  thumbnail_url: string | null;
  page_url: string;
  updated_at: number;
  downloads: number | null;
  likes: number | null;
  views: number | null;
}

export interface BrowsePage {
  items: BrowseItem[];
  has_more: boolean;
  page: number;
  registry_error: string | null;
  gamebanana_error: string | null;
}

export interface BrowseFile {
  id: string;
  name: string;
  url: string;
  size_bytes: number;
  sha256: string | null;
  description: string | null;
  added_at: number;
}

export interface ModDetail {
  item: BrowseItem;
  description: string;
  screenshots: string[];
  files: BrowseFile[];
}

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

export function formatBytes(n: number): string {
  if (n >= GIB) return `${(n / GIB).toFixed(1)} GB`;
  if (n >= MIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

export function formatCount(n: number): string {
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

export const formatDate = (seconds: number) => new Date(seconds * 1000).toLocaleDateString();

export const hasCode = (m: ModEntry) => (m.patches ?? 0) > 0 || (m.sites ?? 0) > 0;
export const isActive = (m: ModEntry) => !m.off_by_name && (!!m.romfs_on || !!m.exefs_on);
export const needsBuild = (m: ModEntry, setupComplete: boolean) => hasCode(m) && !m.off_by_name && !!m.exefs_on && !setupComplete;

// One key per mod whatever list it came from: the mod site's id when there is one.
export function itemKey(item: BrowseItem): string {
  if (item.gamebanana_id || item.source === "gamebanana") return `gb:${item.gamebanana_id ?? item.id}`;
  return `${item.source}:${item.id}`;
}

// The items of a new page that are not shown yet, each once.
export function newItems(shown: BrowseItem[], incoming: BrowseItem[]): BrowseItem[] {
  const seen = new Set(shown.map(itemKey));
  const out: BrowseItem[] = [];
  for (const item of incoming) {
    const key = itemKey(item);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(item);
  }
  return out;
}

// The installed copy of a browse item, matched by mod-site id or page address.
export function installedCopy(mods: ModEntry[], item: BrowseItem): ModEntry | undefined {
  const gb = item.gamebanana_id ?? (item.source === "gamebanana" ? item.id : null);
  return mods.find((m) => (gb && m.gamebanana_id === gb) || (item.page_url && m.page_url === item.page_url));
}
