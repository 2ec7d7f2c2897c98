// A small modal confirmation: a message, an optional muted detail that may break anywhere, Cancel
// and one confirming button (destructive when asked). The confirming button has the focus unless
// Cancel is asked for. Escape (the layer's dismiss) cancels; a click on the dimmed surroundings
// does nothing.

import { useEffect, useRef } from "react";
import { pushLayer } from "../lib/layers";
import { translate } from "../lib/i18n";

export function ConfirmDialog({
  message,
  detail,
  confirmLabel,
  destructive = false,
  focus = "confirm",
  className = "tw-confirm",
  onConfirm,
  onCancel,
}: {
  message: string;
  detail?: string | null;
  confirmLabel: string;
  destructive?: boolean;
  /** The button focused on opening. */
  focus?: "confirm" | "cancel";
  /** The dialog box's style class, by which tests and styles tell the confirmations apart. */
  className?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  const focused = useRef(focus);
  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: () => cancel.current(), element: ref.current });
    ref.current?.querySelector<HTMLButtonElement>(focused.current === "cancel" ? "button[data-cancel]" : "button[data-confirm]")?.focus();
    return remove;
  }, []);
  return (
    <div className="fixed inset-0 z-[800] flex items-center justify-center bg-black/30">
      <div
        ref={ref}
        role="alertdialog"
        aria-modal="true"
        aria-label={message}
        className={`${className} w-[22rem] max-w-[90vw] rounded-lg border border-neutral-200 bg-white p-4 text-sm shadow-xl dark:border-neutral-700 dark:bg-neutral-800`}
      >
        <p className={`${detail ? "mb-2" : "mb-4"} break-words`}>{message}</p>
        {detail && <p className="tw-confirm-detail mb-4 break-all text-xs text-neutral-500">{detail}</p>}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            data-cancel=""
            className="rounded px-3 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-700"
            onClick={onCancel}
          >
            {translate("common.cancel")}
          </button>
          <button
            type="button"
            data-confirm=""
            className={`rounded px-3 py-1 text-white ${destructive ? "bg-red-600 hover:bg-red-700" : "bg-blue-600 hover:bg-blue-700"}`}
            onClick={onConfirm}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
