// The outline panel: one virtualised row per heading of the active document; a click jumps there.

import { useContext, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Heading } from "lucide-react";
import { runCommand } from "../lib/commands";
import { translate } from "../lib/i18n";
import { outlineItems } from "../editor/outlineFeed";
import { PanelHostContext } from "../components/panelHost";
import { HEAD_PX } from "../workspace/layout";
import type { Workspace } from "../workspace/workspaceStore";

export const OUTLINE_ROW_PX = 24;

export function useOutlineItems() {
  return useSyncExternalStore(outlineItems.subscribe, outlineItems.get, outlineItems.get);
}

export default function OutlinePanel({ part = "body" }: { ws: Workspace; part?: "head" | "body" }) {
  const items = useOutlineItems();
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
          return (
            <button
              key={v.key}
              type="button"
              className="tw-outline-row absolute left-0 right-0 flex items-center gap-1 truncate text-left hover:bg-neutral-100 dark:hover:bg-neutral-800"
              style={{ top: 0, height: OUTLINE_ROW_PX, transform: `translateY(${v.start}px)`, paddingLeft: 12 + 14 * (item.level - 1) }}
              title={item.text}
              onClick={() => runCommand("outline.jump", { pos: item.from })}
            >
              <Heading size={12} className="shrink-0 text-neutral-400" />
              <span className="truncate">{item.text}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
