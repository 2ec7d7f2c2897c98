// The dialog of a dangerous confirmation: modal over the window, the message, a muted detail that
// may break anywhere, Cancel (focused) and the confirming button in the destructive style. Escape
// and the close-tab shortcut answer no; a click on the dimmed surroundings does nothing.

import { useEffect, useRef } from "react";
import { pushLayer } from "../lib/layers";
import { translate } from "../lib/i18n";
import { useStore } from "../lib/store";
import { dangerRequest, type ShownDanger } from "../terminals/confirm";

function Dialog({ request }: { request: ShownDanger }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: () => request.answer(false), element: ref.current });
    ref.current?.querySelector<HTMLButtonElement>("button[data-cancel]")?.focus();
    return remove;
  }, [request]);
  return (
    <div className="fixed inset-0 z-[800] flex items-center justify-center bg-black/30">
      <div
        ref={ref}
        role="alertdialog"
        aria-modal="true"
        aria-label={request.message}
        className="tw-confirm-danger w-[20rem] max-w-[90vw] rounded-lg border border-neutral-200 bg-white p-4 text-sm shadow-xl dark:border-neutral-700 dark:bg-neutral-800"
      >
        <p className="mb-2 break-words">{request.message}</p>
        {request.detail && <p className="tw-confirm-detail mb-3 break-all text-xs text-neutral-500">{request.detail}</p>}
        <div className="mt-3 flex justify-end gap-2">
          <button
            type="button"
            data-cancel=""
            className="rounded px-3 py-1 hover:bg-neutral-100 dark:hover:bg-neutral-700"
            onClick={() => request.answer(false)}
          >
            {translate("common.cancel")}
          </button>
          <button
            type="button"
            data-confirm=""
            className="rounded bg-red-600 px-3 py-1 text-white hover:bg-red-700"
            onClick={() => request.answer(true)}
          >
            {request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ConfirmDanger() {
  const request = useStore(dangerRequest);
  return request ? <Dialog key={request.seq} request={request} /> : null;
}
