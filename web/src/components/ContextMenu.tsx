// A small pointer menu of command rows, drawn at a point and dismissed by Escape, a click
// elsewhere, choosing an item, a scroll outside it, a resize or the window losing the focus. Menus stack above the editor's own panels (find, which the editor
// draws at z-index 300) and toasts, and below tooltips.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { MenuRow } from "../lib/commands";
import { pushLayer } from "../lib/layers";

export function ContextMenu({ x, y, rows, onClose }: { x: number; y: number; rows: MenuRow[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const [at, setAt] = useState({ x, y });

  // The menu stays inside the window: moved up or left by what would stick out.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const nx = Math.max(0, Math.min(x, window.innerWidth - r.width));
    const ny = Math.max(0, Math.min(y, window.innerHeight - r.height));
    setAt((p) => (p.x === nx && p.y === ny ? p : { x: nx, y: ny }));
  }, [x, y, rows.length]);

  useEffect(() => {
    // A menu alone is not modal: it only joins the layer stack so that Escape closes it.
    const remove = pushLayer({ modal: false, dismiss: () => close.current(), element: ref.current });
    const onDown = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close.current();
    };
    // The menu is drawn at a point of the window: once what it was opened on scrolls away, the
    // window changes size or loses the focus, that point means nothing any more. A scroll inside
    // the menu itself keeps it.
    const onScroll = (e: Event) => {
      if (!(ref.current && e.target instanceof Node && ref.current.contains(e.target))) close.current();
    };
    const onGone = () => close.current();
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", onGone);
    window.addEventListener("blur", onGone);
    ref.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", onGone);
      window.removeEventListener("blur", onGone);
      remove();
    };
  }, []);

  return (
    <div
      ref={ref}
      role="menu"
      className="tw-context-menu fixed z-[900] min-w-[12rem] rounded-md border border-neutral-200 bg-white py-1 text-sm shadow-lg dark:border-neutral-700 dark:bg-neutral-800"
      style={{ left: at.x, top: at.y }}
    >
      {rows.map((row, i) =>
        "separator" in row ? (
          <div key={`sep${i}`} role="separator" className="my-1 border-t border-neutral-200 dark:border-neutral-700" />
        ) : (
          <button
            key={row.id + i}
            type="button"
            role="menuitem"
            disabled={row.disabled !== undefined}
            title={row.disabled}
            className={`flex w-full items-center gap-2 px-3 py-1 text-left hover:bg-neutral-100 disabled:opacity-50 dark:hover:bg-neutral-700 ${row.danger ? "text-red-600" : ""}`}
            onClick={() => {
              close.current();
              row.onSelect();
            }}
          >
            {row.icon !== undefined && <span className="tw-menu-icon flex shrink-0 items-center">{row.icon as ReactNode}</span>}
            <span className="tw-menu-label flex-1 whitespace-nowrap">
              {row.active ? "✓ " : ""}
              {row.label}
            </span>
            {row.trailing !== undefined && row.trailing !== null && (
              <span className="tw-menu-trailing shrink-0 text-xs text-neutral-500">{row.trailing as ReactNode}</span>
            )}
          </button>
        ),
      )}
    </div>
  );
}
