// The palette's small store, shared by the window (its commands and host) and the dialog.

import { createStore } from "../lib/store";
import type { PaletteMode } from "./query";

export interface PaletteState {
  open: boolean;
  initialQuery: string;
  mode: PaletteMode;
  /** Counts openings, so that each opening mounts a fresh dialog. */
  opening: number;
}

export const paletteState = createStore<PaletteState>({ open: false, initialQuery: "", mode: "default", opening: 0 });

export function openPalette(query: string): void {
  paletteState.update((s) => ({ open: true, initialQuery: query, mode: "default", opening: s.opening + 1 }));
}

export function openWorkspaces(): void {
  paletteState.update((s) => ({ open: true, initialQuery: "", mode: "workspace", opening: s.opening + 1 }));
}

export function closePalette(): void {
  paletteState.update((s) => (s.open ? { ...s, open: false } : s));
}
