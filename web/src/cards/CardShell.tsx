// The frame of an announcement card: a media strip (the hero image, else a muted cover with the
// product glyph), the eyebrow, the title, the body and the actions. The scrim and Escape dismiss.

import { useEffect, useRef, type ReactNode } from "react";
import { pushLayer } from "../lib/layers";
import { ProductGlyph } from "../settings/ProductGlyph";

export interface CardShellProps {
  hero?: string | null;
  eyebrow: string;
  title: string | null;
  actions: ReactNode;
  onDismiss: () => void;
  children?: ReactNode;
  kind: string;
}

export default function CardShell({ hero, eyebrow, title, actions, onDismiss, children, kind }: CardShellProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: () => dismiss.current(), element: dialog.current });
    dialog.current?.querySelector<HTMLElement>("[data-autofocus]")?.focus();
    return remove;
  }, []);
  return (
    <div className="tw-card-scrim fixed inset-0 z-40 flex items-center justify-center bg-black/30" onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}>
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={title ?? eyebrow}
        data-card={kind}
        className="tw-card flex max-h-[90vh] w-[480px] max-w-[90vw] flex-col overflow-hidden rounded-xl bg-white text-neutral-800 shadow-xl dark:bg-neutral-900 dark:text-neutral-100"
      >
        <div className="flex aspect-[2/1] shrink-0 items-center justify-center bg-neutral-100 dark:bg-neutral-800">
          {hero ? <img src={hero} alt="" className="h-full w-full object-cover" /> : <ProductGlyph size={64} />}
        </div>
        <div className="flex min-h-0 flex-col px-6 pt-4 pb-5">
          <div className="flex items-center gap-1.5 text-xs text-neutral-500">
            <ProductGlyph size={16} />
            <span className="tw-card-eyebrow">{eyebrow}</span>
          </div>
          {title ? <h2 className="tw-card-title mt-1 text-[1.5em] leading-tight font-semibold">{title}</h2> : null}
          <div className="tw-card-body mt-2 min-h-0 overflow-y-auto text-sm">{children}</div>
          <div className="mt-4 flex justify-end gap-2">{actions}</div>
        </div>
      </div>
    </div>
  );
}

export const cardButton =
  "rounded-md border border-neutral-300 px-3 py-1 text-sm hover:bg-neutral-100 dark:border-neutral-600 dark:hover:bg-neutral-800";
export const cardPrimary = "rounded-md bg-blue-600 px-3 py-1 text-sm text-white hover:bg-blue-700";
