import { useRef } from "preact/hooks";
import { invoke } from "../bridge";
import { Button, Checkbox, Tag, cx } from "../kit/components";
import { IconCpu, IconDisk, IconMemory, IconUpload } from "../kit/icons";
import { useTranslation } from "../kit/locale";
import { baselineIds, isEverythingSelected, requiredFor, selectAll, selectedTopLevelIds, toggleChild, toggleModule } from "../model/modules";
import { displayCores, formatMegabytes, moduleResources, type Module, type ModuleResources } from "../model/resources";
import type { ModulesData, StepData } from "../model/stepData";
import { ModulesSummary } from "../summary/ModulesSummary";
import { isYamlFileName } from "../wizard/importConfig";
import type { StepViewProps } from "../wizard/types";
import { PageHeader } from "./PageHeader";

export async function preLoadModules(): Promise<ModulesData> {
  const modules = await invoke("get_available_modules");
  const installed = new Set(await invoke("get_installed_modules"));
  const installedResources = await invoke("get_installed_module_resources");
  const list = Array.isArray(modules) ? modules.map(normaliseModule) : [];
  return {
    modules: list,
    bundles_to_install: baselineIds(list, installed),
    installed_modules: installed,
    installed_resources: installedResources ?? {},
  };
}

function normaliseModule(m: Module): Module {
  return { ...m, children: Array.isArray(m.children) ? m.children.map(normaliseModule) : [] };
}

export const modulesValidator = (data: StepData) => {
  const selected = new Set(data.modules.bundles_to_install);
  return data.modules.modules.filter((m) => m.system).every((m) => selected.has(m.id));
};

function Resources(props: { r: ModuleResources }) {
  const { t, language } = useTranslation();
  return (
    <div class="qv-module__resources">
      <span>
        <IconCpu size={14} /> {t("Common.Cores", { count: displayCores(props.r.cpu) })}
      </span>
      <span>
        <IconMemory size={14} /> {formatMegabytes(props.r.memory_mb, language)}
      </span>
      <span>
        <IconDisk size={14} /> {formatMegabytes(props.r.storage_mb, language)}
      </span>
    </div>
  );
}

/** Keyboard and pointer handling of a card that works as a toggle button. */
function toggleHandlers(enabled: boolean, toggle: () => void) {
  if (!enabled) return {};
  return {
    role: "button" as const,
    tabIndex: 0,
    onClick: toggle,
    onKeyDown: (e: KeyboardEvent) => {
      if (e.target !== e.currentTarget) return;
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        toggle();
      }
    },
  };
}

function ModuleCard(props: { module: Module; data: ModulesData; onSelection: (ids: string[]) => void }) {
  const { t } = useTranslation();
  const m = props.module;
  const selection = props.data.bundles_to_install;
  const modules = props.data.modules;
  const needers = requiredFor(m.id, selection, modules);
  const installed = props.data.installed_modules.has(m.id);
  const locked = m.system || needers.length > 0 || installed;
  const selected = selectedTopLevelIds(selection, modules).includes(m.id);
  const toggle = () => {
    if (!locked) props.onSelection(toggleModule(selection, modules, m.id, !selected));
  };
  const badge = m.system ? (
    <Tag tone="info">{t("ModuleCard.Required")}</Tag>
  ) : installed ? (
    <Tag tone="success">{t("ModuleCard.AlreadyInstalled")}</Tag>
  ) : needers.length > 0 ? (
    <Tag tone="warning">{t("ModuleCard.RequiredFor", { modules: needers.join(", ") })}</Tag>
  ) : null;
  return (
    <div
      class={cx("qv-module", selected && "qv-module--selected", locked && "qv-module--locked")}
      data-testid={`module-${m.id}`}
      aria-pressed={locked ? undefined : selected ? "true" : "false"}
      aria-label={locked ? undefined : m.name}
      {...toggleHandlers(!locked, toggle)}
    >
      <div class="qv-module__main">
        <div class="qv-module__check" onClick={(e) => e.stopPropagation()}>
          <Checkbox
            aria-label={m.name}
            label=""
            checked={selected}
            disabled={locked}
            onChange={(on) => props.onSelection(toggleModule(selection, modules, m.id, on))}
          />
        </div>
        <div class="qv-module__body">
          <div class="qv-module__head">
            <span class="qv-module__name">{m.name}</span>
            <span class="qv-module__version">{m.version}</span>
            {badge}
          </div>
          <Resources r={moduleResources(m, selection)} />
          <p class="qv-module__description">{m.description}</p>
        </div>
      </div>
      {selected && m.children.length > 0 && (
        <div class="qv-module__children" onClick={(e) => e.stopPropagation()}>
          {m.children.map((c) => {
            const on = selection.includes(c.id);
            const flip = () => props.onSelection(toggleChild(selection, c.id, !on));
            return (
              <div
                key={c.id}
                class={cx("qv-module qv-module--child", on && "qv-module--selected")}
                data-testid={`module-${c.id}`}
                aria-pressed={on ? "true" : "false"}
                aria-label={c.name}
                {...toggleHandlers(true, flip)}
              >
                <div class="qv-module__main">
                  <div class="qv-module__check" onClick={(e) => e.stopPropagation()}>
                    <Checkbox aria-label={c.name} label="" checked={on} onChange={(v) => props.onSelection(toggleChild(selection, c.id, v))} />
                  </div>
                  <div class="qv-module__body">
                    <div class="qv-module__head">
                      <span class="qv-module__name">{c.name}</span>
                      <span class="qv-module__version">{c.version}</span>
                    </div>
                    <Resources r={c.resources} />
                    <p class="qv-module__description">{c.description}</p>
                  </div>
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function ModulesStep(props: StepViewProps<"modules">) {
  const { t } = useTranslation();
  const fileInput = useRef<HTMLInputElement>(null);
  const data = props.data;
  const setSelection = (ids: string[]) => props.onChange("bundles_to_install", ids);
  const everything = isEverythingSelected(data.bundles_to_install, data.modules);

  return (
    <div class="qv-step qv-step--with-summary">
      <div class="qv-step__main">
        <PageHeader
          title={t("ModulesStep.Title")}
          subtitle={t("ModulesStep.Subtitle")}
          actions={
            <>
              <Button variant="tertiary" icon={<IconUpload size={16} />} onClick={() => fileInput.current?.click()}>
                {t("ModulesStep.ImportConfig")}
              </Button>
              <input
                ref={fileInput}
                type="file"
                accept=".yaml,.yml"
                hidden
                data-testid="import-config-input"
                onChange={(e) => {
                  const input = e.currentTarget as HTMLInputElement;
                  const files = Array.from(input.files ?? []).filter((f) => isYamlFileName(f.name));
                  input.value = "";
                  if (files.length > 0) void props.onImportConfig(files);
                }}
              />
            </>
          }
        />
        {data.modules.length === 0 ? (
          <p class="qv-error-text" role="alert">
            {t("ModulesStep.LoadModulesError")}
          </p>
        ) : (
          <>
            <Checkbox
              class="qv-select-all"
              label={t("ModulesStep.SelectAll")}
              checked={everything}
              onChange={(on) => setSelection(selectAll(data.modules, data.installed_modules, on))}
            />
            <div class="qv-modules">
              {data.modules.map((m) => (
                <ModuleCard key={m.id} module={m} data={data} onSelection={setSelection} />
              ))}
            </div>
          </>
        )}
      </div>
      <ModulesSummary modules={data.modules} selectedIds={data.bundles_to_install} />
    </div>
  );
}
