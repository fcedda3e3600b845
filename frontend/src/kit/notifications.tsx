import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Button, type ButtonVariant } from "./components";
import { IconAlert, IconCheckCircle, IconInfo, IconX, IconXCircle } from "./icons";
import { useTranslation } from "./locale";

export type ToastKind = "info" | "success" | "warning" | "error";
export type ToastPlacement = "top-start" | "top-end" | "bottom-start" | "bottom-end";

export interface ToastAction {
  label: string;
  variant?: ButtonVariant;
  onClick: () => void;
}

export interface ToastOptions {
  title?: string;
  persistent?: boolean;
  duration?: number;
  closeButton?: boolean;
  actions?: ToastAction[];
  onClick?: () => void;
  placement?: ToastPlacement;
}

export interface Toast extends ToastOptions {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface NotificationService {
  info: (text: string, options?: ToastOptions) => number;
  success: (text: string, options?: ToastOptions) => number;
  warning: (text: string, options?: ToastOptions) => number;
  error: (text: string | unknown, options?: ToastOptions) => number;
  dismiss: (id?: number) => void;
}

interface Store {
  service: NotificationService;
  toasts: Toast[];
  defaultPlacement: ToastPlacement;
}

const NotificationContext = createContext<Store | null>(null);

/** The message of an error value: a text, an object's `message`, else its text form. */
export function errorMessage(value: unknown): string {
  if (typeof value === "string") return value;
  if (value && typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

export function OmkNotificationProvider(props: { defaultDuration?: number; children: ComponentChildren }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const defaultDuration = props.defaultDuration ?? 2500;

  const service = useMemo<NotificationService>(() => {
    const dismiss = (id?: number) => {
      if (id === undefined) {
        timers.current.forEach((t) => clearTimeout(t));
        timers.current.clear();
        setToasts([]);
        return;
      }
      const timer = timers.current.get(id);
      if (timer) clearTimeout(timer);
      timers.current.delete(id);
      setToasts((list) => list.filter((t) => t.id !== id));
    };
    const show = (kind: ToastKind, text: string, options: ToastOptions = {}) => {
      const id = nextId.current++;
      setToasts((list) => [...list, { ...options, id, kind, text }]);
      if (!options.persistent) {
        timers.current.set(
          id,
          setTimeout(() => dismiss(id), options.duration ?? defaultDuration),
        );
      }
      return id;
    };
    return {
      info: (text, o) => show("info", text, o),
      success: (text, o) => show("success", text, o),
      warning: (text, o) => show("warning", text, o),
      error: (value, o) => show("error", errorMessage(value), o),
      dismiss,
    };
  }, [defaultDuration]);

  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);

  const store = useMemo(() => ({ service, toasts, defaultPlacement: "bottom-end" as ToastPlacement }), [service, toasts]);
  return <NotificationContext.Provider value={store}>{props.children}</NotificationContext.Provider>;
}

export function useNotification(): NotificationService {
  const store = useContext(NotificationContext);
  if (!store) throw new Error("useNotification must be used within an OmkNotificationProvider");
  return store.service;
}

const ICONS = { info: IconInfo, success: IconCheckCircle, warning: IconAlert, error: IconXCircle };

function ToastView(props: { toast: Toast; dismiss: (id: number) => void }) {
  const { t } = useTranslation();
  const toast = props.toast;
  const urgent = toast.kind === "error" || toast.kind === "warning";
  const Icon = ICONS[toast.kind];
  return (
    <div
      class={`omk-toast omk-toast--${toast.kind}`}
      role={urgent ? "alert" : "status"}
      aria-live={urgent ? "assertive" : "polite"}
      data-testid="toast"
      onClick={toast.onClick}
    >
      <Icon size={18} class="omk-toast__icon" />
      <div class="omk-toast__content">
        {toast.title && <div class="omk-toast__title">{toast.title}</div>}
        <div class="omk-toast__text">
          {/* The text may be the back end's own (an error, a path): isolated in its own direction. */}
          <bdi>{toast.text}</bdi>
        </div>
        {toast.actions && toast.actions.length > 0 && (
          <div class="omk-toast__actions">
            {toast.actions.map((a, i) => (
              <Button
                key={i}
                size="s"
                variant={a.variant ?? "tertiary"}
                onClick={(e) => {
                  e.stopPropagation();
                  a.onClick();
                }}
              >
                {a.label}
              </Button>
            ))}
          </div>
        )}
      </div>
      {toast.closeButton && (
        <button
          type="button"
          class="omk-icon-button omk-toast__close"
          aria-label={t("OmkNotification.CloseAriaLabel", { ns: "kit" })}
          onClick={(e) => {
            e.stopPropagation();
            props.dismiss(toast.id);
          }}
        >
          <IconX size={16} />
        </button>
      )}
    </div>
  );
}

/** The viewport that shows the toasts, grouped by their placement. */
export function OmkNotifications(props: { placement?: ToastPlacement }) {
  const store = useContext(NotificationContext);
  if (!store) return null;
  const fallback = props.placement ?? store.defaultPlacement;
  const groups: Record<ToastPlacement, Toast[]> = { "top-start": [], "top-end": [], "bottom-start": [], "bottom-end": [] };
  for (const toast of store.toasts) groups[toast.placement ?? fallback].push(toast);
  return (
    <>
      {(Object.keys(groups) as ToastPlacement[]).map((placement) =>
        groups[placement].length === 0 ? null : (
          <div key={placement} class={`omk-toasts omk-toasts--${placement}`}>
            {groups[placement].map((toast) => (
              <ToastView key={toast.id} toast={toast} dismiss={store.service.dismiss} />
            ))}
          </div>
        ),
      )}
    </>
  );
}
