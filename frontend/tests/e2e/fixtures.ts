import type { AnswerScript } from "./stub-bridge";

export const CORE = "954f0c94-a0f9-4a1e-a474-55315e5af379";
export const IDENTITY = "11111111-1111-4111-8111-111111111111";
export const DATA = "22222222-2222-4222-8222-222222222222";
export const ANALYTICS = "33333333-3333-4333-8333-333333333333";
export const OBSERVABILITY = "44444444-4444-4444-8444-444444444444";
export const CATALOG = "22222222-0000-4000-8000-000000000001";
export const STREAMS = "22222222-0000-4000-8000-000000000002";
export const NOTEBOOKS = "22222222-0000-4000-8000-000000000003";

const mod = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  namespace: name.toLowerCase().replace(/[^a-z]+/g, "-"),
  name,
  description: `${name} for the Quorvane platform.`,
  version: "2026.10.1",
  system: false,
  children: [],
  resources: { cpu: 1, memory_mb: 2048, storage_mb: 10240 },
  ...extra,
});

export const MODULES = [
  mod(CORE, "Platform Core", {
    system: true,
    description: "Identity, gateway and the services every app relies on.",
    resources: { cpu: 4, memory_mb: 8192, storage_mb: 51200 },
  }),
  mod(IDENTITY, "Identity Federation", { description: "Single sign-on with your existing identity providers." }),
  mod(DATA, "Data Platform", {
    description: "Managed storage and processing for structured and streaming data.",
    resources: { cpu: 2.5, memory_mb: 6144, storage_mb: 102400 },
    children: [
      mod(CATALOG, "Data Catalog", { resources: { cpu: 0.5, memory_mb: 1024, storage_mb: 2048 } }),
      mod(STREAMS, "Stream Processing", { resources: { cpu: 1, memory_mb: 2048, storage_mb: 4096 } }),
      mod(NOTEBOOKS, "Notebooks", { resources: { cpu: 0.5, memory_mb: 1536, storage_mb: 1024 } }),
    ],
  }),
  mod(ANALYTICS, "Analytics", {
    description: "Dashboards and reports over the data platform.",
    dependencies: [DATA],
    resources: { cpu: 1.2, memory_mb: 3072, storage_mb: 20480 },
  }),
  mod(OBSERVABILITY, "Observability", { description: "Metrics, logs and traces of the platform and its apps." }),
];

export const defaultAnswers = (): AnswerScript => ({
  get_system_locales: { value: ["en-US"] },
  first_time_installation: { value: true },
  get_config: { value: null },
  get_available_modules: { value: MODULES },
  get_installed_modules: { value: [] },
  get_installed_module_resources: { value: {} },
  check_updates: { value: null },
  download_config: { value: null },
  "plugin:opener|open_url": { value: null },
  "plugin:dialog|open": { value: null },
});
