import { describe, expect, it } from "vitest";
import {
  displayCores,
  formatMegabytes,
  hasEnoughResources,
  moduleResources,
  requiredResources,
  sumNodeResources,
  type Module,
  type NodeResources,
} from "../../src/model/resources";

const r = (cpu: number, memory_mb: number, storage_mb: number) => ({ cpu, memory_mb, storage_mb });
const mod = (id: string, res: ReturnType<typeof r>, children: Module[] = []): Module => ({
  id,
  namespace: id,
  name: id,
  description: "",
  version: "1",
  system: false,
  children,
  resources: res,
});

const parent = mod("p", r(1, 1000, 5000), [mod("c1", r(0.5, 500, 100)), mod("c2", r(0.25, 250, 50))]);
const single = mod("s", r(1.2, 2048, 1024));
const MODULES = [parent, single];

describe("moduleResources", () => {
  it.each([
    [[], r(1, 1000, 5000)],
    [["c1"], r(1.5, 1500, 5100)],
    [["c1", "c2"], r(1.75, 1750, 5150)],
  ])("parent with selected children %j", (sel, expected) => {
    expect(moduleResources(parent, sel)).toEqual(expected);
  });

  it("a module without children gives its own resources", () => {
    expect(moduleResources(single, ["c1"])).toEqual(r(1.2, 2048, 1024));
  });
});

describe("requiredResources", () => {
  it.each([
    ["nothing selected", [], [], {}, r(0, 0, 0), r(0, 0, 0)],
    ["children count through their parent", ["p", "c1", "s"], [], {}, r(2.7, 3548, 6124), r(2.7, 3548, 6124)],
    ["a child without its parent adds nothing", ["c1"], [], {}, r(0, 0, 0), r(0, 0, 0)],
    ["installed with equal use adds nothing", ["s"], ["s"], { s: r(1.2, 2048, 1024) }, r(1.2, 2048, 1024), r(0, 0, 0)],
    ["installed without a record adds nothing", ["s"], ["s"], {}, r(1.2, 2048, 1024), r(0, 0, 0)],
    ["a larger use never goes below 0", ["s"], ["s"], { s: r(2, 1000, 5000) }, r(1.2, 2048, 1024), r(0, 1048, 0)],
    [
      "installed children discounted one by one",
      ["p", "c1", "c2"],
      ["p", "c1"],
      { p: r(1, 1000, 5000), c1: r(0.5, 0, 100) },
      r(1.75, 1750, 5150),
      r(0.25, 750, 50),
    ],
  ])("%s", (_name, sel, installed, used, all, added) => {
    const out = requiredResources(MODULES, sel as string[], installed as string[], used as Record<string, ReturnType<typeof r>>);
    expect(out.all.cpu).toBeCloseTo(all.cpu, 10);
    expect(out.all.memory_mb).toBe(all.memory_mb);
    expect(out.all.storage_mb).toBe(all.storage_mb);
    expect(out.added.cpu).toBeCloseTo(added.cpu, 10);
    expect(out.added.memory_mb).toBe(added.memory_mb);
    expect(out.added.storage_mb).toBe(added.storage_mb);
  });
});

describe("machine totals", () => {
  const node = (cpu: number, memory_mb: number, storage_mb: number, total_memory_mb: number, total_storage_mb: number): NodeResources => ({
    cpu,
    memory_mb,
    storage_mb,
    total_memory_mb,
    total_storage_mb,
  });

  it("sums the rows, rows without a result adding 0", () => {
    expect(sumNodeResources([{ resources: node(2, 100, 200, 300, 400) }, {}, { resources: node(4, 1, 2, 3, 4) }])).toEqual(node(6, 101, 202, 303, 404));
  });

  const need = { all: r(4, 4000, 4000), added: r(4, 2000, 2000) };
  it.each([
    ["everything fits", node(4, 2000, 2000, 4000, 4000), true],
    ["too few processors", node(3, 9999, 9999, 9999, 9999), false],
    ["total memory short", node(8, 9999, 9999, 3999, 9999), false],
    ["total storage short", node(8, 9999, 9999, 9999, 3999), false],
    ["free memory short although the total suffices", node(8, 1999, 9999, 9999, 9999), false],
    ["free storage short", node(8, 9999, 1999, 9999, 9999), false],
  ])("%s", (_n, available, expected) => {
    expect(hasEnoughResources(need, available)).toBe(expected);
  });

  it("compares processors in total only", () => {
    expect(hasEnoughResources({ all: r(2, 0, 0), added: r(10, 0, 0) }, node(2, 0, 0, 0, 0))).toBe(true);
  });
});

describe("display", () => {
  it.each([
    ["en", 0, "0 MB"],
    ["en", 1000, "1,000 MB"],
    ["en", 1023, "1,023 MB"],
    ["en", 1024, "1 GB"],
    ["en", 1100, "1.07 GB"],
    ["en", 1536, "1.5 GB"],
    ["en", 10240, "10 GB"],
    ["en", 1048576, "1,024 GB"],
    ["fr", 1536, "1,5 GB"],
    ["fr", 1048576, "1\u202f024 GB"],
    ["de", 1100, "1,07 GB"],
    ["de-CH", 1100, "1.07 GB"],
    ["ar", 1536, "1.5 GB"],
    // No number data of its own: as in English, whatever the system's language.
    ["ach", 1048576, "1,024 GB"],
  ])("formatMegabytes in %s: %d MiB = %s", (locale, mb, text) => {
    expect(formatMegabytes(mb, locale)).toBe(text);
  });

  it.each([
    [1.2, 1.2],
    [1.5, 1.5],
    [2, 2],
    [0, 0],
    [0.1 + 0.2, 0.3],
    [0.1 + 0.2 + 0.7, 1],
  ])("%d processors show as %d cores", (cpu, cores) => {
    expect(displayCores(cpu)).toBe(cores);
  });
});
