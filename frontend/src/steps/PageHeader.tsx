import type { ComponentChildren } from "preact";

export function PageHeader(props: { title: ComponentChildren; subtitle?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <header class="qv-page-header">
      <div class="qv-page-header__text">
        <h1 class="qv-page-header__title">{props.title}</h1>
        {props.subtitle && <p class="qv-page-header__subtitle">{props.subtitle}</p>}
      </div>
      {props.actions && <div class="qv-page-header__actions">{props.actions}</div>}
    </header>
  );
}
