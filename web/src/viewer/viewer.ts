// The image viewer's list: opening, selecting, closing and dropping images, granting remembered
// images again on entering a home, the zoom choice, and the map from asset URLs back to paths.

import { call } from "../lib/native";
import { imageUrlOf } from "../lib/imageRefs";
import { createStore } from "../lib/store";
import { showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import { normalizePath } from "../homes/paths";
import type { Workspace } from "../workspace/workspaceStore";

export interface ImageGrant {
  path: string;
}

/** The zoom choice: only the image it was set on shows at its actual size. */
export const zoomStore = createStore<{ path: string | null; zoom: "fit" | "actual" }>({ path: null, zoom: "fit" });

export function zoomOf(path: string): "fit" | "actual" {
  const z = zoomStore.get();
  return z.path === path ? z.zoom : "fit";
}

export function toggleActualSize(path: string): void {
  zoomStore.set({ path, zoom: zoomOf(path) === "actual" ? "fit" : "actual" });
}

/** An image's asset URL, remembered in the page's URL-to-file map. */
export function imageUrl(path: string): string {
  return imageUrlOf(path);
}

function setViewer(ws: Workspace, images: string[], active: string | null): void {
  ws.patch({ viewer: { images, active } });
  if (images.length === 0) ws.setPanelOpen("viewer", false);
  ws.remember();
}

/** Opens an image in the viewer; false when it is missing or cannot be shown. */
export async function openImage(ws: Workspace, pathArg: string, opts: { quiet?: boolean; index?: number } = {}): Promise<boolean> {
  const given = normalizePath(pathArg);
  const ex = await call<boolean[] | undefined>("paths_exist", { paths: [given] }, { onError: "log" }, undefined);
  if (Array.isArray(ex) && ex[0] === false) {
    if (!opts.quiet) showNotice({ kind: "error", msg: translate("open.notFound", { path: given }) });
    return false;
  }
  const grant = await call<ImageGrant | undefined>("open_image", { path: given }, { onError: opts.quiet ? "log" : "notify" }, undefined);
  if (!grant || typeof grant.path !== "string") return false;
  const path = normalizePath(grant.path);
  if (!ws.state.entered) {
    const probe = await call<{ root: string | null } | undefined>("git_root_of", { path }, { onError: "log" }, undefined);
    const home = ws.chooseRoot(path, typeof probe?.root === "string" ? probe.root : null);
    if (!(await ws.enterHome(home.root, { kind: home.kind }))) return false;
  }
  const { images } = ws.state.viewer;
  let next = images;
  if (!images.includes(path)) {
    next = [...images];
    const at = opts.index === undefined ? next.length : Math.max(0, Math.min(next.length, opts.index));
    next.splice(at, 0, path);
  }
  ws.patch({ viewer: { images: next, active: path } });
  ws.setPanelOpen("viewer", true);
  ws.remember();
  return true;
}

export function selectImage(ws: Workspace, path: string): void {
  const v = ws.state.viewer;
  if (!v.images.includes(path) || v.active === path) return;
  setViewer(ws, v.images, path);
}

export function closeImage(ws: Workspace, path: string): void {
  const v = ws.state.viewer;
  const index = v.images.indexOf(path);
  if (index < 0) return;
  const images = v.images.filter((p) => p !== path);
  const active = v.active === path ? (images[Math.min(index, images.length - 1)] ?? null) : v.active;
  ws.pushClosed({ kind: "image", home: ws.state.home.root, path, index });
  setViewer(ws, images, active);
}

export function dropImages(ws: Workspace, paths: string[]): void {
  const v = ws.state.viewer;
  const images = v.images.filter((p) => !paths.includes(p));
  if (images.length === v.images.length) return;
  const oldIndex = v.active === null ? 0 : v.images.indexOf(v.active);
  const active =
    v.active !== null && images.includes(v.active) ? v.active : (images[Math.min(Math.max(oldIndex, 0), images.length - 1)] ?? null);
  setViewer(ws, images, active);
}

/** On entering a home: the remembered images are granted again, all at once; those granted form the list. */
export async function regrantImages(ws: Workspace, remembered: { images: string[]; active: string | null }): Promise<void> {
  const seq = ws.enterSeq;
  const grants = await Promise.all(
    remembered.images.map((p) => call<ImageGrant | undefined>("open_image", { path: p }, { onError: "log" }, undefined)),
  );
  if (seq !== ws.enterSeq) return;
  const images: string[] = [];
  let active: string | null = null;
  grants.forEach((g, i) => {
    if (!g || typeof g.path !== "string") return;
    const p = normalizePath(g.path);
    if (!images.includes(p)) images.push(p);
    if (remembered.images[i] === remembered.active) active = p;
  });
  ws.patch({ viewer: { images, active: active ?? images[0] ?? null } });
  if (images.length === 0) ws.setPanelOpen("viewer", false);
  ws.remember();
}
