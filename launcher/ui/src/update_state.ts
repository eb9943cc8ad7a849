// The update state that the navigation and the About screen share.
import { invoke } from "./ipc";
import { errorText } from "./escape";

export interface Release {
  version: string;
  name: string;
  notes: string;
  page: string;
  asset_name: string;
  asset_url: string;
  size: number;
  sha256: string;
}

export interface UpdateCheck {
  current: string;
  latest: Release | null;
  newer: boolean;
  package: boolean;
}

export interface UpdateStatus {
  state: string;
  phase?: string;
  done?: number;
  total?: number;
  message?: string;
  version?: string;
  rebuild?: boolean | null;
  rebuild_reason?: string;
}

type UpdateListener = () => void;

export const updates = {
  check: null as UpdateCheck | null,
  checking: false,
  error: "",
  status: { state: "idle" } as UpdateStatus,
  listeners: new Set<UpdateListener>(),
};

export function tellUpdateListeners(): void {
  for (const listener of updates.listeners) listener();
}

export function updateAvailable(): boolean {
  const c = updates.check;
  return !!c && c.package && c.newer && !!c.latest;
}

export function setUpdateStatus(status: UpdateStatus): void {
  updates.status = status && typeof status === "object" ? status : { state: "idle" };
  tellUpdateListeners();
}

export async function runUpdateCheck(): Promise<void> {
  updates.checking = true;
  tellUpdateListeners();
  try {
    updates.check = await invoke<UpdateCheck>("check_update");
    updates.error = "";
  } catch (e) {
    updates.error = errorText(e);
  }
  updates.checking = false;
  tellUpdateListeners();
}
