// Idle callbacks. The web view's own `requestIdleCallback` is used where the page has one; the
// shipped engine may not offer it, and waiting for a timer of hundreds of milliseconds instead
// would leave background work (the editor's parse, the lazy-chunk preload) idle most of the time.
// The stand-in runs the callback in a task of its own right after the next frame has been drawn,
// with a deadline of what is left of a frame's budget, so that work done in slices never holds up
// drawing or input for longer than one slice.

export interface IdleDeadline {
  timeRemaining(): number;
  readonly didTimeout: boolean;
}

export type IdleCallback = (deadline: IdleDeadline) => void;

export interface IdleHost {
  requestIdleCallback?: (cb: IdleCallback, opts?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
  requestAnimationFrame?: (cb: () => void) => number;
  cancelAnimationFrame?: (id: number) => void;
}

/** What the stand-in offers a callback: the part of a 60 Hz frame not spent on drawing. */
export const FRAME_BUDGET_MS = 12;

/** A task posted through a message channel: unlike a zero timer it is never clamped or throttled. */
function postTask(fn: () => void): () => void {
  let live = true;
  if (typeof MessageChannel === "function") {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      if (live) fn();
    };
    ch.port2.postMessage(null);
    return () => {
      live = false;
      ch.port1.close();
    };
  }
  const t = setTimeout(() => live && fn(), 0);
  return () => {
    live = false;
    clearTimeout(t);
  };
}

/**
 * Runs `cb` when the page is idle, at the latest after `timeout` milliseconds (a page that draws no
 * frames, hidden or without a display, still gets its work done). Returns the cancel function.
 */
export function requestIdle(cb: IdleCallback, timeout = 1000, host: IdleHost = globalThis as IdleHost): () => void {
  if (typeof host.requestIdleCallback === "function") {
    const id = host.requestIdleCallback(cb, { timeout });
    return () => host.cancelIdleCallback?.(id);
  }
  let done = false;
  let cancelTask: (() => void) | null = null;
  let frame: number | null = null;
  const run = (didTimeout: boolean) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (frame !== null) host.cancelAnimationFrame?.(frame);
    const start = performance.now();
    cb({ didTimeout, timeRemaining: () => Math.max(0, FRAME_BUDGET_MS - (performance.now() - start)) });
  };
  const timer = setTimeout(() => run(true), timeout);
  if (typeof host.requestAnimationFrame === "function") {
    // A task posted from a frame callback runs after that frame has been drawn.
    frame = host.requestAnimationFrame(() => {
      frame = null;
      cancelTask = postTask(() => run(false));
    });
  } else {
    cancelTask = postTask(() => run(false));
  }
  return () => {
    done = true;
    clearTimeout(timer);
    if (frame !== null) host.cancelAnimationFrame?.(frame);
    cancelTask?.();
  };
}

/**
 * Runs `fn` once the next frame the page draws has reached the screen: in the frame callback after
 * the next one, which the engine calls only when its compositor has taken the previous frame (a
 * task right after the page's own drawing came hundreds of milliseconds before the text showed on
 * a busy machine). A page that draws no frames (hidden) runs it after `fallbackMs`. Returns the
 * cancel function.
 */
export function afterNextPaint(fn: () => void, fallbackMs = 5000, host: IdleHost = globalThis as IdleHost): () => void {
  let done = false;
  let frame: number | null = null;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (frame !== null) host.cancelAnimationFrame?.(frame);
    fn();
  };
  const timer = setTimeout(run, fallbackMs);
  if (typeof host.requestAnimationFrame === "function") {
    frame = host.requestAnimationFrame(() => {
      frame = host.requestAnimationFrame!(() => {
        frame = null;
        run();
      });
    });
  }
  return () => {
    done = true;
    clearTimeout(timer);
    if (frame !== null) host.cancelAnimationFrame?.(frame);
  };
}
