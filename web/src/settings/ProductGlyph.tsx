// The product glyph, a light and a dark variant; the one matching the window's theme shows.

export function ProductGlyph({ size = 40 }: { size?: number }) {
  const shape = (bg: string, fg: string, className: string) => (
    <svg className={className} width={size} height={size} viewBox="0 0 40 40" aria-hidden="true">
      <rect x="2" y="2" width="36" height="36" rx="9" fill={bg} />
      <path d="M11 13h18M20 13v15" stroke={fg} strokeWidth="3.2" strokeLinecap="round" fill="none" />
      <path d="M24 27l5-5" stroke={fg} strokeWidth="2.4" strokeLinecap="round" fill="none" opacity="0.7" />
    </svg>
  );
  return (
    <span className="tw-glyph inline-flex">
      {shape("#1f2937", "#f9fafb", "tw-glyph-light dark:hidden")}
      {shape("#f3f4f6", "#111827", "tw-glyph-dark hidden dark:inline")}
    </span>
  );
}
