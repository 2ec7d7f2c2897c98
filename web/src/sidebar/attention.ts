// Attention marks: the native side's attention rows (a terminal whose agent replied, finished or
// exited), the homes lit because such a row arrived while the user was elsewhere, and the report
// that a row was seen once the user looks at that terminal.

import { call } from "../lib/native";
import { createStore, type Store } from "../lib/store";

export type Need = "replied" | "done" | "exited";

export interface Lit {
  terminal: number;
  home: string;
  fullName: string;
  need: Need;
  seq: number;
}

export interface Snapshot {
  version: number;
  rows: Lit[];
}

export interface AttentionState {
  snapshot: Snapshot;
  /** Homes marked because an agent there needs the user. */
  lit: ReadonlySet<string>;
}

/** What decides whether a row is seen: the window, the home, the panel and the sidebar. */
export interface SeenView {
  focused: boolean;
  workspace: string | null;
  /** The current home's selected session while the terminal panel is open in the right region. */
  panelSession: number | null;
  /** The faced agent's terminal while the sidebar is open. */
  facedTerminal: number | null;
}

const NEEDS: readonly string[] = ["replied", "done", "exited"];

/** A snapshot from the native side; null when it is malformed. Malformed rows are left out. */
export function readSnapshot(v: unknown): Snapshot | null {
  if (v === null || typeof v !== "object") return null;
  const r = v as { version?: unknown; rows?: unknown };
  if (typeof r.version !== "number" || !Array.isArray(r.rows)) return null;
  const rows: Lit[] = [];
  for (const x of r.rows) {
    if (x === null || typeof x !== "object") continue;
    const l = x as Record<string, unknown>;
    if (typeof l.terminal !== "number" || typeof l.home !== "string" || typeof l.seq !== "number") continue;
    if (typeof l.need !== "string" || !NEEDS.includes(l.need)) continue;
    rows.push({ terminal: l.terminal, home: l.home, fullName: typeof l.fullName === "string" ? l.fullName : "", need: l.need as Need, seq: l.seq });
  }
  return { version: r.version, rows };
}

export class Attention {
  readonly store: Store<AttentionState> = createStore<AttentionState>({ snapshot: { version: 0, rows: [] }, lit: new Set() });
  private highestSeq = 0;
  private readonly reported = new Set<number>();

  constructor(private readonly currentWorkspace: () => string | null) {}

  get state(): AttentionState {
    return this.store.get();
  }

  /** Applies a snapshot when it is newer than the held one; new rows light their homes when elsewhere. */
  apply(raw: unknown): boolean {
    const snap = readSnapshot(raw);
    if (!snap || snap.version <= this.state.snapshot.version) return false;
    const here = this.currentWorkspace();
    const lit = new Set(this.state.lit);
    let top = this.highestSeq;
    for (const row of snap.rows) {
      if (row.seq <= this.highestSeq) continue;
      top = Math.max(top, row.seq);
      if (row.home !== here) lit.add(row.home);
    }
    this.highestSeq = top;
    this.store.set({ snapshot: snap, lit });
    return true;
  }

  /** Entering a home clears its mark. */
  entered(home: string | null): void {
    if (home === null || !this.state.lit.has(home)) return;
    const lit = new Set(this.state.lit);
    lit.delete(home);
    this.store.set({ ...this.state, lit });
  }

  /** Reports the rows the user is looking at as seen, each terminal once while its row lasts. */
  checkSeen(view: SeenView): number[] {
    const rows = this.state.snapshot.rows;
    const present = new Set(rows.map((r) => r.terminal));
    for (const t of [...this.reported]) if (!present.has(t)) this.reported.delete(t);
    if (!view.focused) return [];
    const sent: number[] = [];
    for (const r of rows) {
      if (r.home !== view.workspace || this.reported.has(r.terminal)) continue;
      if (r.terminal !== view.panelSession && r.terminal !== view.facedTerminal) continue;
      this.reported.add(r.terminal);
      sent.push(r.terminal);
      void call("session_attention_seen", { terminal: r.terminal }, { onError: "log" });
    }
    return sent;
  }

  /** Asks for the current snapshot (a failure is logged). */
  load(): Promise<void> {
    return call<unknown>("session_attention", undefined, { onError: "log" }).then((s) => {
      if (s !== undefined) this.apply(s);
    });
  }
}
