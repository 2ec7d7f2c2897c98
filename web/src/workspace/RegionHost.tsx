// The side regions: each a vertical stack of panels, docked beside the editor with a splitter on
// its inner edge or floating over it; panel heads (titled on the left, tab-style on the right),
// folding, maximizing, the stack's splitters and the left region's peek.

import { memo, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from "react";
import { ChevronDown, ChevronRight, FilePlus, FolderPlus, Maximize2, Minimize2, RefreshCw, X } from "lucide-react";
import { menuItemsFor, runCommand, type MenuRow } from "../lib/commands";
import { translate, type TranslationKey } from "../lib/i18n";
import { lazyChunk } from "../lib/lazy";
import { tipAttributes } from "../lib/tooltips";
import { shallowEqual, useStoreSelector } from "../lib/store";
import { useDocumentFields } from "../documents/documentStore";
import { PanelHostContext, type PanelHost } from "../components/panelHost";
import { ContextMenu } from "../components/ContextMenu";
import { rootMenu } from "../files/treeMenu";
import { baseName } from "../homes/paths";
import {
  dragSplitter,
  dragWidth,
  panelInfo,
  ratiosAfterDrag,
  stackHeights,
  HEAD_PX,
  LEFT_WIDTH,
  RIGHT_WIDTH,
  SPLITTER_PX,
  type Side,
} from "./layout";
import { useRegionPlan } from "./regionPlan";
import { useWorkspace, type Workspace } from "./workspaceStore";

/** What a panel component is given: its workspace, and which part of it to draw. */
export interface PanelProps {
  ws: Workspace;
  /** Tab-style panels draw their head's strip ("head") and their content ("body") separately. */
  part?: "head" | "body";
}

const PANEL_CHUNKS: Record<string, { Component: ComponentType<PanelProps> }> = {
  home: lazyChunk("WorkspacePanel", () => import("../homes/HomesPanel")) as { Component: ComponentType<PanelProps> },
  files: lazyChunk("Sidebar", () => import("../files/FileTree")) as { Component: ComponentType<PanelProps> },
  outline: lazyChunk("OutlinePanel", () => import("../outline/OutlinePanel")) as { Component: ComponentType<PanelProps> },
  viewer: lazyChunk("ImageViewer", () => import("../viewer/ImageViewer")) as { Component: ComponentType<PanelProps> },
  intercom: lazyChunk("AgentSidebar", () => import("../sidebar/AgentSidebar")) as { Component: ComponentType<PanelProps> },
  terminal: lazyChunk("TerminalPanel", () => import("../terminals/TerminalPanel")) as { Component: ComponentType<PanelProps> },
};

/**
 * A panel's component, drawn again only when its own subscriptions say so: a change of the stack
 * around it (heights, folds, a new home) does not redraw its content.
 */
const PanelPart = memo(function PanelPart({ id, ws, part }: { id: string; ws: Workspace; part: "head" | "body" }) {
  const Chunk = PANEL_CHUNKS[id];
  return Chunk ? <Chunk.Component ws={ws} part={part} /> : null;
});

function HeadButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className="tw-head-action flex h-6 w-6 items-center justify-center rounded text-neutral-500 hover:bg-neutral-200 dark:hover:bg-neutral-700"
      aria-label={label}
      {...tipAttributes(label)}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}

/** A panel's own head actions (shown while it is open). */
function PanelActions({ id }: { id: string }) {
  if (id !== "files") return null;
  return (
    <>
      <HeadButton label={translate("sidebar.newNote")} onClick={() => runCommand("tree.newNote")}>
        <FilePlus size={14} />
      </HeadButton>
      <HeadButton label={translate("sidebar.newFolder")} onClick={() => runCommand("tree.newFolder")}>
        <FolderPlus size={14} />
      </HeadButton>
      <HeadButton label={translate("sidebar.refresh")} onClick={() => runCommand("workspace.refreshTree")}>
        <RefreshCw size={14} />
      </HeadButton>
    </>
  );
}

function TitledHead({ ws, id, folded }: { ws: Workspace; id: string; folded: boolean }) {
  const info = panelInfo(id)!;
  const root = useWorkspace(ws, (s) => s.home.root);
  const title = id === "files" && root !== "" ? baseName(root) || root : translate(info.titleKey as TranslationKey);
  const hint = id === "files" && root !== "" ? root : null;
  const label = (hint ? `${hint} — ` : "") + translate(folded ? "panel.unfold" : "panel.fold");
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);
  // The file tree's head offers the root's menu, as the empty space below its rows does.
  const onContextMenu =
    id === "files" && root !== ""
      ? (e: React.MouseEvent) => {
          e.preventDefault();
          e.stopPropagation();
          setMenu({ x: e.clientX, y: e.clientY, rows: menuItemsFor(rootMenu(root), { source: "context-menu" }) });
        }
      : undefined;
  return (
    <div
      className="tw-panel-head flex shrink-0 items-center gap-1 px-2 text-xs font-semibold uppercase tracking-wide text-neutral-500"
      style={{ height: HEAD_PX }}
      onContextMenu={onContextMenu}
    >
      <button
        type="button"
        className="flex min-w-0 flex-1 items-center gap-1 text-left"
        aria-expanded={!folded}
        aria-label={label}
        {...tipAttributes(label)}
        onClick={() => runCommand("panel.toggleFold", { panel: id })}
      >
        {folded ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
        <span className="truncate">{title}</span>
        {folded && id === "home" && (
          <span className="tw-panel-summary truncate font-normal normal-case text-neutral-400">{baseName(root) || root}</span>
        )}
      </button>
      {!folded && <PanelActions id={id} />}
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </div>
  );
}

function TabHead({ ws, id, maximized, children }: { ws: Workspace; id: string; maximized: boolean; children: ReactNode }) {
  void ws;
  return (
    <div className="tw-panel-head flex shrink-0 items-center gap-1 pr-1" style={{ height: HEAD_PX + 4 }}>
      <div className="min-w-0 flex-1">{children}</div>
      <HeadButton
        label={translate(maximized ? "panel.restore" : "panel.maximize")}
        onClick={() => runCommand("panel.toggleMaximize", { panel: id })}
      >
        {maximized ? <Minimize2 size={13} /> : <Maximize2 size={13} />}
      </HeadButton>
      <HeadButton label={translate("panel.close")} onClick={() => runCommand("panel.close", { panel: id })}>
        <X size={13} />
      </HeadButton>
    </div>
  );
}

/** The stack of one side's panels, sharing its height by their ratios. */
function Stack({ ws, side, panels }: { ws: Workspace; side: Side; panels: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [total, setTotal] = useState(0);
  const [naturals, setNaturals] = useState<Record<string, number>>({});
  const ratios = useWorkspace(ws, (s) => s.stackRatios[side]);
  const maximized = useWorkspace(ws, (s) => s.maximized[side]);
  const folded = useWorkspace(ws, (s) => panels.filter((id) => s.regions.folded.includes(id) || s.windowFolded.includes(id)), shallowEqual);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setTotal(el.clientHeight);
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  const reporters = useMemo(() => {
    const out: Record<string, (h: number | null) => void> = {};
    for (const id of panels) {
      out[id] = (h) =>
        setNaturals((n) => {
          if (h === null) {
            if (!(id in n)) return n;
            const rest = { ...n };
            delete rest[id];
            return rest;
          }
          return n[id] === h ? n : { ...n, [id]: h };
        });
    }
    return out;
  }, [panels.join("|")]); // eslint-disable-line react-hooks/exhaustive-deps

  const stack = panels.map((id) => ({
    id,
    folded: folded.includes(id) || (maximized !== null && maximized !== id && panels.includes(maximized)),
    minHeight: panelInfo(id)!.minHeight,
    natural: naturals[id],
  }));
  const heights = stackHeights(stack, ratios, total, maximized);
  // Each body learns its height with the render that sets it (a list need not wait for its
  // resize observer to draw the rows that now fit).
  const hosts = useMemo(() => {
    const out: Record<string, PanelHost> = {};
    panels.forEach((id, i) => {
      const head = panelInfo(id)!.head === "titled" ? HEAD_PX : HEAD_PX + 4;
      out[id] = { id, reportHeight: reporters[id], bodyHeight: Math.max(0, heights[i] - head) };
    });
    return out;
  }, [reporters, heights.join("|")]); // eslint-disable-line react-hooks/exhaustive-deps

  const startDrag = (e: React.PointerEvent, upper: number, lower: number) => {
    if (e.button !== 0) return;
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    const startY = e.clientY;
    const a = heights[upper];
    const b = heights[lower];
    const move = (ev: PointerEvent) => {
      const next = dragSplitter(a, b, stack[upper].minHeight, stack[lower].minHeight, ev.clientY - startY);
      if (!next) return;
      const sharing: Record<string, number> = {};
      stack.forEach((p, i) => {
        if (!p.folded) sharing[p.id] = i === upper ? next[0] : i === lower ? next[1] : heights[i];
      });
      ws.setStackRatios(side, ratiosAfterDrag(sharing, stack.filter((p) => p.folded).map((p) => p.id), ratios));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };

  return (
    <div ref={box} className="tw-stack flex min-h-0 flex-1 flex-col">
      {stack.map((p, i) => {
        const info = panelInfo(p.id)!;
        const Chunk = PANEL_CHUNKS[p.id];
        const next = stack[i + 1];
        const splitter = next !== undefined && !p.folded && !next.folded && maximized === null;
        return (
          <div key={p.id} className="contents">
            <section
              data-tw-panel={p.id}
              data-folded={p.folded ? "true" : "false"}
              className="tw-panel flex min-h-0 flex-col overflow-hidden"
              style={{ height: heights[i], flex: "none" }}
            >
              <PanelHostContext.Provider value={hosts[p.id]}>
                {info.head === "titled" ? (
                  <TitledHead ws={ws} id={p.id} folded={p.folded} />
                ) : (
                  <TabHead ws={ws} id={p.id} maximized={maximized === p.id}>
                    {Chunk && (
                      <Suspense fallback={null}>
                        <PanelPart id={p.id} ws={ws} part="head" />
                      </Suspense>
                    )}
                  </TabHead>
                )}
                {!p.folded && Chunk && (
                  <Suspense fallback={null}>
                    <div className="flex min-h-0 flex-1 flex-col">
                      <PanelPart id={p.id} ws={ws} part="body" />
                    </div>
                  </Suspense>
                )}
              </PanelHostContext.Provider>
            </section>
            {splitter && (
              <div
                role="separator"
                aria-orientation="horizontal"
                className="tw-stack-splitter shrink-0 cursor-row-resize hover:bg-blue-500/30"
                style={{ height: SPLITTER_PX }}
                onPointerDown={(e) => startDrag(e, i, i + 1)}
                onDoubleClick={() => {
                  const ones: Record<string, number> = {};
                  for (const id of panels) ones[id] = 1;
                  ws.setStackRatios(side, ones);
                }}
              />
            )}
          </div>
        );
      })}
    </div>
  );
}

/** The 6 px splitter on a docked side's inner edge. */
function SideSplitter({ ws, side, otherDocked }: { ws: Workspace; side: Side; otherDocked: number }) {
  const drag = useRef<{ startX: number; startWidth: number; collapse: boolean; id: number } | null>(null);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={translate("panel.resize")}
      className={`tw-${side}-splitter shrink-0 cursor-col-resize hover:bg-blue-500/30`}
      style={{ width: SPLITTER_PX }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
        drag.current = { startX: e.clientX, startWidth: ws.state.widths[side], collapse: false, id: e.pointerId };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId) return;
        const delta = e.clientX - d.startX;
        const wanted = side === "left" ? d.startWidth + delta : d.startWidth - delta;
        d.collapse = side === "left" && wanted < LEFT_WIDTH.min;
        ws.setRegionWidth(side, dragWidth(side, wanted, window.innerWidth, otherDocked));
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        drag.current = null;
        if (d && d.id === e.pointerId && d.collapse) runCommand("view.toggleLeftRegion", { shown: true });
      }}
      onPointerCancel={() => {
        drag.current = null;
      }}
      onDoubleClick={() => ws.setRegionWidth(side, side === "left" ? LEFT_WIDTH.default : RIGHT_WIDTH.default)}
    />
  );
}

/** One side region, drawn as the plan says; its content is created when first shown and kept. */
export function RegionHost({ ws, side }: { ws: Workspace; side: Side }) {
  const plan = useRegionPlan(ws);
  const widths = useWorkspace(ws, (s) => s.widths);
  const pinned = useStoreSelector(ws.peek.store, (p) => p.pinned);
  const doc = useDocumentFields(["path"], ws.docs);
  const region = useRef<HTMLElement>(null);
  const mode = plan[side].mode;
  const panels = plan[side].panels;
  const [created, setCreated] = useState(false);
  if (mode !== "hidden" && !created) setCreated(true);

  // The peek resets when the left side docks or has no panels, and when the document changes while pinned.
  useEffect(() => {
    if (side === "left" && (mode === "docked" || panels.length === 0)) ws.peek.reset();
  }, [side, mode, panels.length, ws]);
  const lastPath = useRef(doc.path);
  useEffect(() => {
    if (side !== "left" || lastPath.current === doc.path) return;
    lastPath.current = doc.path;
    if (ws.peek.state.pinned) ws.peek.reset();
  }, [side, doc.path, ws]);
  // A press outside the floating region and the toggle resets a pinned peek.
  useEffect(() => {
    if (side !== "left" || !pinned) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (region.current?.contains(t) || t?.closest?.(".tw-left-toggle")) return;
      ws.peek.reset();
    };
    window.addEventListener("pointerdown", onDown, true);
    return () => window.removeEventListener("pointerdown", onDown, true);
  }, [side, pinned, ws]);

  if (!created) return null;
  const floating = mode === "floating";
  const otherDocked = plan[side === "left" ? "right" : "left"].mode === "docked" ? widths[side === "left" ? "right" : "left"] : 0;
  const edge = side === "left" ? "border-r left-0" : "border-l right-0";
  const aside = (
    <aside
      ref={region}
      data-floating={floating ? "true" : "false"}
      data-side={side}
      className={`tw-${side}-region flex shrink-0 flex-col border-neutral-200 bg-white dark:border-neutral-700 dark:bg-neutral-900 ${edge} ${
        floating ? "absolute bottom-0 top-0 z-30 shadow-xl" : ""
      }`}
      style={{ width: widths[side], display: mode === "hidden" ? "none" : undefined }}
      onPointerEnter={side === "left" && floating ? () => ws.peek.enter(false) : undefined}
      onPointerLeave={side === "left" && floating ? () => ws.peek.leave() : undefined}
    >
      <Stack ws={ws} side={side} panels={panels} />
    </aside>
  );
  const splitter = mode === "docked" ? <SideSplitter ws={ws} side={side} otherDocked={otherDocked} /> : null;
  return side === "left" ? (
    <>
      {aside}
      {splitter}
    </>
  ) : (
    <>
      {splitter}
      {aside}
    </>
  );
}
