// The shortcut cheat sheet: every shortcut of the registry and the native menus, by group, with a
// search field that filters the labels by the palette's fuzzy score.

import { useEffect, useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import { shortcutRows } from "../lib/commands";
import { translate, type TranslationKey } from "../lib/i18n";
import { pushLayer } from "../lib/layers";
import { tipAttributes } from "../lib/tooltips";
import { comboParts, sheetGroups } from "./cheatSheet";

export default function CheatSheet({ onClose }: { onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const rows = useMemo(() => shortcutRows(), []);
  const [query, setQuery] = useState("");
  const groups = sheetGroups(rows, query);

  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: () => close.current(), element: dialog.current });
    input.current?.focus();
    return remove;
  }, []);

  return (
    <div className="tw-cheatsheet-scrim fixed inset-0 z-40 flex items-start justify-center bg-black/30 pt-12" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={translate("sc.title")}
        className="tw-cheatsheet flex max-h-[80vh] w-[640px] max-w-[92vw] flex-col rounded-lg bg-white text-neutral-800 shadow-xl dark:bg-neutral-900 dark:text-neutral-100"
      >
        <div className="flex items-center gap-3 border-b border-neutral-200 px-4 py-2 dark:border-neutral-700">
          <h2 className="text-base font-semibold whitespace-nowrap">{translate("sc.title")}</h2>
          <input
            ref={input}
            className="tw-cheatsheet-search min-w-0 flex-1 rounded border border-neutral-300 bg-transparent px-2 py-1 text-sm dark:border-neutral-600"
            placeholder={translate("sc.searchPlaceholder")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <button type="button" className="rounded p-1 hover:bg-neutral-100 dark:hover:bg-neutral-800" aria-label={translate("tab.close")} {...tipAttributes(translate("tab.close"))} onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="overflow-y-auto px-4 py-3">
          {groups.length === 0 ? (
            <div className="tw-cheatsheet-empty py-6 text-center text-sm text-neutral-500">{translate("palette.noResults")}</div>
          ) : (
            <div className="columns-2 gap-6">
              {groups.map((g) => (
                <section key={g.group} className="tw-cheatsheet-group mb-3 break-inside-avoid" data-group={g.group}>
                  <h3 className="mb-1 text-[11px] font-semibold tracking-wide text-neutral-500 uppercase">{translate(`sc.group.${g.group}` as TranslationKey)}</h3>
                  {g.rows.map((r, i) => (
                    <div key={i} className="tw-cheatsheet-row flex items-center gap-2 py-0.5 text-sm">
                      <span className="min-w-0 flex-1 truncate">{r.label}</span>
                      <span className="flex shrink-0 items-center gap-1">
                        {comboParts(r).map((part, j) =>
                          j % 2 === 1 ? (
                            <span key={j} className="text-xs text-neutral-400">
                              {part}
                            </span>
                          ) : (
                            <kbd key={j} className="tw-keycap rounded border border-neutral-300 px-1 text-[11px] dark:border-neutral-600">
                              {part}
                            </kbd>
                          ),
                        )}
                      </span>
                    </div>
                  ))}
                </section>
              ))}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
