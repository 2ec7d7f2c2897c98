// Timer scheduling behind a small seam, so that tests drive time themselves.

export interface Scheduler {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const realScheduler: Scheduler = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

/** A one-shot timer: arming replaces any pending run. */
export interface OneShot {
  arm(ms: number, fn: () => void): void;
  cancel(): void;
  readonly armed: boolean;
}

export function oneShotTimer(scheduler: Scheduler = realScheduler): OneShot {
  let handle: unknown = null;
  return {
    arm(ms, fn) {
      if (handle !== null) scheduler.clearTimeout(handle);
      handle = scheduler.setTimeout(() => {
        handle = null;
        fn();
      }, ms);
    },
    cancel() {
      if (handle !== null) scheduler.clearTimeout(handle);
      handle = null;
    },
    get armed() {
      return handle !== null;
    },
  };
}

/** Timers by key; arming a key replaces that key's pending run. */
export interface KeyedTimers {
  arm(key: string, ms: number, fn: () => void): void;
  cancel(key: string): void;
  cancelAll(): void;
  has(key: string): boolean;
}

export function keyedTimers(scheduler: Scheduler = realScheduler): KeyedTimers {
  const handles = new Map<string, unknown>();
  return {
    arm(key, ms, fn) {
      const old = handles.get(key);
      if (old !== undefined) scheduler.clearTimeout(old);
      handles.set(
        key,
        scheduler.setTimeout(() => {
          handles.delete(key);
          fn();
        }, ms),
      );
    },
    cancel(key) {
      const h = handles.get(key);
      if (h !== undefined) scheduler.clearTimeout(h);
      handles.delete(key);
    },
    cancelAll() {
      for (const h of handles.values()) scheduler.clearTimeout(h);
      handles.clear();
    },
    has(key) {
      return handles.has(key);
    },
  };
}
