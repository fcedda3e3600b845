// Resource arithmetic shared by the module cards, the summary panel, the infrastructure check and
// the review table. Nothing here rounds: rounding happens only when a value is shown.
import { CORE_PLATFORM_MODULE_ID } from "../settings";

export interface ModuleResources {
  cpu: number;
  memory_mb: number;
  storage_mb: number;
}

export interface Module {
  id: string;
  namespace: string;
  name: string;
  description: string;
  version: string;
  system: boolean;
  dependencies?: string[];
  children: Module[];
  resources: ModuleResources;
}

export interface NodeResources {
  cpu: number;
  memory_mb: number;
  storage_mb: number;
  total_memory_mb: number;
  total_storage_mb: number;
}

export type InstalledResources = Record<string, ModuleResources>;

export const zeroResources: ModuleResources = Object.freeze({ cpu: 0, memory_mb: 0, storage_mb: 0 });

export const emptyNodeResources: NodeResources = Object.freeze({
  cpu: 0,
  memory_mb: 0,
  storage_mb: 0,
  total_memory_mb: 0,
  total_storage_mb: 0,
});

/** The core platform module of the built-in catalogue: stands in for an absent selection. */
export const defaultSystemModuleIds: readonly string[] = Object.freeze([CORE_PLATFORM_MODULE_ID]);

function res(r: Partial<ModuleResources> | undefined): ModuleResources {
  return { cpu: Number(r?.cpu) || 0, memory_mb: Number(r?.memory_mb) || 0, storage_mb: Number(r?.storage_mb) || 0 };
}

function add(a: ModuleResources, b: ModuleResources): ModuleResources {
  return { cpu: a.cpu + b.cpu, memory_mb: a.memory_mb + b.memory_mb, storage_mb: a.storage_mb + b.storage_mb };
}

function toSet(ids: Iterable<string> | undefined): Set<string> {
  return ids instanceof Set ? ids : new Set(ids ?? []);
}

/** A module's own resources plus those of its selected children. */
export function moduleResources(module: Module, selectedIds: Iterable<string>): ModuleResources {
  const selected = toSet(selectedIds);
  let sum = res(module.resources);
  for (const child of module.children ?? []) if (selected.has(child.id)) sum = add(sum, res(child.resources));
  return sum;
}

export interface RequiredResources {
  all: ModuleResources;
  added: ModuleResources;
}

export function requiredResources(
  modules: readonly Module[],
  selectedIds: Iterable<string>,
  installedIds: Iterable<string> = [],
  installedResources: InstalledResources = {},
): RequiredResources {
  const selected = toSet(selectedIds);
  const installed = toSet(installedIds);
  let all = { ...zeroResources };
  let added = { ...zeroResources };
  const addItem = (item: Module) => {
    const need = res(item.resources);
    if (!installed.has(item.id)) {
      added = add(added, need);
      return;
    }
    const used = installedResources[item.id];
    if (!used) return;
    const u = res(used);
    added = add(added, {
      cpu: Math.max(0, need.cpu - u.cpu),
      memory_mb: Math.max(0, need.memory_mb - u.memory_mb),
      storage_mb: Math.max(0, need.storage_mb - u.storage_mb),
    });
  };
  for (const module of modules) {
    if (!selected.has(module.id)) continue;
    all = add(all, moduleResources(module, selected));
    addItem(module);
    for (const child of module.children ?? []) if (selected.has(child.id)) addItem(child);
  }
  return { all, added };
}

export function sumNodeResources(rows: ReadonlyArray<{ resources?: NodeResources }>): NodeResources {
  const sum = { ...emptyNodeResources };
  for (const row of rows) {
    const r = row.resources ?? emptyNodeResources;
    sum.cpu += Number(r.cpu) || 0;
    sum.memory_mb += Number(r.memory_mb) || 0;
    sum.storage_mb += Number(r.storage_mb) || 0;
    sum.total_memory_mb += Number(r.total_memory_mb) || 0;
    sum.total_storage_mb += Number(r.total_storage_mb) || 0;
  }
  return sum;
}

export function hasEnoughResources(required: RequiredResources, available: NodeResources): boolean {
  return (
    required.all.cpu <= available.cpu &&
    required.all.memory_mb <= available.total_memory_mb &&
    required.all.storage_mb <= available.total_storage_mb &&
    required.added.memory_mb <= available.memory_mb &&
    required.added.storage_mb <= available.storage_mb
  );
}

const numberFormats = new Map<string, Intl.NumberFormat>();

/**
 * A figure as the language writes it: its own digits, decimal mark and grouping. A language the
 * engine has no number data for (Acoli, Samoan) writes it as English does, not as the system's
 * own language would.
 */
export function formatNumber(value: number, locale: string): string {
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat([locale, "en"]);
    numberFormats.set(locale, format);
  }
  return format.format(value);
}

/** MiB below 1024 as "N MB", else GiB with at most two decimals as "N GB", N as `locale` writes it. */
export function formatMegabytes(mb: number, locale: string): string {
  if (mb < 1024) return `${formatNumber(mb, locale)} MB`;
  const gb = Math.round((mb / 1024) * 100) / 100;
  return `${formatNumber(gb, locale)} GB`;
}

/** An unrounded processor figure for display, without the noise of binary fractions. */
export function formatCpu(cpu: number): number {
  return Math.round(cpu * 1000) / 1000;
}

/** The core count shown for a processor need: the exact figure, the same in every view. */
export function displayCores(cpu: number): number {
  return formatCpu(cpu);
}
