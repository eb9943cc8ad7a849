// The page's side of the launcher's command channel. In the launcher's window
// commands go through the "tervalis" message handler, which answers with a
// promise; in a browser (the bridge) they are POSTed to /cmd/<name> and events
// arrive on the /events stream.

type Listener = (payload: unknown) => void;

interface Reply {
  ok: boolean;
  value?: unknown;
  bytes?: ArrayBuffer;
  error?: string;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<Reply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tervalis?: MessageHandler } };
    __tervalisEvent?: (name: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<Listener>>();

function dispatch(name: string, payload: unknown): void {
  for (const listener of listeners.get(name) ?? []) listener(payload);
}

window.__tervalisEvent = dispatch;

function handler(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.tervalis;
}

export const EVENT_NAMES = ["setup-status", "setup-log", "update-status", "game-status", "nup-progress"];

// In a browser the page holds the bridge's token (from its own address) and
// sends it as a header; it is never kept in a cookie, which any other server on
// 127.0.0.1 would be sent. The event stream cannot carry headers, so it takes
// the token in its address.
function bridgeToken(): string {
  return new URLSearchParams(window.location?.search ?? "").get("token") ?? "";
}

let stream: EventSource | undefined;

function openStream(): void {
  if (stream || handler()) return;
  stream = new EventSource(`/events?token=${encodeURIComponent(bridgeToken())}`);
  for (const name of [...EVENT_NAMES, "mods-download"]) {
    stream.addEventListener(name, (e) => dispatch(name, JSON.parse((e as MessageEvent).data)));
  }
}

// Calls a command; rejects with the launcher's sentence on failure.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (h) {
    const reply = await h.postMessage({ cmd, args });
    if (!reply.ok) throw reply.error ?? "";
    return (reply.bytes ?? reply.value) as T;
  }
  const response = await fetch(`/cmd/${encodeURIComponent(cmd)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tervalis-Token": bridgeToken() },
    body: JSON.stringify(args),
  });
  if (response.headers.get("Content-Type")?.startsWith("application/octet-stream")) {
    return (await response.arrayBuffer()) as T;
  }
  const body = await response.json();
  if (!response.ok) throw body;
  return body as T;
}

export function listen(name: string, listener: Listener): () => void {
  openStream();
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => set!.delete(listener);
}
