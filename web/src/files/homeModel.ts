// The web side of the native home model: folder listings, the whole file list (cached per root
// for the palette and link completion), refreshes, and the one listener of "tw:home-changed".

import { call, type CallOptions } from "../lib/native";
import { listen } from "../lib/ipc";
import { isInside } from "../homes/paths";

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface FileIndex {
  files: string[];
  truncated: boolean;
  version: number;
}

export interface HomeChanged {
  root: string;
  version: number;
  dirs: string[];
  all: boolean;
}

export class HomeModel {
  private versions = new Map<string, number>();
  private indexes = new Map<string, FileIndex>();
  private subscribers = new Set<(e: HomeChanged) => void>();
  private listening: Promise<unknown> | null = null;

  /** The highest version an event reported for a root. */
  version(root: string): number {
    return this.versions.get(root) ?? -Infinity;
  }

  listDir(root: string, dir: string, options: CallOptions): Promise<DirEntry[] | undefined> {
    return call<DirEntry[]>("home_list_dir", { root, dir }, options);
  }

  /** The whole file list: the cached one while no event carried a higher version, else a fresh one. */
  async files(root: string): Promise<FileIndex> {
    const cached = this.cachedFiles(root);
    if (cached && cached.version >= this.version(root)) return cached;
    const index = await call<FileIndex>("home_files", { root }, { onError: "throw" });
    this.indexes.set(root, index);
    return index;
  }

  /** The cached file list, without checking it. */
  cachedFiles(root: string): FileIndex | null {
    return this.indexes.get(root) ?? null;
  }

  refresh(root: string, dir: string | null): Promise<unknown> {
    return call("home_refresh", { root, dir }, { onError: "log" });
  }

  /** Takes an event in (the listener's work; tests call it directly). */
  receive(e: HomeChanged): void {
    if (!e || typeof e.root !== "string") return;
    if (typeof e.version === "number" && e.version > this.version(e.root)) this.versions.set(e.root, e.version);
    for (const s of [...this.subscribers]) s(e);
  }

  /** Subscribes to change events; the first subscription installs the one listener. */
  subscribe(fn: (e: HomeChanged) => void): () => void {
    this.listening ??= listen<HomeChanged>("tw:home-changed", (e) => this.receive(e)).catch((err) =>
      console.error("[twick] listen tw:home-changed:", err),
    );
    this.subscribers.add(fn);
    return () => {
      this.subscribers.delete(fn);
    };
  }
}

/** Whether an event for a root makes the listing of folder `dir` under `root` stale. */
export function affects(e: HomeChanged, root: string, dir: string): boolean {
  if (e.root !== root) return false;
  if (e.all) return dir === root || isInside(dir, root);
  return Array.isArray(e.dirs) && e.dirs.includes(dir);
}

/** The page's one home model client. */
export const homeModel = new HomeModel();
