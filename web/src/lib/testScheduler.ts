// A scheduler whose time moves only when a test advances it.

import type { Scheduler } from "./timers";

export interface ManualScheduler extends Scheduler {
  advance(ms: number): void;
  pending(): number;
}

export function manualScheduler(start = 0): ManualScheduler {
  let now = start;
  let nextId = 1;
  const timers = new Map<number, { at: number; fn: () => void; every?: number }>();
  const s: ManualScheduler = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(h) {
      timers.delete(h as number);
    },
    setInterval(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn, every: ms });
      return id;
    },
    clearInterval(h) {
      timers.delete(h as number);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let nextEntry: [number, { at: number; fn: () => void; every?: number }] | null = null;
        for (const e of timers) if (e[1].at <= end && (!nextEntry || e[1].at < nextEntry[1].at)) nextEntry = e;
        if (!nextEntry) break;
        const [id, t] = nextEntry;
        now = t.at;
        if (t.every !== undefined) t.at += t.every;
        else timers.delete(id);
        t.fn();
      }
      now = end;
    },
    pending: () => timers.size,
  };
  return s;
}
