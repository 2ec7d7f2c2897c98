// The workspace store: the current home, its tabs, the reopen stack and the panel layout. The
// homes half lives in ../homes/homes.ts and the tabs half in ../tabs/tabs.ts; this file holds the
// state they share and the object that ties them to one document store and one storage.

import { createStore, useStore, type Store } from "../lib/store";
import { realScheduler, type Scheduler } from "../lib/timers";
import { documents, type DocumentStore, type OpenCursor } from "../documents/documentStore";
import type { EditorMode } from "../editor/handle";
import { browserStorage, HomeMemoryStore, type HomeKind, type HomeMemory, type KeyValue, type Position } from "../homes/memory";
import * as homes from "../homes/homes";
import * as tabs from "../tabs/tabs";
import { ParkedStates } from "../tabs/parked";
import { WatchPresence } from "../tabs/watchPresence";
import { clampWidth, defaultRegions, type Regions } from "./layout";

export interface EditSession {
  waitId: number;
  source?: string;
  returnHome?: string;
}

/** A reveal of a heading waiting for the editor to show its document. */
export interface PendingReveal {
  path: string;
  heading: string;
  revealId: number;
  /** The document as its open left it (path and store version), once the open has finished. */
  opened?: { path: string; version: number };
}

export interface Tab {
  path: string;
  pinned: boolean;
  mode: EditorMode;
  session?: EditSession;
}

export type ClosedEntry =
  | { kind: "tab"; path: string; pinned: boolean; mode: EditorMode; index: number }
  | { kind: "image"; home: string; path: string; index: number }
  | { kind: "home"; memory: HomeMemory };

export const MAX_CLOSED = 10;

export interface WorkspaceState {
  home: { root: string; kind: HomeKind };
  entered: boolean;
  defaultRoot: string;
  workspaceListVersion: number;
  expandedDirs: string[];
  tabs: Tab[];
  closed: ClosedEntry[];
  renameRequest: string | null;
  regions: Regions;
  viewer: { images: string[]; active: string | null };
  /** The editor mode of a document that has no tab. */
  windowMode: EditorMode;
  /** When the current home was first remembered. */
  addedAt: number;
  /** Left and right region widths (window-wide). */
  widths: { left: number; right: number };
}

export interface TabOptions {
  pin?: boolean;
  session?: EditSession;
  initialCursor?: OpenCursor;
}

export const PANEL_LAYOUT_KEY = "tw.ui.panelLayout";

function initialState(kv: KeyValue): WorkspaceState {
  let left = 224;
  let right = 320;
  try {
    const v = JSON.parse(kv.get(PANEL_LAYOUT_KEY) ?? "null") as { regionWidth?: { left?: unknown; right?: unknown } } | null;
    if (v && v.regionWidth) {
      if (typeof v.regionWidth.left === "number") left = clampWidth("left", v.regionWidth.left);
      if (typeof v.regionWidth.right === "number") right = clampWidth("right", v.regionWidth.right);
    }
  } catch {
    // Defaults.
  }
  return {
    home: { root: "", kind: "default" },
    entered: false,
    defaultRoot: "",
    workspaceListVersion: 0,
    expandedDirs: [],
    tabs: [],
    closed: [],
    renameRequest: null,
    regions: defaultRegions(),
    viewer: { images: [], active: null },
    windowMode: "live",
    addedAt: 0,
    widths: { left, right },
  };
}

export interface WorkspaceDeps {
  docs?: DocumentStore;
  kv?: KeyValue;
  scheduler?: Scheduler;
  /** Live terminal sessions of a home (the terminal panel supplies it once it exists). */
  liveSessions?: (root: string) => number;
}

export class Workspace {
  readonly store: Store<WorkspaceState>;
  readonly docs: DocumentStore;
  readonly kv: KeyValue;
  readonly memory: HomeMemoryStore;
  readonly scheduler: Scheduler;
  readonly liveSessions: (root: string) => number;
  /** Edit sessions by path, beside the tabs so that tabs rebuilt from memory get theirs back. */
  readonly sessions = new Map<string, EditSession>();
  /** Parked editor states; the editor host decides what a state is. */
  readonly parked = new ParkedStates<unknown>();
  /** How many agents wait for each path to change (the tab bar's agent dot). */
  readonly presence = new WatchPresence();
  /** At most one reveal waiting for its document to be shown (answered once, see ./reveal). */
  pendingReveal: PendingReveal | null = null;
  /** Counts entries into homes, so that a superseded entry stops after its waits. */
  enterSeq = 0;

  constructor(deps: WorkspaceDeps = {}) {
    this.docs = deps.docs ?? documents;
    this.kv = deps.kv ?? browserStorage;
    this.memory = new HomeMemoryStore(this.kv);
    this.scheduler = deps.scheduler ?? realScheduler;
    this.liveSessions = deps.liveSessions ?? (() => 0);
    this.store = createStore(initialState(this.kv));
  }

  get state(): WorkspaceState {
    return this.store.get();
  }

  patch(p: Partial<WorkspaceState>): void {
    this.store.set({ ...this.store.get(), ...p });
  }

  bumpListVersion(): void {
    this.patch({ workspaceListVersion: this.state.workspaceListVersion + 1 });
  }

  // ---- homes ----
  setDefaultRoot = (path: string) => homes.setDefaultRoot(this, path);
  openFolder = (path: string) => homes.openFolder(this, path);
  enterHome = (root: string, opts?: { kind?: HomeKind; sidebarOpen?: boolean; reload?: boolean }) => homes.enterHome(this, root, opts);
  removeHome = (root: string) => homes.removeHome(this, root);
  openPath = (path: string, opts?: TabOptions) => homes.openPath(this, path, opts);
  remember = (keep?: string) => homes.rememberHome(this, keep);
  listHomes = () => homes.listHomes(this);

  // ---- tabs ----
  openTab = (path: string, opts?: TabOptions) => tabs.openTab(this, path, opts);
  addTab = (path: string) => tabs.addTab(this, path);
  pinTab = (path: string) => tabs.setTabPinned(this, path, true);
  setTabPinned = (path: string, pinned: boolean) => tabs.setTabPinned(this, path, pinned);
  setTabMode = (path: string, mode: EditorMode) => tabs.setTabMode(this, path, mode);
  closeTab = (path: string, opts?: { outcome?: "done" | "discarded" }) => tabs.closeTab(this, path, opts);
  closeOtherTabs = (path: string) => tabs.closeOtherTabs(this, path);
  activateAdjacentTab = (delta: 1 | -1) => tabs.activateAdjacentTab(this, delta);
  activateTabAt = (index: number) => tabs.activateTabAt(this, index);
  reorderTab = (from: number, to: number) => tabs.reorderTab(this, from, to);
  reopenClosed = () => tabs.reopenClosed(this);
  requestRename = (path: string) => this.patch({ renameRequest: path });
  detachSession = (waitId: number) => tabs.detachSession(this, waitId);
  completeAllSessions = (outcome: "done" | "discarded") => tabs.completeAllSessions(this, outcome);
  closeTabsDiscard = (paths: string[]) => tabs.closeTabsDiscard(this, paths);
  deleteEntry = (entry: { path: string; isDir: boolean }) => tabs.deleteEntry(this, entry);

  // ---- positions ----
  recordPosition = (root: string, path: string, pos: Position) => tabs.recordPosition(this, root, path, pos);
  positionFor = (root: string, path: string) => tabs.positionFor(this, root, path);
  movePositions = (from: string, to: string) => tabs.movePositions(this, from, to);

  // ---- layout ----
  toggleSidebar(shown?: boolean): void {
    const r = this.state.regions;
    const dock = shown === undefined ? !r.left.docked : !shown;
    if (dock === r.left.docked) return;
    this.patch({ regions: { ...r, left: { ...r.left, docked: dock } } });
    this.remember();
  }

  /** Sets a region's width (rounded and clamped) and stores the window layout at once. */
  setRegionWidth(side: "left" | "right", width: number): void {
    const widths = { ...this.state.widths, [side]: clampWidth(side, width) };
    this.patch({ widths });
    let stored: Record<string, unknown> = {};
    try {
      const v = JSON.parse(this.kv.get(PANEL_LAYOUT_KEY) ?? "null");
      if (v && typeof v === "object" && !Array.isArray(v)) stored = v;
    } catch {
      stored = {};
    }
    try {
      this.kv.set(PANEL_LAYOUT_KEY, JSON.stringify({ stackRatios: { left: {}, right: {} }, ...stored, regionWidth: widths }));
    } catch {
      // Not kept.
    }
  }

  /** The mode the editor shows the active document in: its tab's, else the window's. */
  activeMode(): EditorMode {
    const path = this.docs.state.path;
    const tab = path === null ? undefined : this.state.tabs.find((t) => t.path === path);
    return tab ? tab.mode : this.state.windowMode;
  }

  /** Sets the mode of the active document's tab, or the window's mode without one. */
  setActiveMode(mode: EditorMode): void {
    const path = this.docs.state.path;
    if (path !== null && this.state.tabs.some((t) => t.path === path)) this.setTabMode(path, mode);
    else this.patch({ windowMode: mode });
  }

  pushClosed(entry: ClosedEntry): void {
    const closed = [...this.state.closed, entry];
    while (closed.length > MAX_CLOSED) closed.shift();
    this.patch({ closed });
  }
}

/** The page's one workspace. */
export const workspace = new Workspace();

export function useWorkspaceStore(ws: Workspace = workspace): WorkspaceState {
  return useStore(ws.store);
}
