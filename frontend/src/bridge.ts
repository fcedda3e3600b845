// The only path from the page to the back end. The desktop shell injects
// `window.__QV_BRIDGE__` before the page's scripts run (see BRIDGE.md); tests inject a stub.

export type ErrorMap = Record<string, Array<{ code: string; message: string | null; params?: Record<string, unknown> }>>;

export interface QvBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __QV_BRIDGE__?: QvBridge;
  }
}

function bridge(): QvBridge {
  const b = window.__QV_BRIDGE__;
  if (!b) throw new Error("The installer back end is not available (no script bridge in this page).");
  return b;
}

/** Calls a back-end command; rejects with the command's error value unchanged. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** Subscribes to a back-end event; answers the function that unsubscribes. */
export async function listen<T>(event: string, handler: (e: BackendEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge();
  const handlerId = b.transformCallback((data) => handler(data as BackendEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (err) {
    b.unregisterCallback(handlerId);
    throw err;
  }
  return async () => {
    b.unregisterCallback(handlerId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** Opens a URL with the desktop's default handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  defaultPath?: string;
}

/** Shows the native open dialog; answers the chosen path, or null when cancelled. */
export async function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}

const OUTSIDE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

/**
 * Links that would open a new browsing context (target _blank, or Ctrl/Shift-click) go to the
 * desktop's browser instead; the page itself never navigates away.
 */
export function installOutsideLinkHandler(doc: Document = document): void {
  doc.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = (e.target as Element | null)?.closest?.("a");
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url: URL;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!OUTSIDE_SCHEMES.has(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch((err) => console.error("Failed to open link:", err));
  });
}
