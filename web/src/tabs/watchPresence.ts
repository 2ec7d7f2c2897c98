// Watch presence: per document path, how many agents are waiting for that file to change. The
// native side announces each new count with "tw:watch-presence" {path, count}; a tab whose path
// has a count above zero shows the agent dot.

import { listen } from "../lib/ipc";
import { createStore, useStore, type Store } from "../lib/store";

export const WATCH_PRESENCE_EVENT = "tw:watch-presence";

export type PresenceCounts = Readonly<Record<string, number>>;

export class WatchPresence {
  readonly store: Store<PresenceCounts> = createStore<PresenceCounts>({});

  count(path: string): number {
    return Object.hasOwn(this.store.get(), path) ? this.store.get()[path] : 0;
  }

  /** Sets a path's count; counts below 0 count as 0, and 0 forgets the path. */
  set(path: string, count: number): void {
    const current = this.store.get();
    const n = count > 0 ? count : 0;
    if (this.count(path) === n) return;
    const next: Record<string, number> = { ...current };
    if (n === 0) delete next[path];
    else next[path] = n;
    this.store.set(next);
  }

  /** Applies one event payload; payloads without a text path and a numeric count are ignored. */
  apply(payload: unknown): void {
    if (payload === null || typeof payload !== "object") return;
    const { path, count } = payload as { path?: unknown; count?: unknown };
    if (typeof path !== "string" || typeof count !== "number" || Number.isNaN(count)) return;
    this.set(path, count);
  }

  /** Follows the native side's announcements; returns the function that stops following. */
  listen(): () => void {
    let stop: (() => void) | undefined;
    let done = false;
    void listen(WATCH_PRESENCE_EVENT, (p) => this.apply(p)).then(
      (u) => {
        if (done) u();
        else stop = u;
      },
      (e) => console.error("[twick] listen watch presence:", e),
    );
    return () => {
      done = true;
      stop?.();
    };
  }
}

export function usePresenceCounts(presence: WatchPresence): PresenceCounts {
  return useStore(presence.store);
}
