import { describe, expect, it } from "vitest";
import type { Module } from "../../src/model/resources";
import { initialStepData } from "../../src/model/stepData";
import { devFillData } from "../../src/wizard/devFill";

const m = (id: string, cpu: number, mem: number, disk: number, children: Module[] = []): Module => ({
  id,
  namespace: id,
  name: id,
  description: "",
  version: "1",
  system: false,
  children,
  resources: { cpu, memory_mb: mem, storage_mb: disk },
});

describe("devFillData", () => {
  const base = () => {
    const d = initialStepData();
    d.modules.modules = [m("a", 3, 1000, 2000, [m("a1", 1, 1000, 2000)]), m("b", 4, 2000, 6000)];
    return d;
  };

  it("fresh: selects every id at any depth and gives every row the large sample sizes", () => {
    const d = devFillData(base(), "fresh");
    expect(d.modules.bundles_to_install).toEqual(["a", "a1", "b"]);
    const rows = [...d.infrastructure.control_plane_nodes, ...d.infrastructure.worker_nodes];
    expect(rows).toHaveLength(5);
    expect(rows.every((r) => r.connectionCheck === "succeed" && r.resources.cpu === 999 && r.resources.total_memory_mb === 9999999)).toBe(true);
    expect(d.infrastructure.devBypassConnectivity).toBe(true);
    expect(d.welcome).toEqual({ termsAccepted: true, telemetryEnabled: false });
  });

  it("rerun: counts the modules as installed and shares 125 % of the need over five rows", () => {
    const d = devFillData(base(), "rerun");
    expect([...d.modules.installed_modules]).toEqual(["a", "a1", "b"]);
    // Need: 8 CPU, 4000 MiB, 10000 MiB; each row gets ceil(x * 1.25 / 5); free is 10 % of the total.
    expect(d.infrastructure.worker_nodes[0]!.resources).toEqual({ cpu: 2, total_memory_mb: 1000, total_storage_mb: 2500, memory_mb: 100, storage_mb: 250 });
  });
});
