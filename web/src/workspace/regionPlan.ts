// The regions' plan as the frame draws it: recomputed on every window resize and on every change of
// the layout, the widths or the peek.

import { useEffect, useState } from "react";
import { useStoreSelector, shallowEqual } from "../lib/store";
import { availability } from "../agents/availability";
import { planRegions, type RegionPlan } from "./layout";
import { useWorkspace, panelAvailable, type Workspace } from "./workspaceStore";

export function useWindowWidth(): number {
  const [width, setWidth] = useState(() => (typeof window === "undefined" ? 1200 : window.innerWidth));
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener("resize", on);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(on);
    ro?.observe(document.body);
    return () => {
      window.removeEventListener("resize", on);
      ro?.disconnect();
    };
  }, []);
  return width;
}

export function useRegionPlan(ws: Workspace): RegionPlan & { windowWidth: number } {
  const windowWidth = useWindowWidth();
  const slice = useWorkspace(ws, (s) => ({ regions: s.regions, widths: s.widths }), shallowEqual);
  const peekShown = useStoreSelector(ws.peek.store, (p) => p.shown || p.pinned);
  // The agent panels come and go with the agent bridge.
  useStoreSelector(availability, (a) => a.bridge);
  return { ...planRegions(windowWidth, slice.regions, slice.widths, panelAvailable, peekShown), windowWidth };
}
