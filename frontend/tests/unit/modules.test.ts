import { describe, expect, it } from "vitest";
import {
  closeOverDependencies,
  isEverythingSelected,
  pruneUnmetDependencies,
  requiredFor,
  selectAll,
  toggleChild,
  toggleModule,
} from "../../src/model/modules";
import type { Module } from "../../src/model/resources";

const m = (id: string, extra: Partial<Module> = {}): Module => ({
  id,
  namespace: id,
  name: id.toUpperCase(),
  description: "",
  version: "1",
  system: false,
  children: [],
  resources: { cpu: 1, memory_mb: 1, storage_mb: 1 },
  ...extra,
});

// sys (system, depends on x: never followed), a -> b, c -> a, d <-> e (cycle), p with children.
const MODULES: Module[] = [
  m("sys", { system: true, dependencies: ["x"] }),
  m("a", { dependencies: ["b"] }),
  m("b"),
  m("c", { dependencies: ["a"] }),
  m("d", { dependencies: ["e"] }),
  m("e", { dependencies: ["d"] }),
  m("p", { children: [m("p1"), m("p2"), m("p3")] }),
  m("x"),
];

describe("closeOverDependencies", () => {
  it.each([
    [[], ["sys"]],
    [["a"], ["sys", "a", "b"]],
    [["c"], ["sys", "a", "b", "c"]],
    [["d"], ["sys", "d", "e"]],
    [
      ["e", "d"],
      ["sys", "d", "e"],
    ],
    [["unknown", "p1"], ["sys"]],
    [["x"], ["sys", "x"]],
  ])("%j closes to %j (list order, system first, cycles end)", (ids, expected) => {
    expect(closeOverDependencies(ids, MODULES)).toEqual(expected);
  });
});

describe("pruneUnmetDependencies", () => {
  it.each([
    [["sys", "a", "c"], ["sys"]],
    [
      ["sys", "a", "b", "c"],
      ["sys", "a", "b", "c"],
    ],
    [
      ["sys", "c", "b"],
      ["sys", "b"],
    ],
    [["sys"], ["sys"]],
    [["d"], []],
    [
      ["d", "e"],
      ["d", "e"],
    ],
    [["sys", "zzz"], ["sys"]],
  ])("%j prunes to %j", (ids, expected) => {
    expect(pruneUnmetDependencies(ids, MODULES)).toEqual(expected);
  });
});

describe("toggling", () => {
  it("switching a module on brings its dependencies, and its children all selected", () => {
    expect(toggleModule(["sys"], MODULES, "c", true)).toEqual(["sys", "a", "b", "c"]);
    expect(toggleModule(["sys"], MODULES, "p", true)).toEqual(["sys", "p", "p1", "p2", "p3"]);
  });

  it("switching a module off drops what depended on it", () => {
    expect(toggleModule(["sys", "a", "b", "c"], MODULES, "b", false)).toEqual(["sys"]);
    expect(toggleModule(["sys", "a", "b", "c"], MODULES, "a", false)).toEqual(["sys", "b"]);
  });

  it("children follow their parent; a child alone keeps the parent", () => {
    const withP = toggleModule(["sys"], MODULES, "p", true);
    expect(toggleChild(withP, "p2", false)).toEqual(["sys", "p", "p1", "p3"]);
    expect(toggleModule(["sys", "p", "p1", "p3"], MODULES, "p", false)).toEqual(["sys"]);
    expect(toggleChild(["sys", "p"], "p2", true)).toEqual(["sys", "p", "p2"]);
  });

  it("keeps imported ids that name no module through card toggles", () => {
    expect(toggleModule(["sys", "ghost"], MODULES, "b", true)).toEqual(["sys", "b", "ghost"]);
    expect(toggleModule(["sys", "b", "ghost"], MODULES, "b", false)).toEqual(["sys", "ghost"]);
  });

  it("a selection without the system module gets it back with the next switch-on", () => {
    expect(toggleModule(["b"], MODULES, "x", true)).toEqual(["sys", "b", "x"]);
  });

  it("names the selected modules that need an id", () => {
    expect(requiredFor("a", ["sys", "a", "b", "c"], MODULES)).toEqual(["C"]);
    expect(requiredFor("b", ["sys", "a", "b"], MODULES)).toEqual(["A"]);
    expect(requiredFor("b", ["sys", "b"], MODULES)).toEqual([]);
  });
});

describe("select all", () => {
  it("ticking selects every module and child; unticking goes back to the baseline", () => {
    const all = selectAll(MODULES, [], true);
    expect(all).toEqual(["sys", "a", "b", "c", "d", "e", "p", "x", "p1", "p2", "p3"]);
    expect(isEverythingSelected(all, MODULES)).toBe(true);
    expect(selectAll(MODULES, ["a"], false)).toEqual(["sys", "a", "b"]);
    expect(selectAll(MODULES, [], false)).toEqual(["sys"]);
  });

  it("drops ids that name no module", () => {
    expect(selectAll(MODULES, ["ghost"], false)).toEqual(["sys"]);
  });
});
