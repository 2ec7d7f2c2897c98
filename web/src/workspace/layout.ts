// The panel layout of a home: which panels each side region holds and whether it sits beside the
// editor. The left region always holds its three panels; the right region holds the panels the
// user opened and is docked exactly while it holds any.

export type Side = "left" | "right";

export interface RegionState {
  docked: boolean;
  open: string[];
}

export interface Regions {
  left: RegionState;
  right: RegionState;
  folded: string[];
}

export const LEFT_PANELS = ["home", "files", "outline"] as const;
export const RIGHT_PANELS = ["intercom", "viewer", "terminal"] as const;
/** Panels whose heads are titled and can be folded within a home. */
const HOME_FOLDABLE = ["files", "outline"];

export const LEFT_WIDTH = { min: 180, max: 480, default: 224 } as const;
export const RIGHT_WIDTH = { min: 260, max: 560, default: 320 } as const;

export function defaultRegions(): Regions {
  return { left: { docked: false, open: [...LEFT_PANELS] }, right: { docked: false, open: [] }, folded: [] };
}

function inOrder(ids: readonly string[], order: readonly string[]): string[] {
  return order.filter((id) => ids.includes(id));
}

/** Keeps each region's list to its own panels in registry order and applies the docking rules. */
export function normalizeRegions(r: Regions): Regions {
  const left = inOrder(r.left.open, LEFT_PANELS);
  const right = inOrder(r.right.open, RIGHT_PANELS);
  return {
    left: { docked: r.left.docked && left.length > 0, open: left },
    right: { docked: right.length > 0, open: right },
    folded: inOrder(r.folded, HOME_FOLDABLE),
  };
}

function usableRegion(v: unknown): v is RegionState {
  if (v === null || typeof v !== "object") return false;
  const r = v as { docked?: unknown; open?: unknown };
  return typeof r.docked === "boolean" && Array.isArray(r.open);
}

/**
 * A home's layout from its memory: the stored regions when both are usable, else rebuilt from
 * the older open flags of the left sidebar and the agent sidebar.
 */
export function restoreRegions(
  stored: unknown,
  sidebarOpen: boolean,
  agentSidebarOpen: boolean,
): Regions {
  const s = stored !== null && typeof stored === "object" ? (stored as Record<string, unknown>) : {};
  if (usableRegion(s.left) && usableRegion(s.right)) {
    const folded = Array.isArray(s.folded) ? s.folded.filter((x): x is string => typeof x === "string") : [];
    return normalizeRegions({
      left: { docked: s.left.docked, open: [...LEFT_PANELS] },
      right: { docked: s.right.docked, open: s.right.open.filter((x): x is string => typeof x === "string") },
      folded,
    });
  }
  return normalizeRegions({
    left: { docked: sidebarOpen, open: [...LEFT_PANELS] },
    right: { docked: agentSidebarOpen, open: agentSidebarOpen ? ["intercom"] : [] },
    folded: [],
  });
}

export function clampWidth(side: Side, width: number): number {
  const lim = side === "left" ? LEFT_WIDTH : RIGHT_WIDTH;
  if (!Number.isFinite(width)) return lim.default;
  return Math.min(lim.max, Math.max(lim.min, Math.round(width)));
}

// ---- the panel registry ----

export type PanelId = "home" | "files" | "outline" | "intercom" | "viewer" | "terminal";
export type HeadKind = "titled" | "tabs";

export interface PanelInfo {
  id: PanelId;
  side: Side;
  order: number;
  icon: string;
  titleKey: string;
  minHeight: number;
  head: HeadKind;
  foldScope?: "window" | "home";
}

export const PANELS: readonly PanelInfo[] = [
  { id: "home", side: "left", order: 0, icon: "homes", titleKey: "panel.home", minHeight: 72, head: "titled", foldScope: "window" },
  { id: "files", side: "left", order: 1, icon: "fileTree", titleKey: "panel.files", minHeight: 96, head: "titled", foldScope: "home" },
  { id: "outline", side: "left", order: 2, icon: "outline", titleKey: "outline.title", minHeight: 72, head: "titled", foldScope: "home" },
  { id: "intercom", side: "right", order: 0, icon: "intercom", titleKey: "panel.intercom", minHeight: 200, head: "tabs" },
  { id: "viewer", side: "right", order: 1, icon: "viewer", titleKey: "panel.viewer", minHeight: 160, head: "tabs" },
  { id: "terminal", side: "right", order: 2, icon: "terminal", titleKey: "panel.terminal", minHeight: 160, head: "tabs" },
];

export function panelInfo(id: string): PanelInfo | undefined {
  return PANELS.find((p) => p.id === id);
}

/** The editor keeps at least this width beside docked regions. */
export const MIN_EDITOR_PX = 480;
export const HEAD_PX = 28;
export const SPLITTER_PX = 6;
export const DEFAULT_WINDOW_FOLDED: readonly string[] = ["home"];

/** The window-wide fold list from storage: ids of titled panels with window scope, else the default. */
export function readWindowFolded(raw: string | null): string[] {
  if (raw === null) return [...DEFAULT_WINDOW_FOLDED];
  try {
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [...DEFAULT_WINDOW_FOLDED];
    return PANELS.filter((p) => p.foldScope === "window" && v.includes(p.id)).map((p) => p.id);
  } catch {
    return [...DEFAULT_WINDOW_FOLDED];
  }
}

export type Ratios = Record<string, number>;

export interface PanelLayout {
  regionWidth: { left: number; right: number };
  stackRatios: { left: Ratios; right: Ratios };
}

function cleanRatios(v: unknown): Ratios {
  const out: Ratios = {};
  if (v === null || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [k, r] of Object.entries(v)) if (typeof r === "number" && Number.isFinite(r) && r > 0) out[k] = r;
  return out;
}

/** The stored window layout; null when nothing usable is stored. Widths clamped, ratios cleaned. */
export function readPanelLayout(raw: string | null): PanelLayout | null {
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as { regionWidth?: unknown; stackRatios?: unknown };
  const w = (o.regionWidth ?? {}) as { left?: unknown; right?: unknown };
  const r = (o.stackRatios ?? {}) as { left?: unknown; right?: unknown };
  return {
    regionWidth: {
      left: typeof w.left === "number" ? clampWidth("left", w.left) : LEFT_WIDTH.default,
      right: typeof w.right === "number" ? clampWidth("right", w.right) : RIGHT_WIDTH.default,
    },
    stackRatios: { left: cleanRatios(r?.left), right: cleanRatios(r?.right) },
  };
}

// ---- which regions show ----

export type SideMode = "docked" | "floating" | "hidden";

export interface RegionPlan {
  left: { panels: string[]; mode: SideMode; canDock: boolean };
  right: { panels: string[]; mode: SideMode };
}

/**
 * Which side is docked, floating or hidden at a window width. The editor keeps 480 px: a docked
 * left side that would leave less floats (shown only by its peek); if the right side alone leaves
 * less, it floats over the editor too.
 */
export function planRegions(
  windowWidth: number,
  regions: Regions,
  widths: { left: number; right: number },
  available: (id: string) => boolean,
  peekShown: boolean,
): RegionPlan {
  const leftPanels = regions.left.open.filter(available);
  const rightPanels = regions.right.open.filter(available);
  const leftWants = regions.left.docked && leftPanels.length > 0;
  const rightWants = regions.right.docked && rightPanels.length > 0;
  let right: SideMode = rightWants ? "docked" : "hidden";
  if (right === "docked" && windowWidth - widths.right < MIN_EDITOR_PX) right = "floating";
  const rightDocked = right === "docked" ? widths.right : 0;
  const canDock = leftPanels.length > 0 && windowWidth - widths.left - rightDocked >= MIN_EDITOR_PX;
  let left: SideMode;
  if (leftWants && canDock) left = "docked";
  else left = peekShown && leftPanels.length > 0 ? "floating" : "hidden";
  return { left: { panels: leftPanels, mode: left, canDock }, right: { panels: rightPanels, mode: right } };
}

export type ToggleAction = "undock" | "dock" | "resetPeek" | "pinPeek";

/** The left-region toggle: shown → undock; else can dock → dock; else pinned → reset; else pin. */
export function leftToggleAction(shownDocked: boolean, canDock: boolean, pinned: boolean): ToggleAction {
  if (shownDocked) return "undock";
  if (canDock) return "dock";
  return pinned ? "resetPeek" : "pinPeek";
}

/** The width a splitter drag sets: clamped to the side's limits and to what leaves the editor 480 px. */
export function dragWidth(side: Side, wanted: number, windowWidth: number, otherDocked: number): number {
  const lim = side === "left" ? LEFT_WIDTH : RIGHT_WIDTH;
  const allowed = Math.max(lim.min, Math.min(lim.max, windowWidth - MIN_EDITOR_PX - otherDocked));
  return Math.min(allowed, Math.max(lim.min, Math.round(wanted)));
}

// ---- the stack in a side ----

export interface StackPanel {
  id: string;
  folded: boolean;
  minHeight: number;
  /** The content's natural height, when it reports one. */
  natural?: number;
}

/** A ratio for each sharing panel: missing or non-positive ones count as the average of the valid ones, or 1. */
export function effectiveRatios(ids: string[], ratios: Ratios): number[] {
  const valid = ids.map((id) => ratios[id]).filter((r) => typeof r === "number" && Number.isFinite(r) && r > 0);
  const fallback = valid.length > 0 ? valid.reduce((a, b) => a + b, 0) / valid.length : 1;
  return ids.map((id) => {
    const r = ratios[id];
    return typeof r === "number" && Number.isFinite(r) && r > 0 ? r : fallback;
  });
}

/**
 * The height of each panel in a stack of `total` px: a maximized panel takes all but the others'
 * heads; folded panels show their heads; the others share the rest by their ratios, each between
 * min(minimum, natural) and its natural height (heights of whole panels, heads included).
 */
export function stackHeights(panels: StackPanel[], ratios: Ratios, total: number, maximized: string | null): number[] {
  if (maximized !== null && panels.some((p) => p.id === maximized)) {
    const heads = HEAD_PX * (panels.length - 1);
    return panels.map((p) => (p.id === maximized ? Math.max(HEAD_PX, total - heads) : HEAD_PX));
  }
  const out = panels.map(() => HEAD_PX);
  const sharing = panels.map((p, i) => ({ p, i })).filter((x) => !x.p.folded);
  if (sharing.length === 0) return out;
  const splitters = Math.max(0, sharing.length - 1) * SPLITTER_PX;
  let avail = Math.max(0, total - HEAD_PX * (panels.length - sharing.length) - splitters);
  const weights = effectiveRatios(sharing.map((x) => x.p.id), ratios);
  const lo = sharing.map((x) => (x.p.natural !== undefined ? Math.min(x.p.minHeight, x.p.natural) : x.p.minHeight));
  const hi = sharing.map((x) => (x.p.natural !== undefined ? Math.max(x.p.natural, lo[sharing.indexOf(x)]) : Infinity));
  // Proportional shares; a share outside its bounds is fixed at the bound and the rest shared again.
  const fixed: (number | null)[] = sharing.map(() => null);
  for (let round = 0; round <= sharing.length; round++) {
    const free = sharing.map((_x, k) => k).filter((k) => fixed[k] === null);
    if (free.length === 0) break;
    const wsum = free.reduce((a, k) => a + weights[k], 0);
    let changed = false;
    for (const k of free) {
      const h = (avail * weights[k]) / wsum;
      if (h < lo[k]) {
        fixed[k] = lo[k];
        changed = true;
      } else if (h > hi[k]) {
        fixed[k] = hi[k];
        changed = true;
      }
    }
    if (!changed) {
      for (const k of free) fixed[k] = (avail * weights[k]) / wsum;
      break;
    }
    avail -= free.filter((k) => fixed[k] !== null).reduce((a, k) => a + (fixed[k] as number), 0);
    avail = Math.max(0, avail);
  }
  sharing.forEach((x, k) => {
    out[x.i] = Math.round(Math.max(HEAD_PX, fixed[k] ?? lo[k]));
  });
  return out;
}

/** The heights of two neighbours after dragging the splitter between them by d; null when nothing changes. */
export function dragSplitter(a: number, b: number, ma: number, mb: number, d: number): [number, number] | null {
  if (a + b < ma + mb) return null;
  const upper = Math.min(a + b - mb, Math.max(ma, a + d));
  return [upper, a + b - upper];
}

/**
 * The ratios after a drag: each sharing panel its measured height; each folded panel its old
 * ratio scaled by the sharing heights' sum over their old ratios' sum; each at least 1.
 */
export function ratiosAfterDrag(sharing: Record<string, number>, folded: string[], old: Ratios): Ratios {
  const ids = Object.keys(sharing);
  const heightSum = ids.reduce((a, id) => a + sharing[id], 0);
  const oldSum = effectiveRatios(ids, old).reduce((a, b) => a + b, 0);
  const scale = oldSum > 0 ? heightSum / oldSum : 1;
  const out: Ratios = {};
  for (const id of ids) out[id] = Math.max(1, sharing[id]);
  const foldedOld = effectiveRatios(folded, old);
  folded.forEach((id, i) => {
    out[id] = Math.max(1, foldedOld[i] * scale);
  });
  return out;
}
