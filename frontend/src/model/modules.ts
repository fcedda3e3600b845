// Selection rules of the Apps step: the selection stays closed under dependencies, system and
// installed modules stay selected, and a module whose dependency went away goes too.
import type { Module } from "./resources";

export function closeOverDependencies(ids: readonly string[], modules: readonly Module[]): string[] {
  const byId = new Map(modules.map((m) => [m.id, m]));
  const set = new Set(modules.filter((m) => m.system).map((m) => m.id));
  const visit = (id: string) => {
    if (set.has(id)) return;
    set.add(id);
    for (const dep of byId.get(id)?.dependencies ?? []) visit(dep);
  };
  ids.forEach(visit);
  return modules.filter((m) => set.has(m.id)).map((m) => m.id);
}

export function pruneUnmetDependencies(ids: readonly string[], modules: readonly Module[]): string[] {
  const set = new Set(ids);
  let removed = true;
  while (removed) {
    removed = false;
    for (const m of modules) {
      if (set.has(m.id) && !m.system && (m.dependencies ?? []).some((d) => !set.has(d))) {
        set.delete(m.id);
        removed = true;
      }
    }
  }
  return modules.filter((m) => set.has(m.id)).map((m) => m.id);
}

function unique(ids: Iterable<string>): string[] {
  return [...new Set(ids)];
}

export function topLevelIds(modules: readonly Module[]): string[] {
  return modules.map((m) => m.id);
}

export function selectedTopLevelIds(selection: readonly string[], modules: readonly Module[]): string[] {
  const top = new Set(topLevelIds(modules));
  return selection.filter((id) => top.has(id));
}

/** System modules, then installed ones, without repeats. */
export function baselineIds(modules: readonly Module[], installed: Iterable<string>): string[] {
  return unique([...modules.filter((m) => m.system).map((m) => m.id), ...installed]);
}

/** Names of the selected top-level modules that depend on `id`, in list order. */
export function requiredFor(id: string, selection: readonly string[], modules: readonly Module[]): string[] {
  const selected = new Set(selectedTopLevelIds(selection, modules));
  return modules.filter((m) => selected.has(m.id) && (m.dependencies ?? []).includes(id)).map((m) => m.name);
}

export function toggleModule(selection: readonly string[], modules: readonly Module[], moduleId: string, on: boolean): string[] {
  const oldTop = selectedTopLevelIds(selection, modules);
  const newTop = on
    ? closeOverDependencies([...oldTop, moduleId], modules)
    : pruneUnmetDependencies(
        oldTop.filter((id) => id !== moduleId),
        modules,
      );
  const removed = new Set(oldTop.filter((id) => !newTop.includes(id)));
  const added = newTop.filter((id) => !oldTop.includes(id));
  const top = new Set(topLevelIds(modules));
  const childrenOfRemoved = new Set(modules.filter((m) => removed.has(m.id)).flatMap((m) => m.children.map((c) => c.id)));
  const kept = selection.filter((id) => !top.has(id) && !childrenOfRemoved.has(id));
  const addedChildren = modules.filter((m) => added.includes(m.id)).flatMap((m) => m.children.map((c) => c.id));
  return unique([...newTop, ...kept, ...addedChildren]);
}

export function toggleChild(selection: readonly string[], childId: string, on: boolean): string[] {
  if (on) return selection.includes(childId) ? [...selection] : [...selection, childId];
  return selection.filter((id) => id !== childId);
}

function withAllChildren(top: readonly string[], modules: readonly Module[]): string[] {
  const set = new Set(top);
  return unique([...top, ...modules.filter((m) => set.has(m.id)).flatMap((m) => m.children.map((c) => c.id))]);
}

export function selectAll(modules: readonly Module[], installed: Iterable<string>, on: boolean): string[] {
  const start = on ? topLevelIds(modules) : baselineIds(modules, installed);
  return withAllChildren(closeOverDependencies(start, modules), modules);
}

export function isEverythingSelected(selection: readonly string[], modules: readonly Module[]): boolean {
  const set = new Set(selection);
  return modules.every((m) => set.has(m.id) && m.children.every((c) => set.has(c.id)));
}
