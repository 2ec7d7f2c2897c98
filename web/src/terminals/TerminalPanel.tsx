// The terminal panel: one tab per session of the current home, the rows of sessions that were
// running at the last quit, the selected session's terminal with its exit bar, and the empty
// placeholder. The views themselves live for the window's life (./views), created when this code
// first loads and whenever the session list changes.

import { useLayoutEffect, useRef, useState } from "react";
import { MoreHorizontal, Plus, X } from "lucide-react";
import { menuItemsFor, runCommand, setTerminalClipboard, type MenuRow } from "../lib/commands";
import { currentIpcBackend } from "../lib/ipc";
import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { shallowEqual, useStoreSelector } from "../lib/store";
import PanelEmpty from "../components/PanelEmpty";
import { ContextMenu } from "../components/ContextMenu";
import { availability } from "../agents/availability";
import { RowChip, SessionChip, SessionIcon } from "../agents/marks";
import { agentStates, useAgentState } from "../agents/states";
import { sessionTooltip } from "../agents/texts";
import { sessionsFor } from "./install";
import { unmatchedRows, type SessionMeta, type TerminalSessions } from "./sessions";
import { TerminalViews } from "./views";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import type { PanelProps } from "../workspace/RegionHost";

const viewsBySessions = new WeakMap<TerminalSessions, TerminalViews>();

/** The window's views for these sessions, created on first use and kept in step with the list. */
export function viewsFor(sessions: TerminalSessions): TerminalViews {
  let views = viewsBySessions.get(sessions);
  if (views) return views;
  const made = new TerminalViews();
  views = made;
  viewsBySessions.set(sessions, made);
  made.start();
  made.sync(sessions.state.sessions.map((s) => s.id));
  let lastFocus = sessions.state.focusRequest?.seq ?? 0;
  const pending = sessions.state.focusRequest;
  if (pending) made.pendingFocus = { id: pending.id, reveal: pending.reveal };
  sessions.store.subscribe(() => {
    const st = sessions.state;
    made.sync(st.sessions.map((s) => s.id));
    const f = st.focusRequest;
    if (f && f.seq !== lastFocus) {
      lastFocus = f.seq;
      made.requestFocus(f.id, f.reveal);
    }
  });
  setTerminalClipboard({
    copy: () => void made.focusedView()?.copySelection(),
    paste: () => void made.focusedView()?.paste(),
  });
  const g = window as unknown as { __twDouble?: unknown; __twTerminals?: unknown };
  if (g.__twDouble === currentIpcBackend() || navigator.webdriver === true) {
    // Only under the test double or a WebDriver: the tests read what a terminal shows.
    g.__twTerminals = {
      ids: () => [...made.views.keys()],
      text: (id: number) => made.views.get(id)?.text() ?? null,
      background: (id: number) => made.views.get(id)?.term.options.theme?.background ?? null,
      /** The emulator itself, for the benchmark's parser hooks. */
      term: (id: number) => made.views.get(id)?.term ?? null,
      sessions: () => sessions.state.sessions,
    };
  }
  return made;
}

function useHomeSessions(ws: Workspace, sessions: TerminalSessions): { home: string | null; list: SessionMeta[] } {
  const home = useWorkspace(ws, (s) => (s.entered ? s.home.root : null));
  const list = useStoreSelector(sessions.store, (st) => st.sessions.filter((s) => s.home === home), shallowEqual);
  return { home, list };
}

function Tab({ sessions, s, active }: { sessions: TerminalSessions; s: SessionMeta; active: boolean }) {
  const record = useAgentState(s.id);
  return (
    <div
      role="tab"
      aria-selected={active}
      data-session={s.id}
      className={`tw-terminal-tab group flex h-7 max-w-[11rem] shrink-0 items-center gap-1 rounded px-2 text-xs ${
        active ? "bg-neutral-200 dark:bg-neutral-700" : "hover:bg-neutral-100 dark:hover:bg-neutral-800"
      }`}
      {...tipAttributes(sessionTooltip(s.fullName, record))}
      onClick={() => runCommand("terminal.select", { session: s.id, focus: true })}
    >
      <SessionChip sessions={sessions} id={s.id} />
      <button
        type="button"
        className="tw-terminal-tab-close ml-0.5 flex h-4 w-4 items-center justify-center rounded opacity-60 hover:bg-neutral-300 hover:opacity-100 dark:hover:bg-neutral-600"
        aria-label={translate("terminal.closeSession")}
        {...tipAttributes(translate("terminal.closeSession"))}
        onClick={(e) => {
          e.stopPropagation();
          runCommand("terminal.closeSession", { session: s.id });
        }}
      >
        <X size={11} />
      </button>
    </div>
  );
}

function Head({ ws, sessions }: { ws: Workspace; sessions: TerminalSessions }) {
  const { home, list } = useHomeSessions(ws, sessions);
  const selected = useStoreSelector(sessions.store, (st) => (home === null ? undefined : st.selected[home]));
  const shown = list.find((s) => s.id === selected) ?? list[0];
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);
  // The panel's menu: one entry per tab, reachable when the strip is too narrow to show them all.
  const openMenu = (e: React.MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const states = agentStates.get().records;
    const rows = menuItemsFor([
      list.map((s) => ({
        id: "terminal.select",
        ctx: { session: s.id, focus: true },
        label: s.name,
        icon: <SessionIcon profile={s.profile} state={states.get(s.id)?.state ?? null} />,
      })),
    ]);
    setMenu({ x: r.left, y: r.bottom, rows });
  };
  return (
    <div className="tw-terminal-head flex min-w-0 items-center gap-1 px-1">
      <div className="flex min-w-0 flex-1 items-center gap-1 overflow-x-auto" role="tablist" aria-label={translate("panel.terminal")}>
        {list.map((s) => (
          <Tab key={s.id} sessions={sessions} s={s} active={s.id === shown?.id} />
        ))}
      </div>
      <button
        type="button"
        className="tw-terminal-new flex h-6 w-6 shrink-0 items-center justify-center rounded text-neutral-500 hover:bg-neutral-200 dark:hover:bg-neutral-700"
        aria-label={translate("terminal.new")}
        {...tipAttributes(translate("terminal.new"))}
        onClick={() => runCommand("agent.launch", { value: "shell", focus: true })}
      >
        <Plus size={13} />
      </button>
      {list.length > 0 && (
        <button
          type="button"
          className="tw-terminal-menu flex h-6 w-6 shrink-0 items-center justify-center rounded text-neutral-500 hover:bg-neutral-200 dark:hover:bg-neutral-700"
          aria-label={translate("panel.menu")}
          aria-haspopup="menu"
          {...tipAttributes(translate("panel.menu"))}
          onClick={openMenu}
        >
          <MoreHorizontal size={13} />
        </button>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </div>
  );
}

function Viewport({ views, id }: { views: TerminalViews; id: number }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const view = views.views.get(id);
    if (!el || !view) return;
    view.mount(el);
    views.mounted(id);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => view.fitAndSend());
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      view.unmount();
    };
  }, [views, id]);
  return <div ref={ref} className="tw-terminal-viewport min-h-0 flex-1 overflow-hidden" />;
}

function ExitBar({ s, home }: { s: SessionMeta; home: string }) {
  const resumable = useStoreSelector(availability, (a) => a.profiles.find((p) => p.id === s.profile)?.resumable === true);
  const base = { path: home, value: s.profile, session: s.id, focus: true };
  return (
    <div className="tw-terminal-exit flex shrink-0 items-center gap-2 border-t border-neutral-200 px-2 py-1 text-xs dark:border-neutral-700">
      <span className="min-w-0 flex-1 truncate text-neutral-500">{translate("terminal.exited", { code: s.exitCode ?? "?" })}</span>
      <button type="button" className="rounded px-2 py-0.5 hover:bg-neutral-100 dark:hover:bg-neutral-800" onClick={() => runCommand("agent.launch", { ...base, resume: true })}>
        {translate("terminal.reopen")}
      </button>
      {resumable && (
        <button type="button" className="rounded px-2 py-0.5 hover:bg-neutral-100 dark:hover:bg-neutral-800" onClick={() => runCommand("agent.launch", base)}>
          {translate("terminal.startNew")}
        </button>
      )}
    </div>
  );
}

function LastRunRows({ home, list, sessions }: { home: string; list: SessionMeta[]; sessions: TerminalSessions }) {
  const rows = useStoreSelector(sessions.store, (st) => st.remembered[home] ?? [], shallowEqual);
  const profiles = useStoreSelector(availability, (a) => a.profiles);
  const left = unmatchedRows(rows, list.filter((s) => s.alive));
  if (left.length === 0) return null;
  return (
    <div className="tw-terminal-rows shrink-0 border-b border-neutral-200 dark:border-neutral-700">
      {left.map((row, i) => {
        const ctx = { path: home, value: row.profile, fromRow: true, focus: true, ...(row.name ? { name: row.name } : {}) };
        const [before, after] = translate("terminal.lastTime", { name: "\u0000" }).split("\u0000");
        return (
          <div key={`${row.profile}:${row.name ?? ""}:${i}`} className="tw-terminal-row flex items-center gap-1 px-2 py-1 text-xs">
            <span className="flex min-w-0 flex-1 items-center gap-1 truncate">
              {before}
              <RowChip row={row} />
              {after}
            </span>
            <button type="button" className="rounded px-2 py-0.5 hover:bg-neutral-100 dark:hover:bg-neutral-800" onClick={() => runCommand("agent.launch", { ...ctx, resume: true })}>
              {translate("terminal.reopen")}
            </button>
            {profiles.find((p) => p.id === row.profile)?.resumable && (
              <button type="button" className="rounded px-2 py-0.5 hover:bg-neutral-100 dark:hover:bg-neutral-800" onClick={() => runCommand("agent.launch", ctx)}>
                {translate("terminal.startNew")}
              </button>
            )}
            <button
              type="button"
              className="flex h-5 w-5 items-center justify-center rounded hover:bg-neutral-100 dark:hover:bg-neutral-800"
              aria-label={translate("terminal.dismissRow")}
              {...tipAttributes(translate("terminal.dismissRow"))}
              onClick={() => runCommand("terminal.dismissRow", { path: home, value: row.profile, ...(row.name ? { name: row.name } : {}) })}
            >
              <X size={11} />
            </button>
          </div>
        );
      })}
    </div>
  );
}

function Body({ ws, sessions }: { ws: Workspace; sessions: TerminalSessions }) {
  const views = viewsFor(sessions);
  const { home, list } = useHomeSessions(ws, sessions);
  const selected = useStoreSelector(sessions.store, (st) => (home === null ? undefined : st.selected[home]));
  const shown = list.find((s) => s.id === selected) ?? list[0];
  return (
    <div className="tw-terminal-panel flex min-h-0 flex-1 flex-col">
      {home !== null && <LastRunRows home={home} list={list} sessions={sessions} />}
      {shown ? (
        <>
          <Viewport key={shown.id} views={views} id={shown.id} />
          {!shown.alive && home !== null && <ExitBar s={shown} home={home} />}
        </>
      ) : (
        <PanelEmpty
          title={translate("terminal.none")}
          hint={{ text: translate("terminal.agentHint"), command: { id: "view.revealAgentSidebar" } }}
          action={{ label: translate("terminal.new"), icon: <SessionIcon profile="shell" state={null} />, command: { id: "agent.launch", ctx: { value: "shell", focus: true } } }}
        />
      )}
    </div>
  );
}

export default function TerminalPanel({ ws, part }: PanelProps) {
  const sessions = sessionsFor(ws);
  return part === "head" ? <Head ws={ws} sessions={sessions} /> : <Body ws={ws} sessions={sessions} />;
}
