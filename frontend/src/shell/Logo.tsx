/** The product mark: a stylised Q of three stacked layers. */
export function Logo(props: { size?: number }) {
  const size = props.size ?? 32;
  return (
    <svg class="qv-logo" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect width="32" height="32" rx="8" fill="var(--qv-brand)" />
      <path d="M16 7 25 12 16 17 7 12Z" fill="#fff" opacity="0.95" />
      <path d="M7 16.5 16 21.5 25 16.5" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round" opacity="0.8" />
      <path d="M7 20.5 16 25.5 22 22.2" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round" opacity="0.6" />
      <path d="M22.5 22 26 25" stroke="#fff" stroke-width="2.2" stroke-linecap="round" />
    </svg>
  );
}
