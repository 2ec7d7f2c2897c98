// The agent sidebar's state: per terminal, the thread of messages between the user and that
// terminal's agent, with each user message's delivery; the activity notes; the workspace it
// faces; whether the next message goes without its position; and the focus requests of the
// message box. Everything lives in memory only: threads clear when the application quits.

import { call } from "../lib/native";
import { createStore, type Store } from "../lib/store";
import { realScheduler, type Scheduler } from "../lib/timers";
import { agentStateOf } from "../agents/states";

export interface MessageContext {
  path?: string;
  heading?: string;
  fromLine?: number;
  toLine?: number;
}

export type Delivery = "sent" | "pending" | "undelivered";

export interface Message {
  id: string;
  author: "user" | "agent";
  text: string;
  context?: MessageContext;
  delivery?: Delivery;
}

export interface SidebarState {
  workspace: string | null;
  threads: ReadonlyMap<number, readonly Message[]>;
  notedTransient: ReadonlySet<string>;
  contextDropped: boolean;
  focusRequest: number;
  /** Per terminal: the place its agent last worked on (null: somewhere), cleared after 30 s. */
  activity: ReadonlyMap<number, { where: string | null }>;
}

export const ACTIVITY_MS = 30_000;

/** The label of a context: "notes.md › Intro::Setup · 12–18". */
export function contextLabel(c: MessageContext | null | undefined): string {
  if (!c) return "";
  const file = c.path ? c.path.slice(c.path.lastIndexOf("/") + 1) : "";
  const head = [file, c.heading ?? ""].filter((x) => x !== "").join(" › ");
  let lines = "";
  if (c.fromLine !== undefined) lines = c.toLine === undefined || c.toLine === c.fromLine ? String(c.fromLine) : `${c.fromLine}–${c.toLine}`;
  if (lines === "") return head;
  return head === "" ? lines : `${head} · ${lines}`;
}

/** A context with its empty parts left out; none when nothing is left. */
export function cleanContext(c: MessageContext | null | undefined): MessageContext | null {
  if (!c) return null;
  const out: MessageContext = {};
  if (c.path) out.path = c.path;
  if (c.heading) out.heading = c.heading;
  if (typeof c.fromLine === "number") out.fromLine = c.fromLine;
  if (typeof c.toLine === "number") out.toLine = c.toLine;
  return Object.keys(out).length === 0 ? null : out;
}

export class SidebarModel {
  readonly store: Store<SidebarState> = createStore<SidebarState>({
    workspace: null,
    threads: new Map(),
    notedTransient: new Set(),
    contextDropped: false,
    focusRequest: 0,
    activity: new Map(),
  });
  private nextMessage = 1;
  private readonly flushing = new Set<number>();
  private readonly timers = new Map<number, unknown>();

  constructor(private readonly scheduler: Scheduler = realScheduler) {}

  get state(): SidebarState {
    return this.store.get();
  }

  private patch(p: Partial<SidebarState>): void {
    this.store.set({ ...this.store.get(), ...p });
  }

  private setThread(terminal: number, fn: (t: readonly Message[]) => readonly Message[]): void {
    const threads = new Map(this.state.threads);
    threads.set(terminal, fn(threads.get(terminal) ?? []));
    this.patch({ threads });
  }

  private mark(terminal: number, ids: ReadonlySet<string>, delivery: Delivery): void {
    this.setThread(terminal, (t) => t.map((m) => (ids.has(m.id) ? { ...m, delivery } : m)));
  }

  thread(terminal: number): readonly Message[] {
    return this.state.threads.get(terminal) ?? [];
  }

  requestFocus(): void {
    this.patch({ focusRequest: this.state.focusRequest + 1 });
  }

  setWorkspace(root: string | null): void {
    if (root === this.state.workspace) return;
    this.patch({ workspace: root, contextDropped: false });
  }

  dropContext(): void {
    this.patch({ contextDropped: true });
  }

  restoreContext(): void {
    this.patch({ contextDropped: false });
  }

  /** Records that the empty-thread note was shown for a workspace (once per run). */
  noteShown(workspace: string): void {
    if (this.state.notedTransient.has(workspace)) return;
    this.patch({ notedTransient: new Set([...this.state.notedTransient, workspace]) });
  }

  /**
   * Sends a message to a terminal's agent. Only a listening agent gets it now; a busy, starting or
   * disconnected one gets it queued, an exited one never. `context` is the position captured now
   * (the caller leaves it out when the user dropped it).
   */
  async send(text: string, context: MessageContext | null, terminal: number): Promise<void> {
    if (text.trim() === "") return;
    const ctx = this.state.contextDropped ? null : cleanContext(context);
    if (this.state.contextDropped) this.patch({ contextDropped: false });
    const state = agentStateOf(terminal)?.state;
    const delivery: Delivery = state === "listening" ? "sent" : state === "exited" ? "undelivered" : "pending";
    const message: Message = { id: `m${this.nextMessage++}`, author: "user", text, delivery };
    if (ctx) message.context = ctx;
    this.setThread(terminal, (t) => [...t, message]);
    if (delivery !== "sent") return;
    const ids = new Set([message.id]);
    try {
      const took = await call<number>("sidebar_send", { terminal, messages: [{ text, context: ctx }] }, { onError: "throw" });
      if (took === 0) this.mark(terminal, ids, "pending");
      else this.noteActivity(terminal, null);
    } catch (e) {
      console.error("[twick] sidebar_send:", e);
      this.mark(terminal, ids, "undelivered");
    }
  }

  /** Hands every pending message of a terminal over in one call, oldest first (one flush at a time). */
  async flushPending(terminal: number): Promise<void> {
    if (this.flushing.has(terminal)) return;
    const pending = this.thread(terminal).filter((m) => m.author === "user" && m.delivery === "pending");
    if (pending.length === 0) return;
    this.flushing.add(terminal);
    const ids = new Set(pending.map((m) => m.id));
    try {
      const took = await call<number>(
        "sidebar_send",
        { terminal, messages: pending.map((m) => ({ text: m.text, context: m.context ?? null })) },
        { onError: "throw" },
      );
      if (typeof took === "number" && took > 0) {
        this.mark(terminal, ids, "sent");
        this.noteActivity(terminal, null);
      }
    } catch (e) {
      console.error("[twick] sidebar_send:", e);
      this.mark(terminal, ids, "undelivered");
    } finally {
      this.flushing.delete(terminal);
    }
  }

  /** Removes pending messages; a message no longer pending stays. */
  withdraw(terminal: number, ids: readonly string[]): void {
    this.setThread(terminal, (t) => t.filter((m) => !(ids.includes(m.id) && m.delivery === "pending")));
  }

  receive(text: string, terminal: number): void {
    this.setThread(terminal, (t) => [...t, { id: `m${this.nextMessage++}`, author: "agent", text }]);
  }

  sessionExited(terminal: number): void {
    this.clearActivity(terminal);
    const pending = new Set(this.thread(terminal).filter((m) => m.delivery === "pending").map((m) => m.id));
    if (pending.size > 0) this.mark(terminal, pending, "undelivered");
  }

  sessionClosed(terminal: number): void {
    this.clearActivity(terminal);
    if (!this.state.threads.has(terminal)) return;
    const threads = new Map(this.state.threads);
    threads.delete(terminal);
    this.patch({ threads });
  }

  latestReply(terminal: number): string | null {
    const t = this.thread(terminal);
    for (let i = t.length - 1; i >= 0; i--) if (t[i].author === "agent") return t[i].text;
    return null;
  }

  noteActivity(terminal: number, where: string | null): void {
    const old = this.timers.get(terminal);
    if (old !== undefined) this.scheduler.clearTimeout(old);
    this.timers.set(
      terminal,
      this.scheduler.setTimeout(() => this.clearActivity(terminal), ACTIVITY_MS),
    );
    const activity = new Map(this.state.activity);
    activity.set(terminal, { where });
    this.patch({ activity });
  }

  clearActivity(terminal: number): void {
    const old = this.timers.get(terminal);
    if (old !== undefined) this.scheduler.clearTimeout(old);
    this.timers.delete(terminal);
    if (!this.state.activity.has(terminal)) return;
    const activity = new Map(this.state.activity);
    activity.delete(terminal);
    this.patch({ activity });
  }
}
