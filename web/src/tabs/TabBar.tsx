// The tab bar: one tab per entry, the preview tab in italics, a close button (or the dirty dot),
// drag to reorder, and the tab menu.

import { useEffect, useRef, useState } from "react";
import { getCommand, menuItemsFor, runCommand, withShortcut, type MenuRow } from "../lib/commands";
import { tabMenu } from "../commands/catalogue";
import { useClock, agoText } from "../lib/clock";
import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { useDocumentFields } from "../documents/documentStore";
import { ContextMenu } from "../components/ContextMenu";
import { useWorkspace, workspace as defaultWorkspace, type Workspace } from "../workspace/workspaceStore";
import { baseName, parentDir } from "../homes/paths";
import { InlineNameInput } from "../components/InlineNameInput";
import { homeModel } from "../files/homeModel";
import { nameProblem, noteName } from "../files/names";
import { renameEntry } from "../files/ops";
import { usePresenceCounts } from "./watchPresence";

export const DRAG_START_PX = 4;
export const DROP_BAND_PX = 24;

/** The gap under the pointer: the index of the first tab whose middle lies right of it. */
export function gapAt(pointerX: number, middles: number[]): number {
  const i = middles.findIndex((m) => m > pointerX);
  return i < 0 ? middles.length : i;
}

/** The target index of a tab dragged from `from` and released at `gap`. */
export function dropIndex(from: number, gap: number): number {
  return gap > from ? gap - 1 : gap;
}

interface Drag {
  from: number;
  startX: number;
  active: boolean;
  gap: number;
  pointerId: number;
}

/** Runs a function in the next animation frame (or soon, where there are none); cancellable. */
function nextFrame(fn: () => void): { cancel: () => void } {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(fn);
    return { cancel: () => cancelAnimationFrame(id) };
  }
  const id = setTimeout(fn, 0);
  return { cancel: () => clearTimeout(id) };
}

/** The tab's name field: the note name rule, checked against the names of the tab's folder. */
function TabRenameField({ ws, path }: { ws: Workspace; path: string }) {
  const [names, setNames] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    if (ws.state.entered) {
      void homeModel.listDir(ws.state.home.root, parentDir(path), { onError: "ignore" }).then((entries) => {
        if (live && entries) setNames(entries.map((e) => e.name));
      });
    }
    return () => {
      live = false;
    };
  }, [ws, path]);
  const own = baseName(path);
  return (
    <InlineNameInput
      variant="tab"
      initial={own}
      validate={(name) => nameProblem(noteName(name), names, { own })}
      submit={async (name) => {
        const final = noteName(name);
        if (final !== own) await renameEntry(ws, { path, is_dir: false }, final);
      }}
      onClose={() => {
        if (ws.state.renameRequest !== null) ws.patch({ renameRequest: null });
      }}
    />
  );
}

export default function TabBar({ ws = defaultWorkspace }: { ws?: Workspace }) {
  const tabs = useWorkspace(ws, (s) => s.tabs);
  const renameRequest = useWorkspace(ws, (s) => s.renameRequest);
  const presence = usePresenceCounts(ws.presence);
  const doc = useDocumentFields(["path", "dirty", "lastSavedAt"], ws.docs);
  const now = useClock("minute", doc.lastSavedAt !== null);
  const strip = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const suppressClick = useRef(false);
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);

  const [hidden, setHidden] = useState({ left: false, right: false });

  // Geometry is read in the next animation frame, where the layout is brought up to date anyway:
  // read right after a commit, it would lay out a document the editor is still showing.
  useEffect(() => {
    const frame = nextFrame(() =>
      strip.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest", inline: "nearest" }),
    );
    return frame.cancel;
  }, [doc.path, tabs.length]);

  // Tabs hidden on a side (by more than 1 px) fade that side out and bring the "All tabs" menu.
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const measure = () => {
      const left = el.scrollLeft > 1;
      const right = el.scrollWidth - el.clientWidth - el.scrollLeft > 1;
      setHidden((h) => (h.left === left && h.right === right ? h : { left, right }));
    };
    const first = nextFrame(measure);
    el.addEventListener("scroll", measure, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      first.cancel();
      el.removeEventListener("scroll", measure);
      ro?.disconnect();
    };
  }, [tabs.length]);

  const middles = (): number[] =>
    Array.from(strip.current?.querySelectorAll<HTMLElement>("[data-tab-index]") ?? []).map((el) => {
      const r = el.getBoundingClientRect();
      return r.left + r.width / 2;
    });

  const markerLeft = (gap: number): number | null => {
    const els = Array.from(strip.current?.querySelectorAll<HTMLElement>("[data-tab-index]") ?? []);
    const box = strip.current?.getBoundingClientRect();
    if (els.length === 0 || !box) return null;
    const x =
      gap >= els.length
        ? els[els.length - 1].getBoundingClientRect().right
        : gap === 0
          ? els[0].getBoundingClientRect().left
          : (els[gap - 1].getBoundingClientRect().right + els[gap].getBoundingClientRect().left) / 2;
    return x - box.left + (strip.current?.scrollLeft ?? 0);
  };

  const onPointerDown = (e: React.PointerEvent, index: number) => {
    if (e.button !== 0) return;
    // A drag released away from its tab leaves the click suppression unused; it must not swallow
    // the click of this new press.
    suppressClick.current = false;
    if ((e.target as Element).closest("button")) return;
    setDrag({ from: index, startX: e.clientX, active: false, gap: index, pointerId: e.pointerId });
  };

  const onPointerMove = (e: React.PointerEvent) => {
    if (!drag || e.pointerId !== drag.pointerId) return;
    const active = drag.active || Math.abs(e.clientX - drag.startX) >= DRAG_START_PX;
    if (active && !drag.active) (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    setDrag({ ...drag, active, gap: active ? gapAt(e.clientX, middles()) : drag.gap });
  };

  const onPointerUp = (e: React.PointerEvent) => {
    if (!drag || e.pointerId !== drag.pointerId) return;
    if (drag.active) {
      suppressClick.current = true;
      const box = strip.current?.getBoundingClientRect();
      const near = box && e.clientY >= box.top - DROP_BAND_PX && e.clientY <= box.bottom + DROP_BAND_PX;
      if (near) ws.reorderTab(drag.from, dropIndex(drag.from, gapAt(e.clientX, middles())));
    }
    setDrag(null);
  };

  const openMenu = (e: React.MouseEvent, path: string) => {
    e.preventDefault();
    const rows = menuItemsFor(tabMenu(path));
    if (rows.length > 0) setMenu({ x: e.clientX, y: e.clientY, rows });
  };

  const marker = drag?.active ? markerLeft(drag.gap) : null;
  const fade = (side: "left" | "right") => (side === "left" ? "transparent 0, black 12px" : "black calc(100% - 12px), transparent 100%");
  const mask =
    hidden.left || hidden.right
      ? `linear-gradient(to right, ${hidden.left ? fade("left") : "black 0"}, ${hidden.right ? fade("right") : "black 100%"})`
      : undefined;

  const openAllTabs = (e: React.MouseEvent) => {
    const rows: MenuRow[] = tabs.map((t) => ({
      id: "tab.activate",
      label: baseName(t.path),
      active: t.path === doc.path,
      onSelect: () => runCommand("tab.activate", { path: t.path }),
    }));
    const box = (e.currentTarget as Element).getBoundingClientRect();
    setMenu({ x: box.left, y: box.bottom, rows });
  };

  return (
    <div className="tw-tabbar relative flex min-w-0 flex-1 items-stretch">
      <div
        ref={strip}
        role="tablist"
        className="tw-tabstrip relative flex min-w-0 flex-1 items-stretch overflow-x-auto [scrollbar-width:none] [&::-webkit-scrollbar]:hidden"
        style={mask ? { maskImage: mask, WebkitMaskImage: mask } : undefined}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => setDrag(null)}
      >
        {tabs.map((tab, index) => {
          const active = tab.path === doc.path;
          const dirty = active && doc.dirty;
          const tip = active && doc.lastSavedAt !== null ? translate("saved.ago", { ago: agoText(now - doc.lastSavedAt) }) : tab.path;
          return (
            <div
              key={tab.path}
              role="tab"
              aria-selected={active}
              data-tab-index={index}
              data-path={tab.path}
              data-pinned={tab.pinned ? "true" : "false"}
              className={`tw-tab group relative flex max-w-[160px] shrink-0 cursor-default select-none items-center gap-1 border-r border-neutral-200 px-3 text-sm dark:border-neutral-700 ${
                active ? "bg-white dark:bg-neutral-800" : "bg-neutral-100 text-neutral-500 dark:bg-neutral-900"
              } ${tab.pinned ? "" : "italic"}`}
              {...tipAttributes(tip)}
              onPointerDown={(e) => onPointerDown(e, index)}
              onClick={() => {
                if (suppressClick.current) {
                  suppressClick.current = false;
                  return;
                }
                runCommand("tab.activate", { path: tab.path });
              }}
              onDoubleClick={() => {
                if (tab.pinned) runCommand("file.rename", { path: tab.path, surface: "tab" });
                else runCommand("tab.pin", { path: tab.path });
              }}
              onAuxClick={(e) => {
                if (e.button === 1) runCommand("tab.close", { path: tab.path });
              }}
              onContextMenu={(e) => openMenu(e, tab.path)}
            >
              {(tab.session !== undefined || Object.hasOwn(presence, tab.path)) && <span className="tw-agent-dot h-1.5 w-1.5 shrink-0 rounded-full bg-violet-500" />}
              {renameRequest === tab.path ? (
                <TabRenameField ws={ws} path={tab.path} />
              ) : (
                <span className="tw-tab-label truncate">{baseName(tab.path)}</span>
              )}
              <span className="relative ml-1 flex h-4 w-4 shrink-0 items-center justify-center">
                {dirty && <span className="tw-dirty-dot h-2 w-2 rounded-full bg-neutral-500 group-hover:hidden group-focus-within:hidden" />}
                <button
                  type="button"
                  className={`tw-tab-close absolute inset-0 rounded text-neutral-500 opacity-0 hover:bg-neutral-200 focus:opacity-100 group-hover:opacity-100 dark:hover:bg-neutral-700`}
                  aria-label={translate("tab.close")}
                  onClick={(e) => {
                    e.stopPropagation();
                    runCommand("tab.close", { path: tab.path });
                  }}
                >
                  ×
                </button>
              </span>
            </div>
          );
        })}
        {marker !== null && (
          <div className="tw-drop-marker pointer-events-none absolute bottom-0 top-0 w-0.5 bg-blue-500" style={{ left: marker - 1 }} />
        )}
      </div>
      {(hidden.left || hidden.right) && (
        <button
          type="button"
          className="tw-all-tabs shrink-0 px-2 text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-800"
          {...tipAttributes(translate("tab.overflowMenu"))}
          onClick={openAllTabs}
        >
          ⌄
        </button>
      )}
      {getCommand("file.newTab") && (
        <button
          type="button"
          className="tw-new-tab shrink-0 px-2 text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-800"
          {...tipAttributes(withShortcut(translate("cmd.newTab"), "file.newTab"))}
          onClick={() => runCommand("file.newTab")}
        >
          +
        </button>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </div>
  );
}
