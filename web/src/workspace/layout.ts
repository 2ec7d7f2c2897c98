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
