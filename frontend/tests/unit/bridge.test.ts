// The page's command API against the back end's command table, and what the bridge sends.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { APP_COMMAND_ARGS, invoke, listen, type AppCommands, type QvBridge } from "../../src/bridge";

/** Command name to argument keys, read from the back end's table in handler.cpp. */
function backendTable(): Record<string, string[]> {
  const source = readFileSync(resolve(__dirname, "../../../ui/src/commands/handler.cpp"), "utf8");
  const body = source.slice(source.indexOf("table() {"));
  const table = body.slice(0, body.indexOf("};"));
  const out: Record<string, string[]> = {};
  // One entry: {"name", {argument specs}, Body{...}}; each spec starts {"key", ArgKind::...
  for (const m of table.matchAll(/\{"([a-z_]+)",\s*\{((?:\s*\{"[A-Za-z]+",[^}]*\},?)*)\s*\}/g)) {
    out[m[1]!] = [...(m[2] ?? "").matchAll(/\{"([A-Za-z]+)",/g)].map((k) => k[1]!);
  }
  return out;
}

// Every argument of a command's type is listed in APP_COMMAND_ARGS (the list cannot name a key
// the type lacks: `satisfies` refuses it). A command without arguments has no named keys.
type Unlisted = {
  [C in keyof AppCommands]: string extends keyof AppCommands[C]["args"] ? never : Exclude<keyof AppCommands[C]["args"], (typeof APP_COMMAND_ARGS)[C][number]>;
}[keyof AppCommands];
const everyArgumentListed: [Unlisted] extends [never] ? true : false = true;

describe("command table", () => {
  it("names the back end's commands with their argument keys", () => {
    const backend = backendTable();
    expect(Object.keys(backend)).toHaveLength(18);
    expect(everyArgumentListed).toBe(true);
    const page = Object.fromEntries(Object.entries(APP_COMMAND_ARGS).map(([name, keys]) => [name, [...keys]]));
    expect(page).toEqual(backend);
  });

  it("refuses unknown names and wrong arguments at compile time", () => {
    // Never called: tsc checks these lines as part of the build.
    const unused = () => {
      // @ts-expect-error a name that differs only in case is no command
      void invoke("Install", { config: {} });
      // @ts-expect-error a required argument is missing
      void invoke("validate_deployment_domain", {});
      // @ts-expect-error an argument of the wrong type
      void invoke("validate_ssh_private_key_path", { path: 22 });
      // @ts-expect-error a telemetry event the back end refuses
      void invoke("send_telemetry", { event: "started", config: {}, telemetryEnabled: true });
      void invoke("get_config");
      void invoke("validate_smtp_client_values", { smtpClient: {} as AppCommands["validate_smtp_client_values"]["args"]["smtpClient"] });
    };
    expect(typeof unused).toBe("function");
  });
});

describe("bridge calls", () => {
  const g = globalThis as unknown as { window?: { __QV_BRIDGE__?: QvBridge } };
  afterEach(() => {
    delete g.window;
  });

  function fakeBridge(answer: (cmd: string) => Promise<unknown>) {
    const sent: Array<{ cmd: string; args: Record<string, unknown> }> = [];
    const registered = new Set<number>();
    let next = 1;
    g.window = {
      __QV_BRIDGE__: {
        invoke: (cmd, args) => {
          sent.push({ cmd, args });
          return answer(cmd);
        },
        transformCallback: () => {
          registered.add(next);
          return next++;
        },
        unregisterCallback: (id) => void registered.delete(id),
      },
    };
    return { sent, registered };
  }

  it("sends an empty object for a command without arguments and answers the value unchanged", async () => {
    const { sent } = fakeBridge(async () => ["de-CH", "fr"]);
    expect(await invoke("get_system_locales")).toEqual(["de-CH", "fr"]);
    expect(sent).toEqual([{ cmd: "get_system_locales", args: {} }]);
  });

  it("rejects with the command's error value unchanged", async () => {
    const map = { domain: [{ code: "domain", message: null }] };
    fakeBridge(async () => Promise.reject(map));
    await expect(invoke("validate_deployment_domain", { domain: "x" })).rejects.toBe(map);
  });

  it("drops the callback of a subscription the shell refused", async () => {
    const { sent, registered } = fakeBridge(async () => Promise.reject("no event plugin"));
    await expect(listen("install-progress", () => {})).rejects.toBe("no event plugin");
    expect(registered.size).toBe(0);
    expect(sent).toEqual([{ cmd: "plugin:event|listen", args: { event: "install-progress", target: { kind: "Any" }, handler: 1 } }]);
  });

  it("fails clearly without a bridge", async () => {
    g.window = {};
    await expect(invoke("check_updates")).rejects.toThrow("The installer back end is not available");
  });
});
