// The effective light or dark theme and the content zoom.
//
// The effective theme is the class "dark" on the root element, mirrored in local storage so that
// index.html can set it before the first paint. The `theme` setting is only the preference; the
// window's reported theme is the truth.

import { invoke, listen, insideShell, type Unlisten } from "./ipc";
import { handle } from "./native";
import { readStored, writeStored, writeStoredText } from "./storage";
import { WINDOW_THEME_COMMAND, WINDOW_THEME_EVENT } from "./ipcDouble";

export type EffectiveTheme = "light" | "dark";
export const THEME_MIRROR_KEY = "tw.theme.effective";
export const ZOOM_KEY = "tw.ui.zoom";

const themeListeners = new Set<(theme: EffectiveTheme) => void>();

export function effectiveTheme(): EffectiveTheme {
  return document.documentElement.classList.contains("dark") ? "dark" : "light";
}

export function applyEffectiveTheme(theme: EffectiveTheme): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
  writeStoredText(THEME_MIRROR_KEY, theme);
  for (const l of [...themeListeners]) l(theme);
}

export function onEffectiveTheme(cb: (theme: EffectiveTheme) => void): () => void {
  themeListeners.add(cb);
  return () => themeListeners.delete(cb);
}

export async function readWindowTheme(): Promise<void> {
  const theme = await handle(() => invoke<string>(WINDOW_THEME_COMMAND), { onError: "log" }, "read window theme");
  if (theme !== undefined) applyEffectiveTheme(theme === "dark" ? "dark" : "light");
}

/** Reads the window's theme once and follows its changes; returns the unsubscribe function. */
export function followWindowTheme(): () => void {
  void readWindowTheme();
  let unlisten: Unlisten | null = null;
  let stopped = false;
  void handle(
    () => listen<string>(WINDOW_THEME_EVENT, (t) => applyEffectiveTheme(t === "dark" ? "dark" : "light")),
    { onError: "log" },
    "subscribe theme changes",
  ).then((u) => {
    if (!u) return;
    if (stopped) u();
    else unlisten = u;
  });
  return () => {
    stopped = true;
    unlisten?.();
  };
}

// Content zoom: 0.5 to 2.0 in steps of 0.1.
let zoom = 1;
const zoomListeners = new Set<(factor: number) => void>();

/** A factor as it will be applied: not finite → 1, else clamped to 0.5–2.0 and rounded to 0.1. */
export function normalizeZoom(factor: unknown): number {
  if (typeof factor !== "number" || !Number.isFinite(factor)) return 1;
  const clamped = Math.min(2, Math.max(0.5, factor));
  return Math.round(clamped * 10) / 10;
}

export function contentZoom(): number {
  return zoom;
}

export function setContentZoom(factor: unknown): void {
  zoom = normalizeZoom(factor);
  writeStored(ZOOM_KEY, zoom);
  document.documentElement.style.setProperty("--tw-content-zoom", String(zoom));
  for (const l of [...zoomListeners]) l(zoom);
}

export const zoomIn = () => setContentZoom(zoom + 0.1);
export const zoomOut = () => setContentZoom(zoom - 0.1);
export const zoomReset = () => setContentZoom(1);

export function onContentZoom(cb: (factor: number) => void): () => void {
  zoomListeners.add(cb);
  return () => zoomListeners.delete(cb);
}

/** At mount inside the shell: applies the stored factor when it differs from 1. */
export function restoreContentZoom(): void {
  if (!insideShell) return;
  const stored = normalizeZoom(readStored<unknown>(ZOOM_KEY, 1));
  if (stored !== 1) setContentZoom(stored);
}
