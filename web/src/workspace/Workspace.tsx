// The window's frame around the editor: the top bar with the left-region toggle, the tab bar and
// the mode switch; the left region with the Homes panel; the save-error strip and the editor.

import { Suspense, useEffect, useMemo, useRef, useState } from "react";
import { insideShell, currentIpcBackend } from "../lib/ipc";
import { registerCommands, runCommand, withShortcut } from "../lib/commands";
import { translate } from "../lib/i18n";
import { lazyChunk } from "../lib/lazy";
import { tipAttributes } from "../lib/tooltips";
import { Banner } from "../components/Notices";
import { useDocumentFields } from "../documents/documentStore";
import { EditorHost, type HostWorkspace, type ParkedEditor } from "../editor/EditorHost";
import { pasteDropExtension } from "../editor/pasteDrop";
import { signpostExtension } from "../bridge/signposts";
import { baseName } from "../homes/paths";
import { workspaceCommands } from "./commands";
import { tabCommands } from "../tabs/commands";
import { listenPendingOpens, startRouting } from "./startup";
import { holdWindowCloses, saveWhenLeft, shellWindowClosing } from "./windowClose";
import { useWorkspaceStore, workspace, type Workspace as WorkspaceModel } from "./workspaceStore";
import { reportFailure } from "../homes/homes";
import { LEFT_WIDTH } from "./layout";

/** The editor keeps at least this width beside docked regions. */
export const MIN_EDITOR_PX = 480;

const TabBarChunk = lazyChunk("TabBar", () => import("../tabs/TabBar"));
const HomesChunk = lazyChunk("WorkspacePanel", () => import("../homes/HomesPanel"));

function hostWorkspace(ws: WorkspaceModel): HostWorkspace {
  return {
    currentRoot: () => ws.state.home.root,
    positionFor: (root, path) => ws.positionFor(root, path),
    recordPosition: (root, path, pos) => ws.recordPosition(root, path, pos),
    park: (path, parked) => ws.parked.park(path, parked),
    takeParked: (path) => ws.parked.take(path) as ParkedEditor | undefined,
    takeLeaveMark: (path) => ws.parked.takeMark(path),
  };
}

/** Everything the workspace installs for the window's life; returns the clean-up. */
function installWorkspace(ws: WorkspaceModel, onRouted: () => void): () => void {
  const cleanups: (() => void)[] = [];
  // Outside the shell nothing can close the window, so the window commands close nothing there.
  registerCommands([...tabCommands(ws, insideShell ? shellWindowClosing(ws) : {}), ...workspaceCommands(ws)]);
  cleanups.push(ws.docs.listenExternalChanges());
  cleanups.push(ws.presence.listen());
  cleanups.push(saveWhenLeft(ws));
  if (insideShell) {
    // From now on the shell asks this page before the window closes or the application quits.
    cleanups.push(holdWindowCloses());
    cleanups.push(listenPendingOpens(ws));
    void startRouting(ws)
      .catch((e) => reportFailure(e, "startup routing"))
      .finally(onRouted);
  } else {
    onRouted();
  }
  if ((window as unknown as { __twDouble?: unknown }).__twDouble === currentIpcBackend()) {
    // Only under the test double: the browser tests drive the stores through this hook.
    void import("./testHook").then((m) => m.installWorkspaceTestHook(ws));
  }
  return () => {
    for (const c of cleanups.reverse()) c();
  };
}

/** The 6 px splitter on the inner edge of the docked left region. */
function LeftSplitter({ ws }: { ws: WorkspaceModel }) {
  const drag = useRef<{ startX: number; startWidth: number; collapse: boolean; id: number } | null>(null);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={translate("panel.resize")}
      className="tw-left-splitter w-1.5 shrink-0 cursor-col-resize hover:bg-blue-500/30"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
        drag.current = { startX: e.clientX, startWidth: ws.state.widths.left, collapse: false, id: e.pointerId };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId) return;
        const wanted = d.startWidth + (e.clientX - d.startX);
        d.collapse = wanted < LEFT_WIDTH.min;
        const allowed = Math.max(LEFT_WIDTH.min, Math.min(LEFT_WIDTH.max, window.innerWidth - MIN_EDITOR_PX));
        ws.setRegionWidth("left", Math.min(allowed, Math.max(LEFT_WIDTH.min, Math.round(wanted))));
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        drag.current = null;
        if (d && d.id === e.pointerId && d.collapse) runCommand("view.toggleLeftRegion", { shown: true });
      }}
      onPointerCancel={() => {
        drag.current = null;
      }}
      onDoubleClick={() => ws.setRegionWidth("left", LEFT_WIDTH.default)}
    />
  );
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => (typeof window === "undefined" ? 1200 : window.innerWidth));
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return width;
}

export const PEEK_SHOW_MS = 150;
export const PEEK_HIDE_MS = 300;

/**
 * The left region's peek while it is not docked: hovering the toggle or the floating region shows
 * it after 150 ms and leaving hides it after 300 ms; a pinned peek stays until reset.
 */
function usePeek(docked: boolean, activePath: string | null) {
  const [shown, setShown] = useState(false);
  const [pinned, setPinned] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const suppressed = useRef(false);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const regionRef = useRef<HTMLElement>(null);
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const reset = () => {
    clear();
    setShown(false);
    setPinned(false);
  };
  useEffect(() => {
    if (docked) reset();
  }, [docked]);
  useEffect(() => {
    setPinned((p) => {
      if (p) setShown(false);
      return false;
    });
  }, [activePath]);
  useEffect(() => {
    if (!pinned) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (regionRef.current?.contains(t) || toggleRef.current?.contains(t)) return;
      reset();
    };
    window.addEventListener("pointerdown", onDown, true);
    return () => window.removeEventListener("pointerdown", onDown, true);
  }, [pinned]);
  return {
    shown,
    pinned,
    toggleRef,
    regionRef,
    enter: () => {
      clear();
      if (docked || suppressed.current) return;
      timer.current = setTimeout(() => setShown(true), PEEK_SHOW_MS);
    },
    leave: () => {
      clear();
      suppressed.current = false;
      timer.current = setTimeout(() => setShown(false), PEEK_HIDE_MS);
    },
    pin: () => {
      clear();
      setPinned(true);
      setShown(true);
    },
    reset,
    suppress: () => {
      suppressed.current = true;
    },
  };
}

export function Workspace({ ws = workspace }: { ws?: WorkspaceModel }) {
  const state = useWorkspaceStore(ws);
  const doc = useDocumentFields(["path", "docVersion", "openCursor", "saveError"], ws.docs);
  const [routed, setRouted] = useState(false);
  const host = useMemo(() => hostWorkspace(ws), [ws]);
  const readDoc = useMemo(() => () => ws.docs.state.currentContent, [ws]);
  const pasteDrop = useMemo(() => () => [pasteDropExtension(ws.docs), signpostExtension()], [ws]);

  useEffect(() => installWorkspace(ws, () => setRouted(true)), [ws]);

  const activeTab = doc.path === null ? undefined : state.tabs.find((t) => t.path === doc.path);
  const mode = activeTab ? activeTab.mode : state.windowMode;
  const leftDocked = state.regions.left.docked;
  const windowWidth = useWindowWidth();
  // The editor keeps at least 480 px: a docked left region that would leave less floats instead.
  const canDock = windowWidth - state.widths.left >= MIN_EDITOR_PX;
  const shownDocked = leftDocked && canDock;
  const peek = usePeek(shownDocked, doc.path);
  const floating = !shownDocked && (peek.shown || peek.pinned);
  const title = doc.path !== null ? baseName(doc.path) : state.entered ? baseName(state.home.root) || state.home.root : "Tarnwick";

  return (
    <div className="tw-workspace relative flex h-full min-h-0 flex-col">
      <header className="tw-topbar flex h-10 shrink-0 items-stretch border-b border-neutral-200 dark:border-neutral-700">
        <div
          className="flex shrink-0 items-center px-3"
          style={{ width: shownDocked ? state.widths.left : undefined }}
        >
          <button
            ref={peek.toggleRef}
            type="button"
            className="tw-left-toggle rounded px-1.5 py-0.5 text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-800"
            aria-pressed={shownDocked}
            {...tipAttributes(
              withShortcut(translate(shownDocked ? "app.collapseSidebar" : "app.expandSidebar"), "view.toggleLeftRegion"),
            )}
            onPointerEnter={peek.enter}
            onPointerLeave={peek.leave}
            onClick={() => {
              if (shownDocked) {
                peek.suppress();
                runCommand("view.toggleLeftRegion", { shown: true });
              } else if (canDock) runCommand("view.toggleLeftRegion", { shown: false });
              else if (peek.pinned) {
                peek.reset();
                peek.suppress();
              } else peek.pin();
            }}
          >
            {shownDocked ? "⇤" : "⇥"}
          </button>
        </div>
        {state.tabs.length > 0 ? (
          <Suspense fallback={<div className="flex-1" />}>
            <TabBarChunk.Component ws={ws} />
          </Suspense>
        ) : (
          <div className="tw-title flex min-w-0 flex-1 items-center truncate px-2 text-sm text-neutral-500">{title}</div>
        )}
        <div className="flex shrink-0 items-center gap-1 px-2">
          <button
            type="button"
            className="tw-mode-button rounded px-2 py-0.5 text-xs text-neutral-600 hover:bg-neutral-100 dark:text-neutral-300 dark:hover:bg-neutral-800"
            data-mode={mode}
            disabled={doc.path === null}
            {...tipAttributes(translate("app.switchMode", { mode: translate(mode === "live" ? "mode.source" : mode === "source" ? "mode.reading" : "mode.live") }))}
            onClick={() => runCommand("mode.cycle")}
          >
            {translate(mode === "live" ? "mode.live" : mode === "source" ? "mode.source" : "mode.reading")}
          </button>
        </div>
      </header>
      <div className="flex min-h-0 flex-1">
        {(shownDocked || floating) && (
          <aside
            ref={peek.regionRef}
            data-floating={floating ? "true" : "false"}
            className={`tw-left-region flex shrink-0 flex-col border-r border-neutral-200 bg-white dark:border-neutral-700 dark:bg-neutral-900 ${
              floating ? "absolute bottom-0 left-0 top-10 z-30 shadow-xl" : ""
            }`}
            style={{ width: state.widths.left }}
            onPointerEnter={floating ? peek.enter : undefined}
            onPointerLeave={floating ? peek.leave : undefined}
          >
            <div className="flex h-7 items-center px-3 text-xs font-semibold uppercase tracking-wide text-neutral-500">
              {translate("panel.home")}
            </div>
            <div className="min-h-0 flex-1 overflow-y-auto">
              <Suspense fallback={null}>
                <HomesChunk.Component ws={ws} />
              </Suspense>
            </div>
          </aside>
        )}
        {shownDocked && <LeftSplitter ws={ws} />}
        <section className="tw-editor-column relative flex min-w-0 flex-1 flex-col">
          {doc.saveError !== null && (
            <Banner
              kind="error"
              msg={translate("app.saveFailed", { detail: doc.saveError })}
              onClose={() => ws.docs.dismissSaveError()}
            />
          )}
          {routed && (
            <div className="min-h-0 flex-1">
              <EditorHost
                initialDoc=""
                readDoc={readDoc}
                docVersion={doc.docVersion}
                docPath={doc.path}
                mode={mode}
                initialCursor={doc.openCursor}
                workspace={host}
                hostExtension={pasteDrop}
                onChange={(text, byUser) => {
                  ws.docs.onEdit(text);
                  const path = ws.docs.state.path;
                  if (byUser && path !== null) ws.pinTab(path);
                }}
              />
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
