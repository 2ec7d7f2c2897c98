// The toast list over the bottom right of the editor area, and the full-width banner strip.

import { notices as defaultNotices, type Notice, type NoticeAction, type NoticeStore } from "../lib/notices";
import { useStore } from "../lib/store";
import { translate } from "../lib/i18n";
import { runCommand } from "../lib/commands";
import { tipAttributes } from "../lib/tooltips";

const KIND_STYLE: Record<Notice["kind"], string> = {
  success: "border-emerald-500/40",
  info: "border-sky-500/40",
  error: "border-red-500/50",
};

function CloseButton({ onClose }: { onClose: () => void }) {
  return (
    <button
      type="button"
      className="tw-notice-close ml-1 rounded px-1 text-neutral-500 hover:bg-neutral-200 dark:hover:bg-neutral-700"
      onClick={onClose}
      {...tipAttributes(translate("notice.dismiss"), true)}
    >
      ×
    </button>
  );
}

function ActionButton({ action, onDone }: { action: NoticeAction; onDone?: () => void }) {
  return (
    <button
      type="button"
      className={
        action.main
          ? "rounded bg-blue-600 px-2 py-0.5 text-sm font-medium text-white hover:bg-blue-700"
          : "rounded px-2 py-0.5 text-sm underline-offset-2 hover:underline"
      }
      onClick={() => {
        runCommand(action.command, action.ctx ?? {}, { source: "ui" });
        onDone?.();
      }}
    >
      {action.label}
    </button>
  );
}

export function ToastList({ store = defaultNotices }: { store?: NoticeStore }) {
  const list = useStore(store.store);
  return (
    <div
      role="status"
      aria-live="polite"
      className="tw-toasts pointer-events-none absolute bottom-3 right-3 z-[800] flex max-w-[28rem] flex-col items-end gap-2"
    >
      {list.map((n) => (
        <div
          key={n.id}
          data-notice-id={n.id}
          data-kind={n.kind}
          className={`tw-toast pointer-events-auto flex items-start gap-2 rounded-md border bg-white px-3 py-2 text-sm shadow-md dark:bg-neutral-800 dark:text-neutral-100 ${KIND_STYLE[n.kind]}`}
        >
          <span className="tw-toast-msg whitespace-pre-wrap break-words">{n.msg}</span>
          {n.count > 1 && <span className="tw-toast-count shrink-0 text-neutral-500">×{n.count}</span>}
          {n.action && <ActionButton action={n.action} />}
          {n.dismissible && <CloseButton onClose={() => store.dismiss(n.id)} />}
        </div>
      ))}
    </div>
  );
}

export interface BannerProps {
  msg: string;
  kind?: Notice["kind"];
  actions?: NoticeAction[];
  onClose?: () => void;
}

/** A message-and-actions row drawn full width above the editor. */
export function Banner({ msg, kind = "info", actions = [], onClose }: BannerProps) {
  return (
    <div
      data-kind={kind}
      className={`tw-banner flex items-center gap-3 border-b px-3 py-1.5 text-sm ${KIND_STYLE[kind]} bg-neutral-50 dark:bg-neutral-900`}
    >
      <span className="min-w-0 flex-1 truncate">{msg}</span>
      {actions.map((a) => (
        <ActionButton key={a.command + a.label} action={a} />
      ))}
      {onClose && <CloseButton onClose={onClose} />}
    </div>
  );
}
