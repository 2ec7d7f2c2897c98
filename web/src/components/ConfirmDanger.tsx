// The dialog of a dangerous confirmation (a busy terminal session to end, a quit with sessions
// running): the shared confirmation with the request's message and detail, destructive, Cancel
// focused. Escape and the close-tab shortcut answer no.

import { useStore } from "../lib/store";
import { dangerRequest } from "../terminals/confirm";
import { ConfirmDialog } from "./ConfirmDialog";

export function ConfirmDanger() {
  const request = useStore(dangerRequest);
  if (!request) return null;
  return (
    <ConfirmDialog
      key={request.seq}
      className="tw-confirm-danger"
      message={request.message}
      detail={request.detail}
      confirmLabel={request.confirmLabel}
      destructive
      focus="cancel"
      onConfirm={() => request.answer(true)}
      onCancel={() => request.answer(false)}
    />
  );
}
