// The outline panel: one virtualised row per heading of the active document; a click jumps there.

import { memo, useContext, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Heading } from "lucide-react";
import { runCommand } from "../lib/commands";
import { translate } from "../lib/i18n";
import { outlineItems, type OutlineItem } from "../editor/outlineFeed";
import { PanelHostContext } from "../components/panelHost";
import { HEAD_PX } from "../workspace/layout";
import type { Workspace } from "../workspace/workspaceStore";

export const OUTLINE_ROW_PX = 24;

export function useOutlineItems() {
  return useSyncExternalStore(outlineItems.subscribe, outlineItems.get, outlineItems.get);
}

const HEADING_ICON = <Heading size={12} className="shrink-0 text-neutral-400" />;

/**
 * One heading's row. It is drawn again only when its text, level or place changes: an edit that
 * moves the offsets of the headings after it does not redraw them (a click reads the offset then).
 */
const OutlineRow = memo(function OutlineRow({ text, level, top, index, items }: { text: string; level: number; top: number; index: number; items: { current: readonly OutlineItem[] } }) {
  return (
    <button
      type="button"
      className="tw-outline-row absolute left-0 right-0 flex items-center gap-1 truncate text-left hover:bg-neutral-100 dark:hover:bg-neutral-800"
      style={{ top: 0, height: OUTLINE_ROW_PX, transform: `translateY(${top}px)`, paddingLeft: 12 + 14 * (level - 1) }}
      title={text}
      onClick={() => {
        const item = items.current[index];
        if (item) runCommand("outline.jump", { pos: item.from });
      }}
    >
      {HEADING_ICON}
      <span className="truncate">{text}</span>
    </button>
  );
});

export default function OutlinePanel({ part = "body" }: { ws: Workspace; part?: "head" | "body" }) {
  const items = useOutlineItems();
  const current = useRef(items);
  current.current = items;
  const scroller = useRef<HTMLDivElement>(null);
  const host = useContext(PanelHostContext);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => OUTLINE_ROW_PX,
    overscan: 12,
  });
  const report = host?.reportHeight;
  useLayoutEffect(() => {
    report?.(HEAD_PX + Math.max(1, items.length) * OUTLINE_ROW_PX);
  }, [report, items.length]);
  useLayoutEffect(() => () => report?.(null), [report]);

  if (part === "head") return null;
  if (items.length === 0) {
    return <div className="tw-outline-empty px-3 py-2 text-xs text-neutral-500">{translate("outline.empty")}</div>;
  }
  return (
    <div ref={scroller} className="tw-outline min-h-0 flex-1 overflow-y-auto text-sm">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => {
          const item = items[v.index];
          return <OutlineRow key={v.key} text={item.text} level={item.level} top={v.start} index={v.index} items={current} />;
        })}
      </div>
    </div>
  );
}
