// Homes: which folder becomes the home of a document opened from anywhere, entering and removing
// homes, and the memory that lets every home reopen as it was left.

import { call } from "../lib/native";
import { insideShell } from "../lib/ipc";
import { showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import { opensAs } from "../lib/opensAs";
import { UnsavedChangesError } from "../documents/documentStore";
import type { TabOptions, Workspace } from "../workspace/workspaceStore";
import { restoreRegions, defaultRegions } from "../workspace/layout";
import { baseName, isInside, normalizePath, normalizeRoot, parentDir, parentTail } from "./paths";
import type { HomeKind, HomeMemory } from "./memory";

export interface GitRootProbe {
  path: string;
  root: string | null;
}

export interface HomeEntry {
  path: string;
  name: string;
  ambiguous: boolean;
  lastActive: number;
  addedAt: number;
  current: boolean;
}

export function setDefaultRoot(ws: Workspace, path: string): void {
  ws.patch({ defaultRoot: path === "" ? "" : normalizeRoot(path) });
}

/** The kind of a home on entering, from its stored kind and the requested kind. */
export function kindOnEntering(ws: Workspace, root: string, stored: HomeKind | null, requested: HomeKind): HomeKind {
  if (ws.state.defaultRoot !== "" && root === ws.state.defaultRoot) return "default";
  if (stored === null) return requested;
  if (requested === "opened" && stored !== "default") return "opened";
  return stored;
}

/** The home a document belongs to when it is opened from anywhere. */
export function chooseRoot(ws: Workspace, path: string, gitRoot: string | null): { root: string; kind: HomeKind } {
  let opened: string | null = null;
  for (const s of ws.memory.summaries()) {
    if (s.kind !== "opened" || s.root === path || !isInside(path, s.root)) continue;
    if (opened === null || s.root.length > opened.length) opened = s.root;
  }
  let choice: { root: string; kind: HomeKind };
  if (opened !== null && (gitRoot === null || opened.length >= gitRoot.length)) choice = { root: opened, kind: "opened" };
  else if (gitRoot !== null) choice = { root: gitRoot, kind: "git" };
  else choice = { root: parentDir(path), kind: "passing" };
  if (ws.state.defaultRoot !== "" && choice.root === ws.state.defaultRoot) choice.kind = "default";
  return choice;
}

async function probeGitRoot(path: string): Promise<GitRootProbe> {
  const probe = await call<GitRootProbe | undefined>("git_root_of", { path }, { onError: "log" }, undefined);
  if (!probe || typeof probe.path !== "string") return { path, root: null };
  return { path: normalizePath(probe.path), root: typeof probe.root === "string" ? normalizeRoot(probe.root) : null };
}

export async function openFolder(ws: Workspace, path: string): Promise<void> {
  const probe = await probeGitRoot(path);
  await enterHome(ws, probe.path, { kind: "opened", sidebarOpen: true });
}

function isShown(kind: HomeKind, tabCount: number, root: string, current: string, live: number): boolean {
  return kind !== "passing" || tabCount > 0 || root === current || live > 0;
}

/** Writes the current home's memory (or forgets it when it would not be shown). */
export function rememberHome(ws: Workspace, keepArg?: string): void {
  const s = ws.state;
  if (!s.entered) return;
  const root = s.home.root;
  const keep = keepArg ?? root;
  const activeDoc = ws.docs.state.path;
  const tabPaths = s.tabs.map((t) => t.path);
  const record: HomeMemory = {
    root,
    kind: s.home.kind,
    tabs: s.tabs.map((t) => ({ path: t.path, pinned: t.pinned, mode: t.mode })),
    activePath: activeDoc !== null && tabPaths.includes(activeDoc) ? activeDoc : (tabPaths[0] ?? null),
    expandedDirs: [...s.expandedDirs],
    regions: s.regions,
    sidebar: { open: s.regions.left.docked, width: s.widths.left },
    agentSidebar: { open: s.regions.right.open.includes("intercom"), width: s.widths.right },
    addedAt: s.addedAt,
    lastActive: ws.scheduler.now(),
  };
  if (s.viewer.images.length > 0) record.viewer = { images: [...s.viewer.images], active: s.viewer.active };

  let written = false;
  if (!isShown(record.kind, record.tabs.length, root, keep, ws.liveSessions(root))) {
    ws.memory.forget(root);
  } else {
    const isNew = !ws.memory.has(root);
    const stored = isNew ? null : ws.memory.read(root);
    if (stored?.terminals) record.terminals = stored.terminals;
    if (stored?.positions) record.positions = stored.positions;
    written = ws.memory.write(record);
    // Only a newly remembered home can take the count over the limit.
    if (written && isNew) ws.memory.evict(keep);
  }
  if (keep === root) ws.memory.setActiveRoot(root);
  if (!written) ws.bumpListVersion();
  reportTray(ws);
}

export async function enterHome(
  ws: Workspace,
  rootArg: string,
  opts: { kind?: HomeKind; sidebarOpen?: boolean; reload?: boolean } = {},
): Promise<boolean> {
  const root = normalizeRoot(rootArg);
  const s0 = ws.state;
  if (s0.entered && s0.home.root === root && !opts.reload) {
    const kind = kindOnEntering(ws, root, s0.home.kind, opts.kind ?? s0.home.kind);
    const regions = opts.sidebarOpen ? { ...s0.regions, left: { ...s0.regions.left, docked: true } } : s0.regions;
    ws.patch({ home: { root, kind }, regions });
    rememberHome(ws);
    return true;
  }
  const seq = ++ws.enterSeq;
  await ws.docs.leaveOrRefuse();
  if (seq !== ws.enterSeq) return false;

  const memory = ws.memory.read(root);
  const candidates = memory ? memory.tabs.map((t) => t.path) : [];
  const answer = await call<boolean[] | undefined>(
    "paths_exist",
    { paths: [root, ...candidates] },
    { onError: "log" },
    undefined,
  );
  if (seq !== ws.enterSeq) return false;
  // An edit that reached the buffer during the lookup is saved (or leaving refused) before the
  // new home's state replaces the old one; a home without tabs clears the buffer right after.
  if (ws.docs.state.dirty) {
    await ws.docs.leaveOrRefuse();
    if (seq !== ws.enterSeq) return false;
  }
  const exists = (i: number) => !Array.isArray(answer) || answer[i] !== false;

  const defaultRoot = ws.state.defaultRoot;
  if (!exists(0) && root !== defaultRoot) {
    ws.memory.forget(root);
    ws.bumpListVersion();
    if (defaultRoot !== "") await enterHome(ws, defaultRoot, { kind: "default" });
    return false;
  }

  if (ws.state.entered) rememberHome(ws, root);

  const kind = kindOnEntering(ws, root, memory?.kind ?? null, opts.kind ?? "passing");
  const tabs = (memory?.tabs ?? [])
    .filter((_t, i) => exists(i + 1))
    .map((t) => {
      const session = ws.sessions.get(t.path);
      return session ? { ...t, session } : { ...t };
    });
  const addedAt = memory && memory.addedAt ? memory.addedAt : ws.scheduler.now();
  const regions = restoreRegions(memory?.regions, memory?.sidebar.open ?? false, memory?.agentSidebar?.open ?? false);
  if (opts.sidebarOpen) regions.left.docked = true;

  ws.patch({
    entered: true,
    home: { root, kind },
    tabs,
    // The remembered images are shown once granted again (below).
    viewer: { images: [], active: null },
    expandedDirs: memory ? [...memory.expandedDirs] : [],
    regions,
    addedAt,
  });
  ws.bumpListVersion();
  const grants = memory?.viewer ? ws.regrantImages(memory.viewer) : Promise.resolve();

  if (tabs.length > 0) {
    let index = tabs.findIndex((t) => t.path === memory?.activePath);
    if (index < 0) {
      const former = memory ? memory.tabs.findIndex((t) => t.path === memory.activePath) : -1;
      index = former < 0 ? 0 : Math.min(former, tabs.length - 1);
    }
    const order = [index, ...tabs.map((_t, i) => i).filter((i) => i !== index)];
    let opened = false;
    for (const i of order.slice(0, 2)) {
      try {
        await ws.docs.openFile(tabs[i].path);
        opened = true;
        break;
      } catch (e) {
        // Edits that could not be saved keep their document: it is not cleared below.
        if (e instanceof UnsavedChangesError) throw e;
        console.error("[twick] open remembered tab:", e);
      }
      if (seq !== ws.enterSeq) return false;
    }
    if (!opened) {
      // Edits may have reached the buffer during the failed reads.
      if (ws.docs.state.dirty) {
        await ws.docs.leaveOrRefuse();
        if (seq !== ws.enterSeq) return false;
      }
      ws.docs.clear();
    }
  } else {
    ws.docs.clear();
  }
  await grants;
  if (seq !== ws.enterSeq) return false;
  rememberHome(ws);
  return true;
}

export async function openPath(ws: Workspace, pathArg: string, opts: TabOptions = {}): Promise<boolean> {
  const given = normalizePath(pathArg);
  if (opensAs(given) === "image") return ws.openImage(given);
  const probe = await probeGitRoot(given);
  const path = probe.path;
  const s = ws.state;
  if (s.entered && s.tabs.some((t) => t.path === path)) return ws.openTab(path, opts);

  const ex = await call<boolean[] | undefined>("paths_exist", { paths: [path] }, { onError: "log" }, undefined);
  if (Array.isArray(ex) && ex[0] === false) {
    showNotice({ kind: "error", msg: translate("open.notFound", { path }) });
    return false;
  }

  let home: { root: string; kind: HomeKind } | null = null;
  for (const root of ws.memory.roots()) {
    const raw = ws.memory.peek(root);
    const tabs = raw && typeof raw === "object" ? (raw as { tabs?: unknown }).tabs : undefined;
    if (!Array.isArray(tabs) || tabs.length === 0) continue;
    if (!tabs.some((t) => t && typeof t === "object" && (t as { path?: unknown }).path === path)) continue;
    const memory = ws.memory.read(root);
    home = { root, kind: memory ? memory.kind : "passing" };
    break;
  }
  if (home === null) home = chooseRoot(ws, path, probe.root);

  const before = ws.state;
  if (!before.entered || home.root !== before.home.root) {
    const previous = before.entered ? before.home.root : null;
    const ok = await enterHome(ws, home.root, { kind: home.kind });
    if (!ok) return false;
    if (opts.session && previous !== null && previous !== home.root) {
      opts = { ...opts, session: { ...opts.session, returnHome: previous } };
    }
  }
  return ws.openTab(path, opts);
}

export async function removeHome(ws: Workspace, rootArg: string): Promise<void> {
  const root = normalizeRoot(rootArg);
  const forget = () => {
    const memory = ws.memory.read(root);
    if (memory) ws.pushClosed({ kind: "home", memory });
    ws.memory.forget(root);
    ws.bumpListVersion();
    reportTray(ws);
  };
  const s = ws.state;
  if (!s.entered || s.home.root !== root) {
    forget();
    return;
  }
  const others = listHomes(ws).filter((h) => h.path !== root);
  const target = others.length > 0 ? others[0].path : s.defaultRoot;
  if (target !== "" && target !== root) {
    const ok = await enterHome(ws, target);
    if (ok) forget();
    return;
  }
  await ws.docs.leaveOrRefuse();
  rememberHome(ws);
  const memory = ws.memory.read(root);
  if (memory) ws.pushClosed({ kind: "home", memory });
  ws.memory.forget(root);
  ws.patch({
    addedAt: ws.scheduler.now(),
    tabs: [],
    viewer: { images: [], active: null },
    expandedDirs: [],
    regions: defaultRegions(),
  });
  ws.bumpListVersion();
  ws.docs.clear();
  rememberHome(ws);
}

/** The shown homes, most recently active first (ties by root). */
export function listHomes(ws: Workspace, currentArg?: string): HomeEntry[] {
  const current = currentArg ?? (ws.state.entered ? ws.state.home.root : "");
  const shown = ws.memory
    .summaries(ws.liveSessions)
    .filter((h) => isShown(h.kind, h.tabCount, h.root, current, h.liveSessions));
  const counts = new Map<string, number>();
  for (const h of shown) counts.set(baseName(h.root), (counts.get(baseName(h.root)) ?? 0) + 1);
  return shown
    .sort((a, b) => b.lastActive - a.lastActive || a.root.localeCompare(b.root))
    .map((h) => ({
      path: h.root,
      name: baseName(h.root) || h.root,
      ambiguous: (counts.get(baseName(h.root)) ?? 0) > 1,
      lastActive: h.lastActive,
      addedAt: h.addedAt,
      current: h.root === current,
    }));
}

/** The last report the tray was sent, per workspace, and whether one is due. */
const trayState = new WeakMap<Workspace, { sent: string | null; due: boolean }>();

/**
 * The homes and their recent files, for the tray (inside the shell only; failures ignored). The
 * reports asked for in one burst become one, sent only when it differs from the last one sent.
 */
export function reportTray(ws: Workspace): void {
  if (!insideShell) return;
  let t = trayState.get(ws);
  if (!t) trayState.set(ws, (t = { sent: null, due: false }));
  if (t.due) return;
  t.due = true;
  const state = t;
  ws.scheduler.setTimeout(() => {
    state.due = false;
    const homes = trayHomes(ws);
    const text = JSON.stringify(homes);
    if (text === state.sent) return;
    state.sent = text;
    void call("sync_tray_state", { homes }, { onError: "ignore" });
  }, 0);
}

function trayHomes(ws: Workspace) {
  const active = ws.memory.activeRoot() ?? "";
  return listHomes(ws, active).map((h) => {
    const memory = ws.memory.read(h.path);
    const paths: string[] = [];
    if (memory?.activePath) paths.push(memory.activePath);
    const recent = Object.keys(memory?.positions ?? {}).reverse();
    for (const p of recent) if (!paths.includes(p)) paths.push(p);
    return {
      root: h.path,
      name: h.ambiguous ? `${h.name} — ${parentTail(h.path)}` : h.name,
      files: paths.slice(0, 10).map((p) => ({ name: baseName(p), path: p })),
    };
  });
}
