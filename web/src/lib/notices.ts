// The notice queue: short messages shown at the bottom of the window. At most five are shown;
// keyed notices replace each other in place, and a keyless message raised again in a row only
// raises the count of the newest toast.

import { createStore, type Store } from "./store";
import { realScheduler, type Scheduler } from "./timers";

export type NoticeKind = "success" | "info" | "error";

export interface NoticeAction {
  label: string;
  command: string;
  ctx?: Record<string, unknown>;
  /** Drawn emphasised in a banner. */
  main?: boolean;
}

export interface Notice {
  id: number;
  kind: NoticeKind;
  msg: string;
  action?: NoticeAction;
  key?: string;
  about?: string;
  dismissible: boolean;
  count: number;
}

export interface NoticeInput {
  kind: NoticeKind;
  msg: string;
  action?: NoticeAction;
  key?: string;
  about?: string;
  dismissible?: boolean;
  /** Milliseconds until it goes away, or null to keep it until dismissed; absent: the kind's default. */
  ttl?: number | null;
}

export const MAX_NOTICES = 5;
export const DEFAULT_LIFETIME: Record<NoticeKind, number | null> = {
  success: 2000,
  info: 6000,
  error: null,
};

export function docNoticeKey(path: string): string {
  return "doc:" + path;
}

export class NoticeStore {
  readonly store: Store<readonly Notice[]> = createStore<readonly Notice[]>([]);
  private nextId = 1;
  private timers = new Map<number, unknown>();

  constructor(private readonly scheduler: Scheduler = realScheduler) {}

  get notices(): readonly Notice[] {
    return this.store.get();
  }

  show(input: NoticeInput): number {
    const lifetime = input.ttl !== undefined ? input.ttl : DEFAULT_LIFETIME[input.kind];
    const list = this.store.get();
    const fresh = (id: number): Notice => {
      const n: Notice = {
        id,
        kind: input.kind,
        msg: input.msg,
        dismissible: input.dismissible ?? true,
        count: 1,
      };
      if (input.action) n.action = input.action;
      if (input.key !== undefined) n.key = input.key;
      if (input.about !== undefined) n.about = input.about;
      return n;
    };

    if (input.key !== undefined) {
      const at = list.findIndex((n) => n.key === input.key);
      if (at >= 0) {
        const id = list[at].id;
        const next = list.slice();
        next[at] = fresh(id);
        this.store.set(next);
        this.arm(id, lifetime);
        return id;
      }
    } else {
      const newest = list[list.length - 1];
      if (newest && newest.key === undefined && newest.kind === input.kind && newest.msg === input.msg) {
        const next = list.slice();
        next[next.length - 1] = { ...newest, count: newest.count + 1 };
        this.store.set(next);
        this.arm(newest.id, lifetime);
        return newest.id;
      }
    }

    const id = this.nextId++;
    const next = [...list, fresh(id)];
    // Over the limit: drop the oldest notice that is not an error, else the oldest error. A notice
    // the user cannot dismiss is never dropped here, since nothing else would ever take it away.
    while (next.length > MAX_NOTICES) {
      let victim = next.findIndex((n) => n.dismissible && n.kind !== "error");
      if (victim < 0) victim = next.findIndex((n) => n.dismissible);
      if (victim < 0) break;
      this.cancelTimer(next[victim].id);
      next.splice(victim, 1);
    }
    this.store.set(next);
    if (next.some((n) => n.id === id)) this.arm(id, lifetime);
    return id;
  }

  dismiss(id: number): void {
    this.cancelTimer(id);
    const list = this.store.get();
    if (list.some((n) => n.id === id)) this.store.set(list.filter((n) => n.id !== id));
  }

  dismissAbout(about: string | null | undefined): void {
    if (about === null || about === undefined) return;
    for (const n of this.store.get()) if (n.about === about) this.dismiss(n.id);
  }

  moveAbout(from: string, to: string): void {
    const list = this.store.get();
    if (!list.some((n) => n.about === from)) return;
    this.store.set(list.map((n) => (n.about === from ? { ...n, about: to } : n)));
  }

  /** Removes every notice and timer (a fresh page; used by tests). */
  clear(): void {
    for (const id of [...this.timers.keys()]) this.cancelTimer(id);
    this.store.set([]);
  }

  private arm(id: number, lifetime: number | null): void {
    this.cancelTimer(id);
    if (lifetime === null) return;
    this.timers.set(
      id,
      this.scheduler.setTimeout(() => {
        this.timers.delete(id);
        this.dismiss(id);
      }, lifetime),
    );
  }

  private cancelTimer(id: number): void {
    const h = this.timers.get(id);
    if (h !== undefined) this.scheduler.clearTimeout(h);
    this.timers.delete(id);
  }
}

/** The page's one notice store. */
export const notices = new NoticeStore();

export const showNotice = (input: NoticeInput): number => notices.show(input);
export const dismissNotice = (id: number): void => notices.dismiss(id);
export const dismissNoticesAbout = (about: string | null | undefined): void => notices.dismissAbout(about);
export const moveNoticesAbout = (from: string, to: string): void => notices.moveAbout(from, to);
