// Mounts the palette's dialog while it is open; its code loads the first time it opens.

import { Suspense } from "react";
import { lazyChunk } from "../lib/lazy";
import { useStore } from "../lib/store";
import type { Workspace } from "../workspace/workspaceStore";
import { paletteState } from "./store";

const PaletteChunk = lazyChunk("CommandPalette", () => import("./CommandPalette"));

export function PaletteHost({ ws }: { ws: Workspace }) {
  const { open, opening } = useStore(paletteState);
  const Palette = PaletteChunk.Component;
  return <Suspense fallback={null}>{open ? <Palette key={opening} ws={ws} /> : null}</Suspense>;
}
