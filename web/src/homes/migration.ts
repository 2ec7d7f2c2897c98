// One-time move of the older storage layout into home memory. Earlier versions kept one record
// per window session under "tw.session:" + key (a folder, or "solo" for the session without a
// folder), a pointer "tw.session.active" to one of them, and before that a single record under
// "tw.ui.session". At start, before pending opens are taken, those records become homes: a folder
// session merges into that folder's home, and each tab of the "solo" session goes to the home its
// document would open in. The old values are kept once under "tw.session.backup.v1" and the old
// keys are removed, so the move never runs twice.

import { call } from "../lib/native";
import type { EditorMode } from "../editor/handle";
import { ACTIVE_HOME_KEY, HOME_PREFIX, validateMemory, type HomeKind, type HomeMemory, type KeyValue, type StoredTab } from "./memory";
import { isInside, normalizePath, normalizeRoot, parentDir } from "./paths";

export const OLD_SESSION_PREFIX = "tw.session:";
export const OLD_ACTIVE_KEY = "tw.session.active";
export const OLD_SINGLE_KEY = "tw.ui.session";
export const BACKUP_KEY = "tw.session.backup.v1";
/** Older left-region flags; the layout still reads them as fallbacks, so they are not removed. */
export const OLD_SIDEBAR_COLLAPSED_KEY = "tw.ui.sidebarCollapsed";
export const OLD_SIDEBAR_WIDTH_KEY = "tw.ui.sidebarWidth";
const SOLO = "solo";
const DEFAULT_SIDEBAR_WIDTH = 224;

export interface MigrationDeps {
  kv: KeyValue;
  /** The default home's root ("" when unknown): a home there keeps the kind "default". */
  defaultRoot: string;
  now: () => number;
}

interface OldRecord {
  folder: string | null;
  tabs: StoredTab[];
  activePath: string | null;
  expandedDirs: string[];
  lastActive: number;
  agentSidebar: unknown;
}

const MODES = ["live", "source", "reading", "skill"];

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function parseJson(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

/** A stored pointer: a JSON string, or the plain text itself when it is not JSON. */
function pointerText(raw: string): string {
  const v = parseJson(raw);
  return typeof v === "string" ? v : raw;
}

/** An old session record, or null when it cannot be used. */
function usableRecord(v: unknown): OldRecord | null {
  if (!isObject(v)) return null;
  if (v.folder !== null && typeof v.folder !== "string") return null;
  if (!Array.isArray(v.tabs) || !Array.isArray(v.expandedDirs)) return null;
  const tabs: StoredTab[] = [];
  for (const t of v.tabs) {
    if (!isObject(t) || typeof t.path !== "string" || typeof t.pinned !== "boolean") continue;
    if (typeof t.mode !== "string" || !MODES.includes(t.mode)) continue;
    tabs.push({ path: normalizePath(t.path), pinned: t.pinned, mode: (t.mode === "skill" ? "live" : t.mode) as EditorMode });
  }
  return {
    folder: v.folder,
    tabs,
    activePath: typeof v.activePath === "string" ? normalizePath(v.activePath) : null,
    expandedDirs: v.expandedDirs.filter((d): d is string => typeof d === "string").map(normalizePath),
    lastActive: typeof v.lastActive === "number" ? v.lastActive : 0,
    agentSidebar: v.agentSidebar,
  };
}

/** The kind of a home from its stored kind and the requested kind. */
function kindFor(root: string, stored: HomeKind | null, requested: HomeKind, defaultRoot: string): HomeKind {
  if (defaultRoot !== "" && root === defaultRoot) return "default";
  if (stored === null) return requested;
  if (requested === "opened" && stored !== "default") return "opened";
  return stored;
}

/** The home a document goes to: the longest opened root holding it, else its git root, else its folder. */
function chooseRoot(
  path: string,
  openedRoots: string[],
  gitRoot: string | null,
  defaultRoot: string,
): { root: string; kind: HomeKind } {
  let opened: string | null = null;
  for (const r of openedRoots) {
    if (r === path || !isInside(path, r)) continue;
    if (opened === null || r.length > opened.length) opened = r;
  }
  let choice: { root: string; kind: HomeKind };
  if (opened !== null && (gitRoot === null || opened.length >= gitRoot.length)) choice = { root: opened, kind: "opened" };
  else if (gitRoot !== null) choice = { root: gitRoot, kind: "git" };
  else choice = { root: parentDir(path), kind: "passing" };
  if (defaultRoot !== "" && choice.root === defaultRoot) choice.kind = "default";
  return choice;
}

/** The git root of a path; a failed probe counts as none (and is logged). */
async function gitRootOf(path: string): Promise<string | null> {
  const probe = await call<unknown>("git_root_of", { path }, { onError: "log" }, undefined);
  if (!isObject(probe) || typeof probe.root !== "string") return null;
  return normalizeRoot(probe.root);
}

/**
 * Moves the older layout into home memory. True when it ran to the end; false when there was
 * nothing to move or it was abandoned (what was written before the failure stays written, the
 * old keys stay until a later start completes the move).
 */
export async function migrateOldLayout(deps: MigrationDeps): Promise<boolean> {
  try {
    return await migrate(deps);
  } catch (e) {
    console.error("[twick] migrate older storage layout:", e);
    return false;
  }
}

async function migrate({ kv, defaultRoot, now }: MigrationDeps): Promise<boolean> {
  const keys = kv.keys();
  const sessionKeys = keys.filter((k) => k.startsWith(OLD_SESSION_PREFIX));
  const single = kv.get(OLD_SINGLE_KEY);
  const pointerRaw = kv.get(OLD_ACTIVE_KEY);
  if (single === null && pointerRaw === null && sessionKeys.length === 0) return false;

  const oldKeys = [...sessionKeys];
  if (pointerRaw !== null) oldKeys.push(OLD_ACTIVE_KEY);
  if (single !== null) oldKeys.push(OLD_SINGLE_KEY);
  const oldValues: Record<string, string> = {};
  for (const k of oldKeys) {
    const v = kv.get(k);
    if (v !== null) oldValues[k] = v;
  }

  // The old records by key; the single oldest record counts for its folder unless that folder
  // has a record of its own.
  const records = new Map<string, unknown>();
  for (const k of sessionKeys) records.set(k.slice(OLD_SESSION_PREFIX.length), parseJson(oldValues[k] ?? null));
  const singleValue = parseJson(single);
  const singleFolder = isObject(singleValue) && typeof singleValue.folder === "string" ? singleValue.folder : null;
  if (singleFolder !== null && !records.has(singleFolder)) records.set(singleFolder, singleValue);
  const pointer = pointerRaw !== null ? pointerText(pointerRaw) : singleFolder;

  const collapsed = parseJson(kv.get(OLD_SIDEBAR_COLLAPSED_KEY)) === true;
  const storedWidth = parseJson(kv.get(OLD_SIDEBAR_WIDTH_KEY));
  const sidebarWidth = typeof storedWidth === "number" && Number.isFinite(storedWidth) ? storedWidth : DEFAULT_SIDEBAR_WIDTH;

  // The valid home memories as they stand; malformed ones are left for the memory reader.
  const homes = new Map<string, HomeMemory>();
  for (const k of keys) {
    if (!k.startsWith(HOME_PREFIX)) continue;
    const m = validateMemory(parseJson(kv.get(k)));
    if (m !== null) homes.set(k.slice(HOME_PREFIX.length), m);
  }
  const changed = new Set<string>();

  // Every folder session merges into its folder's home.
  for (const [key, value] of records) {
    if (key === SOLO) continue;
    const rec = usableRecord(value);
    if (rec === null || rec.folder === null || rec.folder === "") continue;
    const root = normalizeRoot(rec.folder);
    const existing = homes.get(root);
    const tabs = existing ? [...existing.tabs] : [];
    for (const t of rec.tabs) if (!tabs.some((x) => x.path === t.path)) tabs.push(t);
    const merged: HomeMemory = {
      ...existing,
      root,
      kind: kindFor(root, existing?.kind ?? null, "opened", defaultRoot),
      tabs,
      activePath: existing?.activePath ?? rec.activePath,
      expandedDirs: existing ? existing.expandedDirs : rec.expandedDirs,
      sidebar: existing ? existing.sidebar : { open: !collapsed, width: sidebarWidth },
      addedAt: existing?.addedAt ? existing.addedAt : rec.lastActive,
      lastActive: Math.max(existing?.lastActive ?? 0, rec.lastActive),
    };
    const agentSidebar = existing?.agentSidebar ?? rec.agentSidebar;
    if (agentSidebar !== undefined) merged.agentSidebar = agentSidebar as HomeMemory["agentSidebar"];
    homes.set(root, merged);
    changed.add(root);
  }

  // Each tab of the session without a folder goes to the home its document opens in.
  const solo = usableRecord(records.get(SOLO));
  const chosen = new Map<string, { root: string; kind: HomeKind }>();
  if (solo !== null) {
    const probed = [...new Set([...solo.tabs.map((t) => t.path), ...(solo.activePath !== null ? [solo.activePath] : [])])];
    const gitRoots = await Promise.all(probed.map(gitRootOf));
    const openedRoots = [...homes].filter(([, m]) => m.kind === "opened").map(([root]) => root);
    probed.forEach((p, i) => chosen.set(p, chooseRoot(p, openedRoots, gitRoots[i], defaultRoot)));

    const stamp = solo.lastActive || now();
    for (const tab of solo.tabs) {
      const { root, kind } = chosen.get(tab.path)!;
      let home = homes.get(root);
      if (!home) {
        home = {
          root,
          kind,
          tabs: [],
          activePath: null,
          expandedDirs: [],
          sidebar: { open: false, width: sidebarWidth },
          addedAt: stamp,
          lastActive: stamp,
        };
        homes.set(root, home);
      }
      if (!home.tabs.some((t) => t.path === tab.path)) home.tabs.push(tab);
      if (home.activePath === null) home.activePath = tab.path;
      changed.add(root);
    }
    if (solo.activePath !== null) {
      const { root } = chosen.get(solo.activePath)!;
      const home = homes.get(root);
      if (home && home.tabs.some((t) => t.path === solo.activePath)) {
        home.activePath = solo.activePath;
        changed.add(root);
      }
    }
  }

  // The home to come back to.
  let active: string | null = null;
  if (pointer === SOLO) {
    if (solo !== null) {
      const forActive = solo.activePath !== null ? chosen.get(solo.activePath)!.root : null;
      if (forActive !== null && homes.has(forActive)) active = forActive;
      else if (solo.tabs.length > 0) active = chosen.get(solo.tabs[0].path)!.root;
    }
  } else if (pointer !== null && pointer !== "") {
    const root = normalizeRoot(pointer);
    if (homes.has(root)) active = root;
  }

  if (kv.get(BACKUP_KEY) === null) kv.set(BACKUP_KEY, JSON.stringify(oldValues));
  for (const root of changed) kv.set(HOME_PREFIX + root, JSON.stringify({ ...homes.get(root), root }));
  if (active !== null) kv.set(ACTIVE_HOME_KEY, active);
  for (const k of oldKeys) kv.remove(k);
  return true;
}
