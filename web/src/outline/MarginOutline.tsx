// The margin outline: a small floating copy of the outline over the editor's left margin, shown
// while the text column stands far enough from the editor's edge; its current row stays centred
// while the editor scrolls.

import { memo, useEffect, useRef, useState } from "react";
import type { EditorView } from "@codemirror/view";
import { runCommand } from "../lib/commands";
import { activeEditor } from "../editor/handle";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import { useOutlineItems } from "./OutlinePanel";
import { centredOffset, currentHeadingBy, marginShown, MARGIN_ROW_PX, MARGIN_ROWS, type OutlineItem } from "./marginOutline";

/**
 * One heading's row, drawn again only when its text, level, place or currency changes; a click
 * reads the heading's offset of now.
 */
const MarginRow = memo(function MarginRow({ text, level, index, current, items }: { text: string; level: number; index: number; current: boolean; items: { current: readonly OutlineItem[] } }) {
  return (
    <button
      type="button"
      data-current={current ? "true" : undefined}
      className={`absolute left-0 right-0 block truncate text-left hover:text-blue-600 ${
        current ? "font-semibold text-neutral-900 dark:text-neutral-100" : "text-neutral-500"
      }`}
      style={{ top: index * MARGIN_ROW_PX, height: MARGIN_ROW_PX, lineHeight: `${MARGIN_ROW_PX}px`, paddingLeft: 11 * (level - 1) }}
      title={text}
      onClick={() => {
        const item = items.current[index];
        if (item) runCommand("outline.jump", { pos: item.from });
      }}
    >
      {text}
    </button>
  );
});

export function MarginOutline({ ws, area }: { ws: Workspace; area: React.RefObject<HTMLElement | null> }) {
  const enabled = useWorkspace(ws, (s) => s.outlineOverlay);
  const items = useOutlineItems();
  const itemsNow = useRef(items);
  itemsNow.current = items;
  const [distance, setDistance] = useState(0);
  const [shown, setShown] = useState(false);
  const [current, setCurrent] = useState(0);
  const [hover, setHover] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const list = useRef<HTMLDivElement>(null);

  // The distance from the editor area's left edge to the text's, measured on every resize.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => {
      const content = el.querySelector(".cm-content") as HTMLElement | null;
      const line = el.querySelector(".cm-line") as HTMLElement | null;
      if (!content) return;
      const base = el.getBoundingClientRect().left;
      const left = (line ?? content).getBoundingClientRect().left;
      const pad = line ? parseFloat(getComputedStyle(line).paddingLeft) || 0 : 0;
      setDistance(left + pad - base);
    };
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [area, items.length]);

  const visible = marginShown(enabled, items.length, distance, shown);
  useEffect(() => setShown(visible), [visible]);

  // The current row follows the editor's scrolling.
  useEffect(() => {
    if (!visible) return;
    const view = activeEditor()?.view as EditorView | undefined;
    if (!view) return;
    const update = () => {
      const top = view.scrollDOM.getBoundingClientRect().top;
      const docTop = view.documentTop;
      const len = view.state.doc.length;
      setCurrent(currentHeadingBy(items.length, (i) => view.lineBlockAt(Math.min(items[i].from, len)).top + docTop - top));
    };
    update();
    view.scrollDOM.addEventListener("scroll", update, { passive: true });
    return () => view.scrollDOM.removeEventListener("scroll", update);
  }, [visible, items]);

  useEffect(() => {
    if (hover || !list.current) return;
    const top = centredOffset(current, items.length);
    list.current.scrollTop = top;
    setScrollTop(top);
  }, [current, hover, items.length]);

  if (!visible) return null;
  const fades = !hover && items.length > MARGIN_ROWS;
  const rowsHigh = MARGIN_ROWS * MARGIN_ROW_PX;
  const height = hover
    ? Math.max(rowsHigh, Math.min(items.length * MARGIN_ROW_PX, Math.round(window.innerHeight * 0.62)))
    : Math.min(rowsHigh, items.length * MARGIN_ROW_PX);
  const first = Math.max(0, Math.floor(scrollTop / MARGIN_ROW_PX) - 4);
  const last = Math.min(items.length, Math.ceil((scrollTop + height) / MARGIN_ROW_PX) + 4);
  const mask = fades ? "linear-gradient(to bottom, transparent 0, black 16px, black calc(100% - 16px), transparent 100%)" : undefined;
  return (
    <nav
      className="tw-margin-outline absolute z-20 text-xs"
      style={{ left: 12, top: 40, width: 140, opacity: hover ? 1 : 0.6 }}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
    >
      <div
        ref={list}
        style={{ height, overflowY: hover ? "auto" : "hidden", maskImage: mask, WebkitMaskImage: mask }}
        onScroll={(e) => setScrollTop((e.currentTarget as HTMLElement).scrollTop)}
      >
        {/* Only the rows in sight (and a few around them) are drawn. */}
        <div style={{ height: items.length * MARGIN_ROW_PX, position: "relative" }}>
          {items.slice(first, last).map((it, k) => {
            const i = first + k;
            return <MarginRow key={i} text={it.text} level={it.level} index={i} current={i === current} items={itemsNow} />;
          })}
        </div>
      </div>
    </nav>
  );
}
