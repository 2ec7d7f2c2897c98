// Tabs of the current home: the reusable preview tab, pinning, closing with the neighbour rule,
// the reopen stack, recent files, remembered positions, and deleting entries with their tabs.

import { call } from "../lib/native";
import { docNoticeKey, showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import { activeEditor, type EditorMode } from "../editor/handle";
import { reportTray } from "../homes/homes";
import { reportFailure } from "../lib/reportFailure";
import type { Position } from "../homes/memory";
import type { Tab, TabOptions, Workspace } from "../workspace/workspaceStore";
import { pushRecent } from "./recent";
import { withMovedPositions, withPosition, withoutPositions } from "./positions";

function setTabs(ws: Workspace, tabs: Tab[]): void {
  ws.patch({ tabs });
}

export async function openTab(ws: Workspace, path: string, opts: TabOptions = {}): Promise<boolean> {
  // Before this changes the page, while reading where the editor stands costs nothing.
  if (ws.docs.state.path !== path) activeEditor()?.noteLeaving?.();
  const toPin = opts.pin === true || opts.session !== undefined;
  if (opts.session) ws.sessions.set(path, opts.session);
  const before = ws.state.tabs;
  const tabs = [...before];
  const at = tabs.findIndex((t) => t.path === path);
  let replaced: string | null = null;
  if (at >= 0) {
    if (toPin) {
      const t = tabs[at];
      const session = opts.session ?? t.session;
      tabs[at] = { ...t, pinned: true, ...(session ? { session } : {}) };
    }
  } else {
    const tab: Tab = { path, pinned: toPin, mode: opts.session ? "source" : "live" };
    if (opts.session) tab.session = opts.session;
    const preview = toPin ? -1 : tabs.findIndex((t) => !t.pinned);
    if (preview >= 0) {
      replaced = tabs[preview].path;
      tabs[preview] = tab;
    } else {
      tabs.push(tab);
    }
  }
  if (tabs.some((t, i) => t !== before[i]) || tabs.length !== before.length) setTabs(ws, tabs);
  try {
    await ws.docs.openFile(path, { initialCursor: opts.initialCursor, text: opts.text });
  } catch (e) {
    if (opts.session) ws.sessions.delete(path);
    setTabs(ws, before);
    ws.remember();
    reportFailure(e, "open tab");
    return false;
  }
  if (replaced !== null) {
    ws.parked.drop(replaced);
    ws.parked.mark(replaced, "close");
  }
  pushRecent(ws.kv, path);
  ws.remember();
  return true;
}

export function addTab(ws: Workspace, path: string): void {
  if (!ws.state.tabs.some((t) => t.path === path)) {
    setTabs(ws, [...ws.state.tabs, { path, pinned: true, mode: "live" }]);
  }
  pushRecent(ws.kv, path);
  ws.remember();
}

export function setTabPinned(ws: Workspace, path: string, pinned: boolean): void {
  const tabs = ws.state.tabs;
  const at = tabs.findIndex((t) => t.path === path);
  if (at < 0 || tabs[at].pinned === pinned) return;
  const next = [...tabs];
  next[at] = { ...tabs[at], pinned };
  setTabs(ws, next);
  ws.remember();
}

export function setTabMode(ws: Workspace, path: string, mode: EditorMode): void {
  const tabs = ws.state.tabs;
  const at = tabs.findIndex((t) => t.path === path);
  if (at < 0 || tabs[at].mode === mode) return;
  const next = [...tabs];
  next[at] = { ...tabs[at], mode };
  setTabs(ws, next);
  ws.remember();
}

/**
 * Closes a tab. The active document is saved first; when its save failed, the close is refused
 * (its edits would otherwise be lost) and the save error is shown. False when nothing closed.
 */
export async function closeTab(
  ws: Workspace,
  path: string,
  opts: { outcome?: "done" | "discarded" } = {},
): Promise<boolean> {
  const wasActive = ws.docs.state.path === path;
  if (wasActive && !(await ws.docs.flushBeforeLeaving())) return false;
  const tabs = ws.state.tabs;
  const d = tabs.findIndex((t) => t.path === path);
  if (d < 0) return false;
  const tab = tabs[d];
  const rest = tabs.filter((_t, i) => i !== d);
  setTabs(ws, rest);
  ws.parked.drop(path);
  ws.parked.mark(path, "close");
  ws.pushClosed({ kind: "tab", path, pinned: tab.pinned, mode: tab.mode, index: d });
  ws.remember();

  const session = tab.session ?? ws.sessions.get(path);
  if (session) {
    ws.sessions.delete(path);
    await call("session_complete", { waitId: session.waitId, outcome: opts.outcome ?? "done" });
  }
  if (wasActive && ws.docs.state.path === path) {
    if (rest.length > 0) {
      const next = rest[Math.min(d, rest.length - 1)];
      await openTab(ws, next.path);
    } else if (!ws.docs.state.dirty || (await ws.docs.flushBeforeLeaving())) {
      // An edit that arrived while the session was completed is saved before the buffer goes.
      ws.docs.clear();
      ws.remember();
    }
  }
  if (session?.returnHome && session.returnHome !== ws.state.home.root) {
    await ws.enterHome(session.returnHome);
  }
  return true;
}

/** Closes every tab but `path`; with `keepSessions`, edit-session tabs stay open as well. */
export async function closeOtherTabs(ws: Workspace, path: string, opts: { keepSessions?: boolean } = {}): Promise<void> {
  if (!ws.state.tabs.some((t) => t.path === path)) return;
  if (ws.docs.state.path !== path && !(await openTab(ws, path))) return;
  for (const t of [...ws.state.tabs]) {
    if (t.path === path) continue;
    if (opts.keepSessions && (t.session !== undefined || ws.sessions.has(t.path))) continue;
    await closeTab(ws, t.path);
  }
}

export async function activateAdjacentTab(ws: Workspace, delta: 1 | -1): Promise<void> {
  const tabs = ws.state.tabs;
  if (tabs.length === 0) return;
  const at = tabs.findIndex((t) => t.path === ws.docs.state.path);
  const index = at < 0 ? (delta === 1 ? 0 : tabs.length - 1) : (at + delta + tabs.length) % tabs.length;
  await openTab(ws, tabs[index].path);
}

export async function activateTabAt(ws: Workspace, index: number): Promise<void> {
  const tab = ws.state.tabs[index];
  if (tab) await openTab(ws, tab.path);
}

export function reorderTab(ws: Workspace, from: number, to: number): void {
  const tabs = ws.state.tabs;
  if (from === to || from < 0 || to < 0 || from >= tabs.length || to >= tabs.length) return;
  const next = [...tabs];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  setTabs(ws, next);
  ws.remember();
}

/** Reopens the most recently closed thing that still works; false when none did. */
export async function reopenClosed(ws: Workspace): Promise<boolean> {
  for (;;) {
    const closed = ws.state.closed;
    const entry = closed[closed.length - 1];
    if (!entry) return false;
    ws.patch({ closed: closed.slice(0, -1) });
    if (entry.kind === "home") {
      ws.memory.write(entry.memory);
      // The current home itself (the default home emptied by its removal) is entered afresh, so
      // that the memory written back is what it shows.
      const current = ws.state.entered && ws.state.home.root === entry.memory.root;
      if (await ws.enterHome(entry.memory.root, { reload: current })) return true;
      continue;
    }
    if (entry.kind === "image") {
      // Back in the viewer at its old place.
      if (await ws.openImage(entry.path, { index: entry.index })) return true;
      continue;
    }
    if (await ws.openPath(entry.path, { pin: entry.pinned })) {
      setTabMode(ws, entry.path, entry.mode);
      const tabs = ws.state.tabs;
      const from = tabs.findIndex((t) => t.path === entry.path);
      reorderTab(ws, from, Math.min(entry.index, tabs.length - 1));
      return true;
    }
  }
}

export function detachSession(ws: Workspace, waitId: number): void {
  for (const [path, s] of [...ws.sessions]) if (s.waitId === waitId) ws.sessions.delete(path);
  const tabs = ws.state.tabs;
  if (!tabs.some((t) => t.session?.waitId === waitId)) return;
  setTabs(
    ws,
    tabs.map((t) => {
      if (t.session?.waitId !== waitId) return t;
      const { session: _drop, ...rest } = t;
      return { ...rest, pinned: true };
    }),
  );
}

export async function completeAllSessions(ws: Workspace, outcome: "done" | "discarded"): Promise<void> {
  const sessions = [...ws.sessions.values()];
  ws.sessions.clear();
  setTabs(
    ws,
    ws.state.tabs.map((t) => {
      if (!t.session) return t;
      const { session: _drop, ...rest } = t;
      return rest;
    }),
  );
  await Promise.all(
    sessions.map((s) => call("session_complete", { waitId: s.waitId, outcome }, { onError: "log" })),
  );
}

/** Closes the tabs of deleted files without saving them; they do not go on the reopen stack. */
export async function closeTabsDiscard(ws: Workspace, paths: string[]): Promise<void> {
  const active = ws.docs.state.path;
  const tabs = ws.state.tabs;
  const activeIndex = tabs.findIndex((t) => t.path === active);
  const remaining = tabs.filter((t) => !paths.includes(t.path));
  const activeGone = active !== null && paths.includes(active);
  const spared = activeGone && remaining.length === 0 ? active : null;
  for (const p of paths) {
    if (p === spared) continue;
    ws.parked.drop(p);
    ws.parked.mark(p, "delete");
    forgetPositions(ws, p);
  }
  if (activeGone) ws.docs.discard();
  for (const t of tabs) {
    if (!paths.includes(t.path)) continue;
    const session = t.session ?? ws.sessions.get(t.path);
    if (!session) continue;
    ws.sessions.delete(t.path);
    await call("session_complete", { waitId: session.waitId, outcome: "discarded" });
  }
  if (spared !== null) {
    const old = tabs.find((t) => t.path === spared);
    const tab: Tab = old ? { path: old.path, pinned: old.pinned, mode: old.mode } : { path: spared, pinned: true, mode: "live" };
    setTabs(ws, [tab]);
    showNotice({
      kind: "info",
      msg: translate("sync.fileDeleted"),
      key: docNoticeKey(spared),
      about: spared,
      ttl: null,
    });
    ws.remember();
    return;
  }
  setTabs(ws, remaining);
  ws.remember();
  if (activeGone) {
    if (remaining.length > 0) await openTab(ws, remaining[Math.min(Math.max(activeIndex, 0), remaining.length - 1)].path);
    else ws.docs.clear();
  }
}

/**
 * Deletes a file or folder: it is moved to the Trash first, and only when that succeeded are the
 * tabs of what it held closed and their buffers discarded. A failed move leaves every tab and
 * buffer as it was (the watch on the active document is taken again) and is passed to the caller.
 */
export async function deleteEntry(ws: Workspace, entry: { path: string; isDir: boolean }): Promise<void> {
  const matches = (p: string) => p === entry.path || (entry.isDir && p.startsWith(entry.path + "/"));
  const active = ws.docs.state.path;
  const activeMatches = active !== null && matches(active);
  // No save of the active document may land after the move: it would write the file back.
  const resumeAutosave = activeMatches ? ws.docs.pauseAutosave() : () => {};
  try {
    if (activeMatches) {
      await ws.docs.writesSettled();
      await call("unwatch_file", { path: active }, { onError: "ignore" });
    }
    try {
      await call("trash_path", { path: entry.path }, { onError: "throw" });
    } catch (e) {
      if (activeMatches && ws.docs.state.path === active) {
        await call("watch_file", { path: active }, { onError: "log" });
      }
      throw e;
    }
    const paths = ws.state.tabs.map((t) => t.path).filter(matches);
    const nowActive = ws.docs.state.path;
    if (nowActive !== null && matches(nowActive) && !paths.includes(nowActive)) paths.push(nowActive);
    if (paths.length > 0) await closeTabsDiscard(ws, paths);
    forgetPositions(ws, entry.path);
  } finally {
    resumeAutosave();
  }
}

function forgetPositions(ws: Workspace, path: string): void {
  if (!ws.state.entered) return;
  const memory = ws.memory.read(ws.state.home.root);
  if (!memory?.positions) return;
  const next = withoutPositions(memory.positions, path);
  if (Object.keys(next).length === Object.keys(memory.positions).length) return;
  ws.memory.write({ ...memory, positions: next });
  reportTray(ws);
}

/** Moves the current home's remembered positions at or under a path to a new path. */
export function movePositions(ws: Workspace, from: string, to: string): void {
  if (!ws.state.entered || from === to) return;
  const memory = ws.memory.read(ws.state.home.root);
  if (!memory?.positions) return;
  const positions = memory.positions;
  if (!Object.keys(positions).some((k) => k === from || k.startsWith(from + "/"))) return;
  ws.memory.write({ ...memory, positions: withMovedPositions(positions, from, to) });
  reportTray(ws);
}

export function recordPosition(ws: Workspace, root: string, path: string, pos: Position): void {
  const memory = ws.memory.read(root);
  if (!memory) return;
  const r = withPosition(memory.positions ?? {}, path, pos);
  if (r === null) return;
  ws.memory.write({ ...memory, positions: r.positions });
  if (r.moved) reportTray(ws);
}

export function positionFor(ws: Workspace, root: string, path: string): Position | null {
  const memory = ws.memory.read(root);
  return memory?.positions?.[path] ?? null;
}
