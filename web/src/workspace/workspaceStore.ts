// The workspace store: the current home, its tabs, the reopen stack and the panel layout. The
// homes half lives in ../homes/homes.ts and the tabs half in ../tabs/tabs.ts; this file holds the
// state they share and the object that ties them to one document store and one storage.

import { createStore, useStore, useStoreSelector, type Store } from "../lib/store";
import { realScheduler, type Scheduler } from "../lib/timers";
import { documents, type DocumentStore, type OpenCursor } from "../documents/documentStore";
import type { EditorMode } from "../editor/handle";
import { ACTIVE_HOME_KEY, HOME_PREFIX, browserStorage, HomeMemoryStore, type HomeKind, type HomeMemory, type KeyValue, type Position } from "../homes/memory";
import * as homes from "../homes/homes";
import * as tabs from "../tabs/tabs";
import { ParkedStates } from "../tabs/parked";
import { WatchPresence } from "../tabs/watchPresence";
import {
  clampWidth,
  defaultRegions,
  leftToggleAction,
  panelInfo,
  planRegions,
  readPanelLayout,
  readWindowFolded,
  LEFT_PANELS,
  type PanelLayout,
  type Ratios,
  type Regions,
  type Side,
} from "./layout";
import { Peek } from "./peek";
import { call } from "../lib/native";
import { availability } from "../agents/availability";
import { isInside, parentDir } from "../homes/paths";
import { homeModel } from "../files/homeModel";
import * as viewer from "../viewer/viewer";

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
  /** Height shares of the panels in each side's stack (window-wide). */
  stackRatios: { left: Ratios; right: Ratios };
  /** Panels folded in every home. */
  windowFolded: string[];
  /** The maximized panel of each side (not remembered). */
  maximized: { left: string | null; right: string | null };
  /** A request to the file tree: a new entry's field, a rename field or a delete confirmation. */
  treeRequest: TreeRequest | null;
  /** A file the tree scrolls to and flashes. */
  revealTarget: string | null;
  /** Whether the margin outline may show. */
  outlineOverlay: boolean;
}

export type TreeRequest =
  | { kind: "note" | "folder"; path: string }
  | { kind: "rename"; path: string }
  | { kind: "delete"; path: string; isDir: boolean };

export const WINDOW_FOLDED_KEY = "tw.ui.windowFolded";
export const OUTLINE_OVERLAY_KEY = "tw.ui.outlineOverlayEnabled";

export interface TabOptions {
  pin?: boolean;
  session?: EditSession;
  initialCursor?: OpenCursor;
  /** Opens the file with this text in the buffer, unsaved (text whose write failed). */
  text?: string;
}

export const PANEL_LAYOUT_KEY = "tw.ui.panelLayout";

/** The panels this window offers; the agent sidebar and the terminal come with the agent bridge. */
const OFFERED_PANELS = new Set(["home", "files", "outline", "viewer"]);

export function panelAvailable(id: string): boolean {
  if (id === "intercom" || id === "terminal") return availability.get().bridge;
  return OFFERED_PANELS.has(id);
}

/** The older key of the left region's width, read once when no window layout is stored. */
const OLD_SIDEBAR_WIDTH_KEY = "tw.ui.sidebarWidth";

/**
 * The window layout at start. When none is stored, the widths come from the active home's
 * memory (else the older width key), clamped, and the layout is stored at once.
 */
function startLayout(kv: KeyValue): PanelLayout {
  const stored = readPanelLayout(kv.get(PANEL_LAYOUT_KEY));
  if (stored) return stored;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  let home: { sidebar?: { width?: unknown }; agentSidebar?: { width?: unknown } } | null = null;
  const active = kv.get(ACTIVE_HOME_KEY);
  if (active) {
    try {
      home = JSON.parse(kv.get(HOME_PREFIX + active) ?? "null");
    } catch {
      home = null;
    }
  }
  let oldWidth: unknown = null;
  try {
    oldWidth = JSON.parse(kv.get(OLD_SIDEBAR_WIDTH_KEY) ?? "null");
  } catch {
    oldWidth = null;
  }
  const left = num(home?.sidebar?.width) ?? num(oldWidth);
  const right = num(home?.agentSidebar?.width);
  const layout: PanelLayout = {
    regionWidth: { left: left === null ? 224 : clampWidth("left", left), right: right === null ? 320 : clampWidth("right", right) },
    stackRatios: { left: {}, right: {} },
  };
  try {
    kv.set(PANEL_LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // Not kept.
  }
  return layout;
}

function initialState(kv: KeyValue): WorkspaceState {
  const layout = startLayout(kv);
  const { left, right } = layout.regionWidth;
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
    stackRatios: layout.stackRatios,
    windowFolded: readWindowFolded(kv.get(WINDOW_FOLDED_KEY)),
    maximized: { left: null, right: null },
    treeRequest: null,
    revealTarget: null,
    outlineOverlay: kv.get(OUTLINE_OVERLAY_KEY) !== "false",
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
  /** Live terminal sessions of a home (the terminal sessions set it when they start). */
  liveSessions: (root: string) => number;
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
  /** The left region's peek while it is not docked. */
  readonly peek: Peek;
  /** The note the untitled buffer became: the editor keeps its state when it shows it. */
  keepEditorFor: string | null = null;

  constructor(deps: WorkspaceDeps = {}) {
    this.docs = deps.docs ?? documents;
    this.kv = deps.kv ?? browserStorage;
    this.memory = new HomeMemoryStore(this.kv);
    this.scheduler = deps.scheduler ?? realScheduler;
    this.liveSessions = deps.liveSessions ?? (() => 0);
    this.store = createStore(initialState(this.kv));
    this.peek = new Peek(this.scheduler);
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

  chooseRoot = (path: string, gitRoot: string | null) => homes.chooseRoot(this, path, gitRoot);

  // ---- file tree ----
  toggleDir(path: string): void {
    const dirs = this.state.expandedDirs;
    this.patch({ expandedDirs: dirs.includes(path) ? dirs.filter((d) => d !== path) : [...dirs, path] });
    this.remember();
  }

  expandDirs(paths: string[]): void {
    const dirs = this.state.expandedDirs;
    const add = paths.filter((p, i) => !dirs.includes(p) && paths.indexOf(p) === i);
    if (add.length === 0) return;
    this.patch({ expandedDirs: [...dirs, ...add] });
    this.remember();
  }

  /** Closes folders that no longer exist, with every open folder under them. */
  forgetDirs(paths: string[]): void {
    const dirs = this.state.expandedDirs;
    const gone = (d: string) => paths.some((p) => d === p || d.startsWith(p + "/"));
    if (!dirs.some(gone)) return;
    this.patch({ expandedDirs: dirs.filter((d) => !gone(d)) });
    this.remember();
  }

  /** Every folder between the root and a path inside it (the root and the path left out). */
  foldersBetween(path: string): string[] {
    const root = this.state.home.root;
    if (path === root || !isInside(path, root)) return [];
    const out: string[] = [];
    for (let d = parentDir(path); d !== root && isInside(d, root) && d !== "/"; d = parentDir(d)) out.unshift(d);
    return out;
  }

  revealInSidebar(path: string): void {
    this.setPanelOpen("files", true);
    if (this.isPanelFolded("files")) this.setPanelFolded("files", false);
    this.patch({ revealTarget: path });
    this.expandDirs(this.foldersBetween(path));
  }

  refreshDir(dir: string): void {
    if (this.state.entered) void homeModel.refresh(this.state.home.root, dir);
  }

  refreshTree(): void {
    if (this.state.entered) void homeModel.refresh(this.state.home.root, null);
  }

  requestTreeAction(request: TreeRequest): void {
    this.setPanelOpen("files", true);
    if (this.isPanelFolded("files")) this.setPanelFolded("files", false);
    if (request.kind === "note" || request.kind === "folder") {
      if (request.path !== this.state.home.root) this.expandDirs([request.path]);
    }
    this.patch({ treeRequest: request });
  }

  /** Moves every path at or under `from` to `to`: tabs, sessions, viewer, open folders, parked states, positions. */
  remapPath(from: string, to: string): void {
    if (from === to) return;
    const move = (p: string) => (p === from || p.startsWith(from + "/") ? to + p.slice(from.length) : p);
    for (const [p, session] of [...this.sessions]) {
      const q = move(p);
      if (q !== p) {
        this.sessions.delete(p);
        this.sessions.set(q, session);
      }
    }
    const s = this.state;
    const images = s.viewer.images.map(move);
    this.patch({
      tabs: s.tabs.map((t) => (move(t.path) === t.path ? t : { ...t, path: move(t.path) })),
      viewer: { images, active: s.viewer.active === null ? null : move(s.viewer.active) },
      expandedDirs: s.expandedDirs.map(move),
      revealTarget: s.revealTarget === null ? null : move(s.revealTarget),
    });
    for (const p of images) {
      if (p === to || p.startsWith(to + "/")) void call("open_image", { path: p }, { onError: "log" });
    }
    this.parked.remap(from, to);
    this.movePositions(from, to);
    this.remember();
  }

  // ---- viewer ----
  openImage = (path: string, opts?: { quiet?: boolean; index?: number }) => viewer.openImage(this, path, opts);
  selectImage = (path: string) => viewer.selectImage(this, path);
  closeImage = (path: string) => viewer.closeImage(this, path);
  dropImages = (paths: string[]) => viewer.dropImages(this, paths);
  regrantImages = (remembered: { images: string[]; active: string | null }) => viewer.regrantImages(this, remembered);

  // ---- tabs ----
  openTab = (path: string, opts?: TabOptions) => tabs.openTab(this, path, opts);
  addTab = (path: string) => tabs.addTab(this, path);
  pinTab = (path: string) => tabs.setTabPinned(this, path, true);
  setTabPinned = (path: string, pinned: boolean) => tabs.setTabPinned(this, path, pinned);
  setTabMode = (path: string, mode: EditorMode) => tabs.setTabMode(this, path, mode);
  closeTab = (path: string, opts?: { outcome?: "done" | "discarded" }) => tabs.closeTab(this, path, opts);
  closeOtherTabs = (path: string, opts?: { keepSessions?: boolean }) => tabs.closeOtherTabs(this, path, opts);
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
  setRegionWidth(side: Side, width: number): void {
    const widths = { ...this.state.widths, [side]: clampWidth(side, width) };
    this.patch({ widths });
    this.storeLayout();
  }

  /** Merges ratios into a side's stack ratios and stores the window layout at once. */
  setStackRatios(side: Side, ratios: Ratios): void {
    const merged: Ratios = { ...this.state.stackRatios[side] };
    for (const [id, r] of Object.entries(ratios)) if (Number.isFinite(r) && r > 0) merged[id] = r;
    this.patch({ stackRatios: { ...this.state.stackRatios, [side]: merged } });
    this.storeLayout();
  }

  private storeLayout(): void {
    const s = this.state;
    try {
      this.kv.set(PANEL_LAYOUT_KEY, JSON.stringify({ regionWidth: s.widths, stackRatios: s.stackRatios }));
    } catch {
      // Not kept.
    }
  }

  /** Opens or closes a panel: a right panel joins or leaves its region; opening a left panel docks the left region. */
  setPanelOpen(id: string, open: boolean): void {
    const info = panelInfo(id);
    if (!info) return;
    const r = this.state.regions;
    if (info.side === "left") {
      if (!open || r.left.docked) return;
      this.patch({ regions: { ...r, left: { docked: true, open: [...LEFT_PANELS] } } });
    } else {
      const has = r.right.open.includes(id);
      if (has === open) return;
      const ids = open ? [...r.right.open, id] : r.right.open.filter((x) => x !== id);
      const ordered = ["intercom", "viewer", "terminal"].filter((x) => ids.includes(x));
      const maximized = !open && this.state.maximized.right === id ? { ...this.state.maximized, right: null } : this.state.maximized;
      this.patch({ regions: { ...r, right: { docked: ordered.length > 0, open: ordered } }, maximized });
    }
    this.remember();
  }

  isPanelFolded(id: string): boolean {
    return this.state.regions.folded.includes(id) || this.state.windowFolded.includes(id);
  }

  setPanelFolded(id: string, folded: boolean): void {
    const info = panelInfo(id);
    if (!info || info.head !== "titled" || this.isPanelFolded(id) === folded) return;
    const m = this.state.maximized;
    if (m[info.side] === id) this.patch({ maximized: { ...m, [info.side]: null } });
    if (info.foldScope === "window") {
      const windowFolded = folded ? [...this.state.windowFolded, id] : this.state.windowFolded.filter((x) => x !== id);
      this.patch({ windowFolded });
      try {
        this.kv.set(WINDOW_FOLDED_KEY, JSON.stringify(windowFolded));
      } catch {
        // Not kept.
      }
    } else {
      const r = this.state.regions;
      const ids = folded ? [...r.folded, id] : r.folded.filter((x) => x !== id);
      this.patch({ regions: { ...r, folded: ["files", "outline"].filter((x) => ids.includes(x)) } });
      this.remember();
    }
  }

  togglePanelFolded(id: string): void {
    this.setPanelFolded(id, !this.isPanelFolded(id));
  }

  /** Maximizes a panel in its region, or restores it (not remembered). */
  togglePanelMaximized(id: string): void {
    const info = panelInfo(id);
    if (!info) return;
    const m = this.state.maximized;
    this.patch({ maximized: { ...m, [info.side]: m[info.side] === id ? null : id } });
  }

  /**
   * The left-region toggle without a given state: undock when shown docked; else dock when it
   * could dock now; else reset a pinned peek; else pin the peek.
   */
  toggleLeftRegion(windowWidth: number): void {
    const s = this.state;
    const plan = planRegions(windowWidth, s.regions, s.widths, panelAvailable, false);
    const action = leftToggleAction(plan.left.mode === "docked", plan.left.canDock, this.peek.state.pinned);
    if (action === "undock") {
      this.peek.suppress();
      this.toggleSidebar(true);
    } else if (action === "dock") this.toggleSidebar(false);
    else if (action === "resetPeek") {
      this.peek.reset();
      this.peek.suppress();
    } else this.peek.pin();
  }

  /** Flips or sets the margin outline and stores the choice. */
  toggleOutlineOverlay(value?: boolean): void {
    const next = value ?? !this.state.outlineOverlay;
    this.patch({ outlineOverlay: next });
    try {
      this.kv.set(OUTLINE_OVERLAY_KEY, String(next));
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

/** A slice of the workspace state; the component re-renders only when that slice changes. */
export function useWorkspace<S>(ws: Workspace, select: (state: WorkspaceState) => S, equal?: (a: S, b: S) => boolean): S {
  return useStoreSelector(ws.store, select, equal);
}
