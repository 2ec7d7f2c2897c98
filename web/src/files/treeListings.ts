// The file tree's listings of one home: the root and every open folder are requested at once,
// one request in flight per folder (an event during it queues one more), answers for folders no
// longer open are dropped, and change events refetch exactly the listings they affect.

import { createStore, type Store } from "../lib/store";
import { affects, type DirEntry, type HomeChanged, type HomeModel } from "./homeModel";

export const TREE_NOTICE_PREFIX = "tree-level:";

export interface TreeRow {
  entry: DirEntry;
  depth: number;
}

export class TreeListings {
  readonly listings = new Map<string, DirEntry[]>();
  /** Bumped whenever a listing changes. */
  readonly version: Store<number> = createStore(0);
  private inflight = new Map<string, { again: boolean }>();
  private wanted = new Set<string>();
  private stop: (() => void) | null = null;
  private disposed = false;

  constructor(
    private readonly model: HomeModel,
    readonly root: string,
  ) {}

  /** Starts following change events. */
  start(): void {
    this.stop ??= this.model.subscribe((e) => this.onChange(e));
  }

  dispose(): void {
    this.disposed = true;
    this.stop?.();
    this.stop = null;
  }

  /** The folders shown open: each not yet listed is requested now, closed ones are forgotten. */
  setOpen(dirs: readonly string[]): void {
    const next = new Set([this.root, ...dirs.filter((d) => d.startsWith(this.root === "/" ? "/" : this.root + "/"))]);
    let changed = false;
    for (const d of this.wanted) {
      if (!next.has(d)) {
        this.listings.delete(d);
        changed = true;
      }
    }
    this.wanted = next;
    for (const d of next) if (!this.listings.has(d) && !this.inflight.has(d)) this.request(d);
    if (changed) this.bump();
  }

  onChange(e: HomeChanged): void {
    for (const d of this.wanted) if (affects(e, this.root, d)) this.request(d);
  }

  request(dir: string): void {
    const running = this.inflight.get(dir);
    if (running) {
      running.again = true;
      return;
    }
    const state = { again: false };
    this.inflight.set(dir, state);
    void this.model.listDir(this.root, dir, { onError: "notify", key: TREE_NOTICE_PREFIX + dir }).then((entries) => {
      this.inflight.delete(dir);
      if (this.disposed || !this.wanted.has(dir)) return;
      if (entries) {
        this.listings.set(dir, entries);
        this.bump();
      }
      if (state.again) this.request(dir);
    });
  }

  private bump(): void {
    this.version.set(this.version.get() + 1);
  }

  /** The rows: the root's listing, each open folder's listing below it. */
  rows(expanded: ReadonlySet<string>): TreeRow[] {
    const out: TreeRow[] = [];
    const walk = (dir: string, depth: number) => {
      const list = this.listings.get(dir);
      if (!list) return;
      for (const entry of list) {
        out.push({ entry, depth });
        if (entry.is_dir && expanded.has(entry.path)) walk(entry.path, depth + 1);
      }
    };
    walk(this.root, 0);
    return out;
  }
}
