import type { ComponentChildren } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { IconAlert, IconCheck, IconCheckCircle, IconInfo, IconX, IconXCircle } from "./icons";
import { useTranslation } from "./locale";
import { usePendingText } from "./pendingText";

const cx = (...parts: Array<string | false | null | undefined>) => parts.filter(Boolean).join(" ");

export type ButtonVariant = "primary" | "secondary" | "tertiary" | "danger";

export function Button(props: {
  variant?: ButtonVariant;
  size?: "s" | "m";
  loading?: boolean;
  disabled?: boolean;
  icon?: ComponentChildren;
  type?: "button" | "submit";
  onClick?: (e: MouseEvent) => void;
  children?: ComponentChildren;
  class?: string;
  "aria-label"?: string;
  "data-testid"?: string;
}) {
  const { t } = useTranslation();
  const disabled = props.disabled || props.loading;
  return (
    <button
      type={props.type ?? "button"}
      class={cx(
        "omk-button",
        `omk-button--${props.variant ?? "secondary"}`,
        `omk-button--${props.size ?? "m"}`,
        props.loading && "omk-button--loading",
        props.class,
      )}
      disabled={disabled}
      aria-busy={props.loading ? "true" : undefined}
      aria-label={props["aria-label"]}
      data-testid={props["data-testid"]}
      onClick={(e) => {
        if (disabled) return;
        props.onClick?.(e);
      }}
    >
      {props.loading ? <Spinner size="s" label={t("OmkButton.Loading", { ns: "kit" })} /> : props.icon}
      {props.children !== undefined && <span class="omk-button__label">{props.children}</span>}
    </button>
  );
}

/** A button drawn as a link (for actions inside running text). */
export function LinkButton(props: { onClick: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="omk-link-button" onClick={props.onClick}>
      {props.children}
    </button>
  );
}

export function Spinner(props: { size?: "s" | "m" | "l"; label?: string }) {
  const { t } = useTranslation();
  return (
    <span class={cx("omk-spinner", `omk-spinner--${props.size ?? "m"}`)} role="status" aria-label={props.label ?? t("OmkSpinner.Loading", { ns: "kit" })} />
  );
}

// The label above a field's control, when the field has one.
function FieldLabel(props: { for: string; label?: ComponentChildren }) {
  if (props.label === undefined) return null;
  return (
    <label class="omk-field__label" for={props.for}>
      {props.label}
    </label>
  );
}

export function FieldMessage(props: { id?: string; error?: string | null; hint?: ComponentChildren }) {
  if (props.error) {
    return (
      <div class="omk-field__error" id={props.id} role="alert">
        {/* An error may quote a path or an address: isolated, it keeps its own reading order. */}
        <bdi>{props.error}</bdi>
      </div>
    );
  }
  if (props.hint) {
    return (
      <div class="omk-field__hint" id={props.id}>
        {props.hint}
      </div>
    );
  }
  return null;
}

/**
 * A one-line text field. What is typed reaches `onInput` once the typing pauses, on blur and on
 * Enter (see pendingText.ts); `onBlur` comes after that.
 */
export function TextField(props: {
  label?: ComponentChildren;
  "aria-label"?: string;
  value: string;
  onInput?: (value: string) => void;
  onBlur?: (value: string) => void;
  placeholder?: string;
  hint?: ComponentChildren;
  error?: string | null;
  type?: "text" | "password" | "email" | "number";
  name?: string;
  readOnly?: boolean;
  disabled?: boolean;
  size?: "s" | "m";
  end?: ComponentChildren;
  after?: ComponentChildren;
  autoComplete?: string;
  class?: string;
  /** "ltr" for values that read left to right in every language (paths, addresses, ports). */
  dir?: "ltr" | "rtl" | "auto";
  inputMode?: "numeric" | "text";
}) {
  const id = useId();
  const msgId = `${id}-msg`;
  const hasMsg = Boolean(props.error || props.hint);
  const text = usePendingText(props.value, props.onInput);
  return (
    <div class={cx("omk-field", props.error && "omk-field--error", props.class)}>
      <FieldLabel for={id} label={props.label} />
      <div class="omk-field__row">
        <div class={cx("omk-input", `omk-input--${props.size ?? "m"}`, props.readOnly && "omk-input--readonly", props.disabled && "omk-input--disabled")}>
          <input
            id={id}
            name={props.name}
            type={(props.type ?? "text") as "text"}
            value={text.text}
            placeholder={props.placeholder}
            readOnly={props.readOnly}
            disabled={props.disabled}
            autoComplete={props.autoComplete ?? "off"}
            spellcheck={false}
            dir={props.dir}
            inputMode={props.inputMode}
            aria-label={props["aria-label"]}
            aria-invalid={props.error ? "true" : undefined}
            aria-describedby={hasMsg ? msgId : undefined}
            onInput={(e) => text.onInput((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") text.publish();
            }}
            onBlur={(e) => {
              text.publish();
              props.onBlur?.((e.currentTarget as HTMLInputElement).value);
            }}
          />
          {props.end && <span class="omk-input__end">{props.end}</span>}
        </div>
        {props.after}
      </div>
      <FieldMessage id={msgId} error={props.error} hint={props.hint} />
    </div>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

export function Select(props: {
  label?: ComponentChildren;
  "aria-label"?: string;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  name?: string;
  disabled?: boolean;
  size?: "s" | "m";
  icon?: ComponentChildren;
  error?: string | null;
  class?: string;
}) {
  const id = useId();
  return (
    <div class={cx("omk-field", props.error && "omk-field--error", props.class)}>
      <FieldLabel for={id} label={props.label} />
      <div class={cx("omk-select", `omk-select--${props.size ?? "m"}`, props.disabled && "omk-select--disabled")}>
        {props.icon && <span class="omk-select__icon">{props.icon}</span>}
        <select
          id={id}
          name={props.name}
          value={props.value}
          disabled={props.disabled}
          aria-label={props["aria-label"]}
          onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
        >
          {props.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </div>
      <FieldMessage error={props.error} />
    </div>
  );
}

/**
 * A select whose list is drawn by the page: bounded by the window and scrollable, on the side
 * of the button with more room (a native select's popup is placed by the toolkit and can run
 * off the window). Keyboard: Up/Down/Home/End/PageUp/PageDown move, Enter or Space chooses,
 * Escape closes, a letter jumps to the next option starting with it.
 *
 * With `collation` the options are listed by label in that locale's order. The order is worked
 * out the first time the list is used, not when the button is drawn: a collator loads its
 * locale's collation data, about 2 MiB of the page's memory that a closed list never needs.
 */
export function ListSelect(props: {
  "aria-label": string;
  value: string;
  options: SelectOption[];
  collation?: string;
  onChange: (value: string) => void;
  name?: string;
  disabled?: boolean;
  icon?: ComponentChildren;
  class?: string;
}) {
  const id = useId();
  const listId = `${id}-list`;
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState<Record<string, string>>({});
  const sorted = useRef<{ from: SelectOption[]; collation: string; options: SelectOption[] } | null>(null);
  // The options in the order the list shows them; only event handlers and the open list ask.
  const ordered = (): SelectOption[] => {
    const collation = props.collation;
    if (collation === undefined) return props.options;
    const known = sorted.current;
    if (known && known.from === props.options && known.collation === collation) return known.options;
    const collator = new Intl.Collator(collation);
    const options = [...props.options].sort((a, b) => collator.compare(a.label, b.label));
    sorted.current = { from: props.options, collation, options };
    return options;
  };
  const chosenIn = (options: SelectOption[]) =>
    Math.max(
      0,
      options.findIndex((o) => o.value === props.value),
    );
  const current = props.options.find((o) => o.value === props.value) ?? ordered()[0];

  const margin = 8;
  const measure = () => {
    // The whole field (icon and button), so that the list lines up with its edges.
    const r = button.current?.parentElement?.getBoundingClientRect();
    if (!r) return;
    const below = window.innerHeight - r.bottom - margin;
    const above = r.top - margin;
    const up = above > below;
    const width = Math.min(Math.max(r.width, 220), window.innerWidth - 2 * margin);
    const rtl = getComputedStyle(button.current!).direction === "rtl";
    const start = rtl ? Math.max(margin, r.right - width) : Math.min(r.left, window.innerWidth - width - margin);
    setPlace({
      maxHeight: `${Math.max(0, Math.min(320, up ? above : below))}px`,
      width: `${width}px`,
      left: `${Math.max(margin, start)}px`,
      ...(up ? { bottom: `${window.innerHeight - r.top + 4}px` } : { top: `${r.bottom + 4}px` }),
    });
  };
  const show = () => {
    if (props.disabled) return;
    setActive(chosenIn(ordered()));
    measure();
    setOpen(true);
  };
  const close = (focus = true) => {
    setOpen(false);
    if (focus) button.current?.focus();
  };
  const choose = (i: number) => {
    const o = ordered()[i];
    close();
    if (o && o.value !== props.value) props.onChange(o.value);
  };

  useLayoutEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [open, active]);
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!list.current?.contains(t) && !button.current?.contains(t)) close(false);
    };
    const resize = () => measure();
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("resize", resize);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("resize", resize);
    };
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    const options = ordered();
    const chosen = chosenIn(options);
    const last = options.length - 1;
    const page = 8;
    const move = (to: number) => {
      e.preventDefault();
      if (!open) show();
      setActive(Math.max(0, Math.min(last, to)));
    };
    switch (e.key) {
      case "ArrowDown":
        return open ? move(active + 1) : move(chosen);
      case "ArrowUp":
        return open ? move(active - 1) : move(chosen);
      case "Home":
        return move(0);
      case "End":
        return move(last);
      case "PageDown":
        return move(active + page);
      case "PageUp":
        return move(active - page);
      case "Enter":
      case " ":
        e.preventDefault();
        return open ? choose(active) : show();
      case "Escape":
        if (open) {
          e.preventDefault();
          close();
        }
        return;
      case "Tab":
        if (open) close(false);
        return;
      default:
        if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
          const key = e.key.toLocaleLowerCase();
          const from = open ? active : chosen;
          for (let step = 1; step <= options.length; step++) {
            const i = (from + step) % options.length;
            if (options[i]!.label.toLocaleLowerCase().startsWith(key)) return move(i);
          }
        }
    }
  };

  return (
    <div class={cx("omk-field", props.class)}>
      <div class={cx("omk-select", "omk-select--m", "omk-listselect", props.disabled && "omk-select--disabled")}>
        {props.icon && <span class="omk-select__icon">{props.icon}</span>}
        <button
          ref={button}
          type="button"
          role="combobox"
          name={props.name}
          value={props.value}
          class="omk-listselect__button"
          aria-label={props["aria-label"]}
          aria-haspopup="listbox"
          aria-expanded={open ? "true" : "false"}
          aria-controls={listId}
          aria-activedescendant={open ? `${id}-opt-${active}` : undefined}
          disabled={props.disabled}
          onClick={() => (open ? close() : show())}
          onKeyDown={onKeyDown}
        >
          {current?.label ?? ""}
        </button>
      </div>
      {open && (
        <ul ref={list} id={listId} role="listbox" aria-label={props["aria-label"]} class="omk-listselect__list" style={place}>
          {ordered().map((o, i) => (
            <li
              key={o.value}
              id={`${id}-opt-${i}`}
              data-index={i}
              role="option"
              aria-selected={o.value === props.value ? "true" : "false"}
              class={cx("omk-listselect__option", i === active && "omk-listselect__option--active")}
              onPointerMove={() => i !== active && setActive(i)}
              onPointerDown={(e) => e.preventDefault()}
              onClick={() => choose(i)}
            >
              {o.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function Checkbox(props: {
  label: ComponentChildren;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  error?: string | null;
  hint?: ComponentChildren;
  name?: string;
  class?: string;
  "aria-label"?: string;
}) {
  const id = useId();
  const msgId = `${id}-msg`;
  return (
    <div class={cx("omk-checkbox", props.error && "omk-checkbox--error", props.disabled && "omk-checkbox--disabled", props.class)}>
      <div class="omk-checkbox__row">
        <span class="omk-checkbox__box">
          <input
            id={id}
            type="checkbox"
            name={props.name}
            checked={props.checked}
            disabled={props.disabled}
            aria-label={props["aria-label"]}
            aria-invalid={props.error ? "true" : undefined}
            aria-describedby={props.error || props.hint ? msgId : undefined}
            onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
          />
          <IconCheck size={12} class="omk-checkbox__mark" />
        </span>
        <label class="omk-checkbox__label" for={id}>
          {props.label}
        </label>
      </div>
      <FieldMessage id={msgId} error={props.error} hint={props.hint} />
    </div>
  );
}

export interface RadioOption {
  value: string;
  label: ComponentChildren;
  hint?: ComponentChildren;
}

export function RadioGroup(props: {
  label?: ComponentChildren;
  name: string;
  value: string;
  options: RadioOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div class="omk-radio-group" role="radiogroup" aria-labelledby={props.label ? `${id}-label` : undefined}>
      {props.label && (
        <div class="omk-field__label" id={`${id}-label`}>
          {props.label}
        </div>
      )}
      {props.options.map((o) => {
        const optId = `${id}-${o.value}`;
        return (
          <label key={o.value} class={cx("omk-radio", props.value === o.value && "omk-radio--checked", props.disabled && "omk-radio--disabled")} for={optId}>
            <input
              id={optId}
              type="radio"
              name={props.name}
              value={o.value}
              checked={props.value === o.value}
              disabled={props.disabled}
              onChange={() => props.onChange(o.value)}
            />
            <span class="omk-radio__text">
              <span class="omk-radio__label">{o.label}</span>
              {o.hint && <span class="omk-radio__hint">{o.hint}</span>}
            </span>
          </label>
        );
      })}
    </div>
  );
}

export function Card(props: {
  title?: ComponentChildren;
  icon?: ComponentChildren;
  actions?: ComponentChildren;
  children?: ComponentChildren;
  class?: string;
  "data-testid"?: string;
}) {
  return (
    <section class={cx("omk-card", props.class)} data-testid={props["data-testid"]}>
      {(props.title || props.actions) && (
        <header class="omk-card__header">
          {props.icon && <span class="omk-card__icon">{props.icon}</span>}
          <h2 class="omk-card__title">{props.title}</h2>
          {props.actions && (
            <div class="omk-card__actions" onClick={(e) => e.stopPropagation()}>
              {props.actions}
            </div>
          )}
        </header>
      )}
      <div class="omk-card__body">{props.children}</div>
    </section>
  );
}

export type Tone = "neutral" | "info" | "success" | "warning" | "error";

export function Tag(props: { tone?: Tone; children: ComponentChildren }) {
  return <span class={cx("omk-tag", `omk-tag--${props.tone ?? "neutral"}`)}>{props.children}</span>;
}

export function Alert(props: { tone?: Exclude<Tone, "neutral">; children: ComponentChildren; class?: string }) {
  const tone = props.tone ?? "error";
  const Icon = tone === "error" ? IconXCircle : tone === "warning" ? IconAlert : tone === "success" ? IconCheckCircle : IconInfo;
  return (
    <div class={cx("omk-alert", `omk-alert--${tone}`, props.class)} role={tone === "error" || tone === "warning" ? "alert" : "status"}>
      <Icon size={16} />
      {/* A bare text may be the back end's own (a request's failure): isolated in its own direction. */}
      <div class="omk-alert__text">{typeof props.children === "string" ? <bdi>{props.children}</bdi> : props.children}</div>
    </div>
  );
}

export function ProgressBar(props: { value: number; max?: number; tone?: "success" | "error"; label?: string }) {
  const max = props.max ?? 100;
  const tone = props.tone ?? "success";
  let width: string;
  if (props.value >= max || tone === "error") width = "calc(100% + 2px)";
  else if (props.value <= 0) width = "0";
  else width = `calc(${((props.value / max) * 100).toFixed(2)}% + 1px)`;
  return (
    <div
      class={cx("omk-progress", `omk-progress--${tone}`)}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={props.value}
      aria-label={props.label}
    >
      <div class="omk-progress__fill" style={{ width }} />
    </div>
  );
}

export interface StepperItem {
  label: string;
  done: boolean;
  /** The step ended in an error (a failed run): an error mark in place of the done one. */
  failed?: boolean;
  current: boolean;
  interactive: boolean;
  onSelect?: () => void;
}

export function Stepper(props: { items: StepperItem[] }) {
  return (
    <ol class="omk-stepper">
      {props.items.map((item, index) => {
        const state = item.failed ? "error" : item.done ? "done" : "inactive";
        const content = (
          <>
            <span class="omk-stepper__marker" aria-hidden="true">
              {item.current ? index + 1 : item.failed ? <IconX size={14} /> : item.done ? <IconCheck size={14} /> : index + 1}
            </span>
            <span class="omk-stepper__label">{item.label}</span>
          </>
        );
        return (
          <li key={index} class={cx("omk-stepper__item", `omk-stepper__item--${state}`, item.current && "omk-stepper__item--current")} data-state={state}>
            {item.interactive ? (
              <button type="button" class="omk-stepper__button" aria-current={item.current ? "step" : undefined} onClick={item.onSelect}>
                {content}
              </button>
            ) : (
              <span class="omk-stepper__button" aria-current={item.current ? "step" : undefined} aria-disabled="true">
                {content}
              </span>
            )}
          </li>
        );
      })}
    </ol>
  );
}

export function Modal(props: {
  open: boolean;
  onClose: () => void;
  title: ComponentChildren;
  size?: "s" | "m" | "l";
  children: ComponentChildren;
  /** The footer's buttons; a single Close button when absent. */
  footer?: ComponentChildren;
}) {
  const { t } = useTranslation();
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useEffect(() => {
    if (!props.open) return;
    const previous = document.activeElement as HTMLElement | null;
    dialogRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        props.onClose();
      } else if (e.key === "Tab" && dialogRef.current) {
        const focusable = dialogRef.current.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, [tabindex]:not([tabindex='-1'])");
        if (focusable.length === 0) return;
        const first = focusable[0]!;
        const last = focusable[focusable.length - 1]!;
        if (e.shiftKey && (document.activeElement === first || document.activeElement === dialogRef.current)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      previous?.focus?.();
    };
  }, [props.open]);
  if (!props.open) return null;
  return (
    <div class="omk-modal__backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={dialogRef} class={cx("omk-modal", `omk-modal--${props.size ?? "m"}`)} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <header class="omk-modal__header">
          <h2 class="omk-modal__title" id={titleId}>
            {props.title}
          </h2>
          <button type="button" class="omk-icon-button" aria-label={t("OmkModal.CloseAriaLabel", { ns: "kit" })} onClick={props.onClose}>
            <IconX size={18} />
          </button>
        </header>
        <div class="omk-modal__body">{props.children}</div>
        <footer class="omk-modal__footer">
          {props.footer ?? (
            <Button variant="primary" onClick={props.onClose}>
              {t("OmkModal.Close", { ns: "kit" })}
            </Button>
          )}
        </footer>
      </div>
    </div>
  );
}

/** A region that accepts dropped files while enabled, with an overlay while files hover. */
export function DropZone(props: { enabled: boolean; overlayText: string; onDropFiles: (files: File[]) => void; children: ComponentChildren; class?: string }) {
  const depth = useRef(0);
  const overlayRef = useRef<HTMLDivElement>(null);
  const setActive = (on: boolean) => overlayRef.current?.classList.toggle("omk-dropzone__overlay--active", on);
  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
  const handlers = {
    onDragEnter: (e: DragEvent) => {
      if (!props.enabled || !hasFiles(e)) return;
      e.preventDefault();
      depth.current += 1;
      setActive(true);
    },
    onDragOver: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = props.enabled ? "copy" : "none";
    },
    onDragLeave: () => {
      if (!props.enabled) return;
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setActive(false);
    },
    onDrop: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth.current = 0;
      setActive(false);
      if (!props.enabled) return;
      props.onDropFiles(Array.from(e.dataTransfer?.files ?? []));
    },
  };
  useEffect(() => {
    if (!props.enabled) {
      depth.current = 0;
      setActive(false);
    }
  }, [props.enabled]);
  return (
    <div class={cx("omk-dropzone", props.class)} {...handlers}>
      {props.children}
      <div ref={overlayRef} class="omk-dropzone__overlay" aria-hidden="true">
        <div class="omk-dropzone__overlay-text">{props.overlayText}</div>
      </div>
    </div>
  );
}

export { cx };
