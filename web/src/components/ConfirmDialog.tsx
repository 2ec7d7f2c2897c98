// A small modal confirmation: a message, Cancel and one confirming button (destructive when asked).

import { useEffect, useRef } from "react";
import { pushLayer } from "../lib/layers";
import { translate } from "../lib/i18n";

export function ConfirmDialog({
  message,
  confirmLabel,
  destructive = false,
  onConfirm,
  onCancel,
}: {
  message: string;
  confirmLabel: string;
  destructive?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: () => cancel.current(), element: ref.current });
    ref.current?.querySelector<HTMLButtonElement>("button[data-confirm]")?.focus();
    return remove;
  }, []);
  return (
    <div className="fixed inset-0 z-[800] flex items-center justify-center bg-black/30">
      <div
        ref={ref}
        role="alertdialog"
        aria-modal="true"
        aria-label={message}
        className="tw-confirm w-[22rem] rounded-lg border border-neutral-200 bg-white p-4 text-sm shadow-xl dark:border-neutral-700 dark:bg-neutral-800"
      >
        <p className="mb-4 break-words">{message}</p>
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded px-3 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-700" onClick={onCancel}>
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
