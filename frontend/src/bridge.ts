// The only path from the page to the back end. The desktop shell injects
// `window.__QV_BRIDGE__` before the page's scripts run (see BRIDGE.md); tests inject a stub.
//
// Every command the page can send is named once, in `AppCommands` (the back end's command
// table) or `PluginCommands` (the shell's own plugins), with its argument object and its answer:
// `invoke` takes only those names, checks the arguments and types the answer.
import type { ConfigObject } from "./model/config";
import type { ResourcesAnswer, ResourcesParams } from "./model/infrastructure";
import type { InstalledResources, Module } from "./model/resources";
import type { SmtpData } from "./model/stepData";
import type { ProgressEvent } from "./install/progress";

/** The error value of a validation command: field name to its errors. */
export type ErrorMap = Record<string, Array<{ code: string; message: string | null; params?: Record<string, unknown> }>>;

type NoArgs = Record<string, never>;

export type TelemetryEventKind = "complete" | "failed" | "canceled";

/** A newer installer, as `check_updates` answers it. */
export interface UpdateInfo {
  version: string;
  download_url: string;
}

export interface OpenStackCredentials {
  auth_url: string;
  username: string;
  password: string;
  domain_name: string;
}

export interface OpenStackMetadata {
  networks: Array<{ id: string; name: string }>;
  tenants: Array<{ id: string; name: string }>;
  flavors: Array<{ id: string; name: string }>;
}

/**
 * The back end's commands: argument object and answer. A failed command rejects with an error
 * text, the validation commands with an `ErrorMap`.
 */
export interface AppCommands {
  greet: { args: { name: string }; answer: string };
  get_system_locales: { args: NoArgs; answer: string[] };
  install: { args: { config: ConfigObject }; answer: null };
  download_config: { args: { config: ConfigObject }; answer: null };
  fetch_openstack_metadata: { args: { credentials: OpenStackCredentials }; answer: OpenStackMetadata };
  get_available_modules: { args: NoArgs; answer: Module[] };
  get_installed_modules: { args: NoArgs; answer: string[] };
  get_installed_module_resources: { args: NoArgs; answer: InstalledResources };
  fetch_vm_cluster_resources: { args: { params: ResourcesParams }; answer: ResourcesAnswer };
  send_telemetry: { args: { event: TelemetryEventKind; config: ConfigObject; telemetryEnabled: boolean }; answer: null };
  validate_cert_manager_data: { args: { config: ConfigObject }; answer: null };
  validate_smtp_client_values: { args: { smtpClient: SmtpData; autoFilledWithMockData?: boolean }; answer: null };
  validate_deployment_domain: { args: { domain: string }; answer: null };
  validate_ssh_private_key_path: { args: { path: string }; answer: null };
  first_time_installation: { args: NoArgs; answer: boolean };
  /** The stored run that did not finish, and the step the next run resumes at. */
  get_last_run: { args: NoArgs; answer: LastRun | null };
  /** The stored configuration; read with care, it may come from an older installer. */
  get_config: { args: NoArgs; answer: unknown };
  check_updates: { args: NoArgs; answer: UpdateInfo | null };
}

export interface LastRun {
  status: "in_progress" | "failed";
  /** Null when every step of it had completed. */
  step: { id: string; name: string } | null;
}

/** Events the back end emits, with their payloads. */
export interface BackendEvents {
  "install-progress": ProgressEvent;
  /** The operator asked to close the window; sent instead of closing while the page listens. */
  "close-requested": null;
}

export type EventName = keyof BackendEvents;

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  defaultPath?: string;
}

/** The shell's plugin commands that the page calls. */
export interface PluginCommands {
  "plugin:event|listen": { args: { event: EventName; target: { kind: "Any" }; handler: number }; answer: number };
  "plugin:event|unlisten": { args: { event: EventName; eventId: number }; answer: null };
  "plugin:opener|open_url": { args: { url: string }; answer: null };
  "plugin:dialog|open": { args: { options: OpenDialogOptions }; answer: string | string[] | null };
}

export type Commands = AppCommands & PluginCommands;
export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandAnswer<C extends CommandName> = Commands[C]["answer"];

/**
 * The argument keys of each back-end command, as the back end reads them; a test holds them
 * against the back end's table.
 */
export const APP_COMMAND_ARGS = {
  greet: ["name"],
  get_system_locales: [],
  install: ["config"],
  download_config: ["config"],
  fetch_openstack_metadata: ["credentials"],
  get_available_modules: [],
  get_installed_modules: [],
  get_installed_module_resources: [],
  fetch_vm_cluster_resources: ["params"],
  send_telemetry: ["event", "config", "telemetryEnabled"],
  validate_cert_manager_data: ["config"],
  validate_smtp_client_values: ["smtpClient", "autoFilledWithMockData"],
  validate_deployment_domain: ["domain"],
  validate_ssh_private_key_path: ["path"],
  first_time_installation: [],
  get_last_run: [],
  get_config: [],
  check_updates: [],
} as const satisfies { readonly [C in keyof AppCommands]: ReadonlyArray<keyof AppCommands[C]["args"]> };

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

/** A command without arguments may leave them out; the bridge still sends `{}`. */
type ArgsParam<C extends CommandName> = NoArgs extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/** Calls a back-end command; rejects with the command's error value unchanged. */
export async function invoke<C extends CommandName>(cmd: C, ...rest: ArgsParam<C>): Promise<CommandAnswer<C>> {
  const args: Record<string, unknown> = rest[0] ?? {};
  return (await bridge().invoke(cmd, args)) as CommandAnswer<C>;
}

export interface BackendEvent<E extends EventName> {
  event: E;
  id: number;
  payload: BackendEvents[E];
}

export type UnlistenFn = () => Promise<void>;

/** Subscribes to a back-end event; answers the function that unsubscribes. */
export async function listen<E extends EventName>(event: E, handler: (e: BackendEvent<E>) => void): Promise<UnlistenFn> {
  const b = bridge();
  const handlerId = b.transformCallback((data) => handler(data as BackendEvent<E>));
  let eventId: number;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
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

/** Shows the native open dialog; answers the chosen path, or null when cancelled. */
export async function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options: Object.freeze({ ...options }) });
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
