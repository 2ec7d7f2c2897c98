// A panel's tab strip: tabs laid out by the strip rule (widths, close buttons, a window of tabs
// around the active one with an overflow menu), selected by click, Enter or Space.

import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Ellipsis, X } from "lucide-react";
import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { layoutStrip, OVERFLOW_BUTTON, TAB_CLOSE, TAB_PAD } from "../lib/tabStrip";
import { ContextMenu } from "./ContextMenu";
import type { MenuRow } from "../lib/commands";

export interface StripItem {
  id: string;
  label: string;
  title: string;
  icon?: ReactNode;
}

/** Label widths, measured with the strip's font (a canvas, so no layout is forced). */
function measureLabels(labels: string[], el: HTMLElement | null): number[] {
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext?.("2d");
  if (!ctx) return labels.map((l) => l.length * 7);
  ctx.font = el ? getComputedStyle(el).font || "12px sans-serif" : "12px sans-serif";
  return labels.map((l) => Math.ceil(ctx.measureText(l).width));
}

export function TabStrip({
  items,
  active,
  onSelect,
  onClose,
  closeLabel,
}: {
  items: StripItem[];
  active: string | null;
  onSelect: (id: string) => void;
  onClose: (id: string) => void;
  closeLabel: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [labels, setLabels] = useState<number[]>([]);
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);
  const key = items.map((i) => i.label).join("\u0000");
  useLayoutEffect(() => {
    setLabels(measureLabels(items.map((i) => i.label), box.current));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const activeIndex = Math.max(0, items.findIndex((i) => i.id === active));
  const layout = layoutStrip(width, labels.length === items.length ? labels : items.map(() => 0), activeIndex);

  return (
    <div ref={box} role="tablist" className="tw-tab-strip flex h-full min-w-0 items-center gap-1 overflow-hidden pl-1 text-xs">
      {layout.widths.map((w, k) => {
        const item = items[layout.start + k];
        if (!item) return null;
        const isActive = item.id === active;
        return (
          <div
            key={item.id}
            role="tab"
            aria-selected={isActive}
            tabIndex={isActive ? 0 : -1}
            data-fading={layout.fading[k] ? "true" : undefined}
            className={`tw-strip-tab flex h-6 shrink-0 items-center rounded ${isActive ? "bg-neutral-200 dark:bg-neutral-700" : "hover:bg-neutral-100 dark:hover:bg-neutral-800"}`}
            style={{ width: w, paddingLeft: TAB_PAD / 2, paddingRight: TAB_PAD / 2 }}
            title={item.title}
            onClick={() => onSelect(item.id)}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                onSelect(item.id);
              }
            }}
          >
            <span
              className="min-w-0 flex-1 overflow-hidden whitespace-nowrap"
              style={layout.fading[k] ? { maskImage: "linear-gradient(to right, black calc(100% - 12px), transparent)" } : undefined}
            >
              {item.label}
            </span>
            {layout.closes[k] && (
              <button
                type="button"
                className="ml-1 flex shrink-0 items-center justify-center rounded hover:bg-neutral-300 dark:hover:bg-neutral-600"
                style={{ width: TAB_CLOSE, height: TAB_CLOSE }}
                aria-label={closeLabel}
                {...tipAttributes(closeLabel)}
                onClick={(e) => {
                  e.stopPropagation();
                  onClose(item.id);
                }}
              >
                <X size={12} />
              </button>
            )}
          </div>
        );
      })}
      {layout.overflow && (
        <button
          type="button"
          className="tw-strip-overflow flex h-6 shrink-0 items-center justify-center rounded hover:bg-neutral-100 dark:hover:bg-neutral-800"
          style={{ width: OVERFLOW_BUTTON }}
          aria-label={translate("tab.overflowMenu")}
          {...tipAttributes(translate("tab.overflowMenu"))}
          onClick={(e) => {
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            setMenu({
              x: r.left,
              y: r.bottom,
              rows: items.map((i) => ({ id: i.id, label: i.label, active: i.id === active, onSelect: () => onSelect(i.id) })),
            });
          }}
        >
          <Ellipsis size={14} />
        </button>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </div>
  );
}
