// Under the IPC double only: a bare virtualised list of tree rows, the baseline the file tree's
// benchmark measures the tree against in the same page.

import { createElement, useRef } from "react";
import { createRoot } from "react-dom/client";
import { useVirtualizer } from "@tanstack/react-virtual";

const ROW = 24;

function BareList({ rows }: { rows: string[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 12 });
  return createElement(
    "div",
    { ref: scroller, className: "tw-bare-list", style: { height: "100%", overflowY: "auto" } },
    createElement(
      "div",
      { style: { height: v.getTotalSize(), position: "relative" } },
      v.getVirtualItems().map((item) =>
        createElement(
          "div",
          {
            key: item.key,
            className: "tw-bare-row",
            style: { position: "absolute", top: 0, left: 0, right: 0, height: ROW, transform: `translateY(${item.start}px)` },
          },
          rows[item.index],
        ),
      ),
    ),
  );
}

export function installTreeBench(): void {
  (window as unknown as { __twTreeBench: unknown }).__twTreeBench = {
    /** Mounts (or updates) a bare list of these row labels in `parent`. */
    mount(parent: HTMLElement) {
      const root = createRoot(parent);
      return { render: (rows: string[]) => root.render(createElement(BareList, { rows })), unmount: () => root.unmount() };
    },
  };
}
