// The left region's peek while it is not docked: hovering the toggle or the floating region shows
// it after 150 ms and leaving hides it after 300 ms; a pinned peek stays until reset.

import { createStore, type Store } from "../lib/store";
import { realScheduler, type Scheduler } from "../lib/timers";

export const PEEK_SHOW_MS = 150;
export const PEEK_HIDE_MS = 300;

export interface PeekState {
  shown: boolean;
  pinned: boolean;
}

export class Peek {
  readonly store: Store<PeekState> = createStore<PeekState>({ shown: false, pinned: false });
  private timer: unknown = null;
  private suppressed = false;

  constructor(private readonly scheduler: Scheduler = realScheduler) {}

  get state(): PeekState {
    return this.store.get();
  }

  private clearTimer(): void {
    if (this.timer !== null) this.scheduler.clearTimeout(this.timer);
    this.timer = null;
  }

  private set(next: PeekState): void {
    const s = this.store.get();
    if (s.shown !== next.shown || s.pinned !== next.pinned) this.store.set(next);
  }

  /** The pointer entered the toggle or the floating region. */
  enter(docked: boolean): void {
    this.clearTimer();
    if (docked || this.suppressed) return;
    this.timer = this.scheduler.setTimeout(() => {
      this.timer = null;
      this.set({ ...this.state, shown: true });
    }, PEEK_SHOW_MS);
  }

  /** The pointer left the toggle or the floating region. */
  leave(): void {
    this.clearTimer();
    this.suppressed = false;
    this.timer = this.scheduler.setTimeout(() => {
      this.timer = null;
      this.set({ ...this.state, shown: false });
    }, PEEK_HIDE_MS);
  }

  pin(): void {
    this.clearTimer();
    this.set({ shown: true, pinned: true });
  }

  /** Hides and unpins. */
  reset(): void {
    this.clearTimer();
    this.set({ shown: false, pinned: false });
  }

  /** No peeking until the pointer has left the toggle. */
  suppress(): void {
    this.suppressed = true;
  }
}
