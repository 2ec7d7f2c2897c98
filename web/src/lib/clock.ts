// Relative times and the two shared ticking clocks.

import { useSyncExternalStore } from "react";
import { translate } from "./i18n";
import { realScheduler, type Scheduler } from "./timers";

export function agoText(ms: number): string {
  const s = ms / 1000;
  if (s < 60) return translate("ago.justNow");
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return translate("ago.minutes", { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return translate("ago.hours", { n: hours });
  return translate("ago.days", { n: Math.floor(hours / 24) });
}

export type ClockUnit = "second" | "minute";
const UNIT_MS: Record<ClockUnit, number> = { second: 1000, minute: 60_000 };
// The minute clock ticks every ten seconds so that a minute boundary shows without a long lag.
const TICK_MS: Record<ClockUnit, number> = { second: 1000, minute: 10_000 };

/** A clock whose interval runs only while it has subscribers. */
export class SharedClock {
  private listeners = new Set<() => void>();
  private handle: unknown = null;
  private value: number;

  constructor(
    readonly unit: ClockUnit,
    private readonly scheduler: Scheduler = realScheduler,
  ) {
    this.value = this.read();
  }

  private read(): number {
    const u = UNIT_MS[this.unit];
    return Math.ceil(this.scheduler.now() / u) * u;
  }

  get = (): number => this.value;

  get running(): boolean {
    return this.handle !== null;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (this.handle === null) {
      this.value = this.read();
      this.handle = this.scheduler.setInterval(() => {
        const next = this.read();
        if (next !== this.value) {
          this.value = next;
          for (const l of [...this.listeners]) l();
        }
      }, TICK_MS[this.unit]);
    }
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.handle !== null) {
        this.scheduler.clearInterval(this.handle);
        this.handle = null;
      }
    };
  };
}

export const clocks: Record<ClockUnit, SharedClock> = {
  second: new SharedClock("second"),
  minute: new SharedClock("minute"),
};

const noSubscribe = () => () => {};

/** The current time rounded up to the unit, re-read on each tick while enabled. */
export function useClock(unit: ClockUnit, enabled = true): number {
  const clock = clocks[unit];
  return useSyncExternalStore(enabled ? clock.subscribe : noSubscribe, clock.get, clock.get);
}
