// The file tree's listings of one home: the root and every open folder are requested at once,
// one request in flight per folder (an event during it queues one more), answers for folders no
// longer open are dropped, and change events refetch exactly the listings they affect. An open
// folder missing from its parent's fresh listing was removed or moved away: it is closed (with
// everything open under it) and its failed listing is not reported.

import { createStore, type Store } from "../lib/store";
import { report } from "../lib/native";
import { notices } from "../lib/notices";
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
  /** The wanted folders (the root left out) by the folder directly holding them. */
  private wantedIn = new Map<string, Set<string>>();
  private stop: (() => void) | null = null;
  private disposed = false;

  constructor(
    private readonly model: HomeModel,
    readonly root: string,
    /** Told the open folders that vanished from their parents' listings. */
    private readonly onVanished: (dirs: string[]) => void = () => {},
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
    this.wantedIn.clear();
    for (const d of next) if (d !== this.root) this.indexWanted(d);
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
    const key = TREE_NOTICE_PREFIX + dir;
    this.model.listDir(this.root, dir, { onError: "throw" }).then(
      (entries) => {
        this.inflight.delete(dir);
        if (this.disposed || !this.wanted.has(dir)) return;
        if (entries) {
          this.listings.set(dir, entries);
          this.dropVanished(dir, entries);
          this.bump();
        }
        if (state.again) this.request(dir);
      },
      (e: unknown) => {
        this.inflight.delete(dir);
        if (this.disposed || !this.wanted.has(dir)) return;
        report(e, { onError: "notify", key }, "home_list_dir");
        if (state.again) this.request(dir);
      },
    );
  }

  private indexWanted(d: string): void {
    const at = d.lastIndexOf("/");
    const parent = at <= 0 ? "/" : d.slice(0, at);
    let set = this.wantedIn.get(parent);
    if (!set) this.wantedIn.set(parent, (set = new Set()));
    set.add(d);
  }

  /**
   * Closes the open folders directly in `dir` that its listing no longer holds as folders. Only
   * the open folders of `dir` are looked at: a home with many open folders answers each listing
   * without walking all of them.
   */
  private dropVanished(dir: string, entries: readonly DirEntry[]): void {
    const inDir = this.wantedIn.get(dir);
    if (!inDir || inDir.size === 0) return;
    const present = new Set(entries.filter((e) => e.is_dir).map((e) => e.path));
    const gone: string[] = [];
    for (const d of inDir) if (!present.has(d)) gone.push(d);
    if (gone.length === 0) return;
    const under = (d: string) => gone.some((g) => d === g || d.startsWith(g + "/"));
    const dropped = [...this.wanted].filter(under);
    for (const d of dropped) {
      this.wanted.delete(d);
      this.wantedIn.get(d.slice(0, Math.max(1, d.lastIndexOf("/"))))?.delete(d);
      this.listings.delete(d);
      for (const n of notices.notices) if (n.key === TREE_NOTICE_PREFIX + d) notices.dismiss(n.id);
    }
    this.onVanished(dropped);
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
