// The web interface's model of the terminal sessions the native side owns: the list of sessions of
// every home, the session each home's panel shows and the agent each home faces, the remembered
// rows of sessions that were running at the last quit, and what starts, shows, selects and ends
// sessions (with a confirmation before a running one is ended, a home removed or the app quit).

import { listen } from "../lib/ipc";
import { call } from "../lib/native";
import { createStore, type Store } from "../lib/store";
import { translate } from "../lib/i18n";
import { runCommand } from "../lib/commands";
import { agentStates } from "../agents/states";
import {
  availability,
  defaultAgent,
  profilesProbed,
  rememberPreferredAgent,
  setupStep,
  type AgentProfileInfo,
} from "../agents/availability";
import { confirmDanger } from "./confirm";
import { focusedTerminalSession } from "./focus";
import type { Workspace } from "../workspace/workspaceStore";

export interface SessionMeta {
  id: number;
  home: string;
  profile: string;
  kind: "agent" | "shell";
  name: string;
  fullName: string;
  alive: boolean;
  exitCode: number | null;
}

export interface RememberedRow {
  profile: string;
  name?: string;
  fullName?: string;
}

export interface FocusRequest {
  id: number;
  seq: number;
  reveal: boolean;
}

export interface SessionListState {
  sessions: SessionMeta[];
  selected: Readonly<Record<string, number>>;
  selectedAgent: Readonly<Record<string, number>>;
  remembered: Readonly<Record<string, RememberedRow[]>>;
  focusRequest: FocusRequest | null;
}

export const PROFILE_WAIT_MS = 10_000;

/** A session record from the native side; null when it is malformed. */
export function readSession(v: unknown): SessionMeta | null {
  if (v === null || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== "number" || typeof r.home !== "string" || typeof r.profile !== "string") return null;
  const name = typeof r.name === "string" ? r.name : "";
  return {
    id: r.id,
    home: r.home,
    profile: r.profile,
    kind: r.kind === "agent" ? "agent" : "shell",
    name,
    fullName: typeof r.fullName === "string" ? r.fullName : name,
    alive: r.alive !== false,
    exitCode: typeof r.exitCode === "number" ? r.exitCode : null,
  };
}

/** The remembered rows of a home's stored memory: entries without a text profile are dropped. */
export function readRows(memory: unknown): RememberedRow[] {
  const list = memory !== null && typeof memory === "object" ? (memory as { terminals?: unknown }).terminals : undefined;
  if (!Array.isArray(list)) return [];
  const out: RememberedRow[] = [];
  for (const e of list) {
    if (e === null || typeof e !== "object" || typeof (e as { profile?: unknown }).profile !== "string") continue;
    const { profile, name, label } = e as { profile: string; name?: unknown; label?: unknown };
    const row: RememberedRow = { profile };
    if (typeof name === "string" && name !== "") row.name = name;
    if (typeof label === "string" && label !== "") row.fullName = label;
    out.push(row);
  }
  return out;
}

/** The stored form of rows: {profile, name, label}, with empty names and labels left out. */
export function storedRows(rows: readonly RememberedRow[]): { profile: string; name?: string; label?: string }[] {
  return rows.map((r) => {
    const o: { profile: string; name?: string; label?: string } = { profile: r.profile };
    if (r.name) o.name = r.name;
    if (r.fullName) o.label = r.fullName;
    return o;
  });
}

/**
 * The row a session matches: with a session name, the first row of the same profile and name;
 * else (or when there is none) the first row of the same profile where the row or the session has
 * no name. -1 when nothing matches.
 */
export function matchRow(rows: readonly RememberedRow[], s: { profile: string; name?: string }): number {
  if (s.name) {
    const i = rows.findIndex((r) => r.profile === s.profile && r.name === s.name);
    if (i >= 0) return i;
  }
  return rows.findIndex((r) => r.profile === s.profile && (!r.name || !s.name));
}

/** The rows no live session of the home matches; each live session hides one matching row. */
export function unmatchedRows(rows: readonly RememberedRow[], live: readonly SessionMeta[]): RememberedRow[] {
  const rest = [...rows];
  for (const s of live) {
    const i = matchRow(rest, s);
    if (i >= 0) rest.splice(i, 1);
  }
  return rest;
}

export interface SessionsDeps {
  /** Opens or closes the terminal panel in the right region. */
  setPanelOpen?: (open: boolean) => void;
  panelOpen?: () => boolean;
  /** Enters a home; resolves whether it became current. */
  enterHome?: (root: string) => Promise<boolean>;
}

export class TerminalSessions {
  readonly store: Store<SessionListState> = createStore<SessionListState>({
    sessions: [],
    selected: {},
    selectedAgent: {},
    remembered: {},
    focusRequest: null,
  });
  private focusSeq = 0;
  private shellLaunch: Promise<void> | null = null;
  private readonly deps: Required<SessionsDeps>;

  constructor(
    readonly ws: Workspace,
    deps: SessionsDeps = {},
  ) {
    this.deps = {
      setPanelOpen: deps.setPanelOpen ?? ((open) => ws.setPanelOpen("terminal", open)),
      panelOpen: deps.panelOpen ?? (() => ws.state.regions.right.open.includes("terminal")),
      enterHome: deps.enterHome ?? ((root) => ws.enterHome(root)),
    };
  }

  get state(): SessionListState {
    return this.store.get();
  }

  private patch(p: Partial<SessionListState>): void {
    this.store.set({ ...this.store.get(), ...p });
  }

  currentHome(): string | null {
    const s = this.ws.state;
    return s.entered ? s.home.root : null;
  }

  // ---- reading ----

  byId(id: number): SessionMeta | undefined {
    return this.state.sessions.find((s) => s.id === id);
  }

  sessionsOf(home: string): SessionMeta[] {
    return this.state.sessions.filter((s) => s.home === home);
  }

  liveCount(home: string): number {
    return this.state.sessions.filter((s) => s.home === home && s.alive).length;
  }

  isAgentLike(s: SessionMeta): boolean {
    return s.kind === "agent" || agentStates.get().records.has(s.id);
  }

  agentSessionsOf(home: string): SessionMeta[] {
    return this.sessionsOf(home).filter((s) => this.isAgentLike(s));
  }

  facedAgent(home: string | null): SessionMeta | null {
    if (home === null) return null;
    const agents = this.agentSessionsOf(home);
    const chosen = this.state.selectedAgent[home];
    return agents.find((s) => s.id === chosen) ?? agents[0] ?? null;
  }

  /** The session the panel shows for a home: its selected session, else its first. */
  shownSession(home: string | null): SessionMeta | null {
    if (home === null) return null;
    const list = this.sessionsOf(home);
    return list.find((s) => s.id === this.state.selected[home]) ?? list[0] ?? null;
  }

  /** The session of a command: the context's, else the focused terminal's, else the current home's selected one. */
  resolve(ctx: Readonly<Record<string, unknown>>): SessionMeta | null {
    if (typeof ctx.session === "number") return this.byId(ctx.session) ?? null;
    const focused = focusedTerminalSession();
    if (focused !== null && this.byId(focused)) return this.byId(focused)!;
    const home = this.currentHome();
    if (home === null) return null;
    const list = this.sessionsOf(home);
    return list.find((s) => s.id === this.state.selected[home]) ?? null;
  }

  // ---- remembered rows ----

  readRowsOf(home: string): void {
    const rows = readRows(this.ws.memory.peek(home));
    this.patch({ remembered: { ...this.state.remembered, [home]: rows } });
  }

  private writeRows(home: string, change: (rows: RememberedRow[]) => RememberedRow[]): void {
    try {
      const memory = this.ws.memory.read(home);
      if (!memory) return;
      const rows = change(readRows(memory));
      this.ws.memory.write({ ...memory, terminals: storedRows(rows) });
    } catch {
      // Storage failures are ignored.
    }
  }

  private removeRow(s: SessionMeta): void {
    this.writeRows(s.home, (rows) => {
      const i = matchRow(rows, s);
      if (i >= 0) rows.splice(i, 1);
      return rows;
    });
  }

  dismissRow(home: string, profile: string, name?: string): void {
    this.writeRows(home, (rows) => {
      const i = matchRow(rows, { profile, name });
      if (i >= 0) rows.splice(i, 1);
      return rows;
    });
    this.readRowsOf(home);
  }

  // ---- start-up and events ----

  /** Lists the sessions and follows exits and quit confirmations; returns the clean-up. */
  start(): () => void {
    const stops: (() => void)[] = [];
    let done = false;
    const follow = <T>(name: string, cb: (p: T) => void) =>
      listen<T>(name, cb).then(
        (u) => (done ? u() : stops.push(u)),
        (e) => console.error(`[twick] listen ${name}:`, e),
      );
    void follow<unknown>("tw:terminal-exit", (p) => {
      if (p === null || typeof p !== "object") return;
      const { id, code } = p as { id?: unknown; code?: unknown };
      if (typeof id === "number") this.exited(id, typeof code === "number" ? code : null);
    });
    void follow<unknown>("tw:quit-confirm", (p) => void this.quitConfirm(p));
    void call<unknown>("terminal_list", undefined, { onError: "log" }).then((list) => {
      if (!done) this.loaded(Array.isArray(list) ? list : []);
    });
    return () => {
      done = true;
      for (const s of stops) s();
    };
  }

  loaded(list: unknown[]): void {
    const sessions = list.map(readSession).filter((s): s is SessionMeta => s !== null);
    const known = new Set(this.state.sessions.map((s) => s.id));
    const merged = [...this.state.sessions, ...sessions.filter((s) => !known.has(s.id))];
    const selected = { ...this.state.selected };
    for (const s of merged) if (!(s.home in selected)) selected[s.home] = s.id;
    this.patch({ sessions: merged, selected });
    const home = this.currentHome();
    if (home !== null) this.readRowsOf(home);
  }

  exited(id: number, code: number | null): void {
    const s = this.byId(id);
    if (!s || !s.alive) return;
    this.removeRow(s);
    this.patch({ sessions: this.state.sessions.map((x) => (x.id === id ? { ...x, alive: false, exitCode: code } : x)) });
    this.readRowsOf(s.home);
  }

  // ---- launching ----

  /** The profile a launch would start, or null (the provisional record when no list arrived yet). */
  chooseProfile(ctx: Readonly<Record<string, unknown>>): AgentProfileInfo | null {
    const a = availability.get();
    const id = typeof ctx.value === "string" ? ctx.value : (defaultAgent(a)?.id ?? (a.profiles.length === 0 ? "claude" : null));
    if (id === null) return null;
    if (a.profiles.length === 0) {
      return { id, name: id, kind: id === "shell" ? "shell" : "agent", installed: true, resumable: false, command: "", setup: null };
    }
    return a.profiles.find((p) => p.id === id) ?? null;
  }

  async launch(ctx: Readonly<Record<string, unknown>>): Promise<void> {
    let profile = this.chooseProfile(ctx);
    if (!profile) return;
    if (profile.id !== "shell" && !availability.get().profilesProbed) {
      await profilesProbed(PROFILE_WAIT_MS);
      profile = this.chooseProfile(ctx);
      if (!profile) return;
      if (setupStep(profile) !== null) {
        runCommand("view.revealAgentSidebar");
        return;
      }
    }
    const step = setupStep(profile);
    if (step !== null && ctx.consent !== true) {
      runCommand("view.revealAgentSidebar");
      return;
    }
    const home = typeof ctx.path === "string" ? ctx.path : this.currentHome();
    if (home === null) return;
    let replaced: SessionMeta | null = null;
    if (typeof ctx.session === "number") {
      const s = this.byId(ctx.session);
      if (s && !s.alive) {
        replaced = s;
        await call("terminal_close", { id: s.id, reason: "userClose" }, { onError: "log" });
      }
    }
    const name = typeof ctx.name === "string" && ctx.name !== "" ? ctx.name : (replaced?.name ?? null);
    const raw = await call<unknown>(
      "terminal_open",
      { home, profile: profile.id, resume: ctx.resume === true, setup: step, name },
      { onError: "throw" },
    );
    const session = readSession(raw);
    if (!session) throw new Error("terminal_open answered no session");
    if (ctx.fromRow !== true) {
      this.writeRows(home, (rows) => [
        ...rows,
        { profile: session.profile, ...(session.name ? { name: session.name } : {}), ...(session.fullName ? { fullName: session.fullName } : {}) },
      ]);
    }
    const list = this.state.sessions.filter((s) => s.id !== session.id);
    const at = replaced ? list.findIndex((s) => s.id === replaced!.id) : -1;
    if (at >= 0) list.splice(at, 1, session);
    else list.push(session);
    this.patch({ sessions: list });
    this.readRowsOf(home);
    this.select(session.id, ctx.focus === true);
    this.deps.setPanelOpen(true);
    if (session.kind === "agent") {
      rememberPreferredAgent(session.profile).catch(() => {});
    }
  }

  /** Starts a shell when the current home has none (one start at a time), else focuses its session. */
  ensureShell(): Promise<void> {
    const home = this.currentHome();
    if (home === null) return Promise.resolve();
    const shown = this.shownSession(home);
    if (shown) {
      this.requestFocus(shown.id, false);
      return Promise.resolve();
    }
    if (this.shellLaunch) return this.shellLaunch;
    const p = this.launch({ value: "shell", focus: true }).finally(() => {
      if (this.shellLaunch === p) this.shellLaunch = null;
    });
    this.shellLaunch = p;
    return p;
  }

  async revealSession(ctx: Readonly<Record<string, unknown>>): Promise<void> {
    const s = this.resolve(ctx);
    if (!s) return;
    if (s.home !== this.currentHome()) {
      const ok = await this.deps.enterHome(s.home);
      if (!ok || this.currentHome() !== s.home) return;
    }
    this.deps.setPanelOpen(true);
    this.select(s.id, false);
    this.requestFocus(s.id, true);
  }

  select(id: number, focus: boolean): void {
    const s = this.byId(id);
    if (!s) return;
    const p: Partial<SessionListState> = { selected: { ...this.state.selected, [s.home]: id } };
    if (this.isAgentLike(s)) p.selectedAgent = { ...this.state.selectedAgent, [s.home]: id };
    this.patch(p);
    if (focus) this.requestFocus(id, false);
  }

  requestFocus(id: number, reveal: boolean): void {
    this.patch({ focusRequest: { id, seq: ++this.focusSeq, reveal } });
  }

  // ---- ending ----

  /** The busy ids among `ids`; when the question fails, every one of them counts as busy. */
  private async busy(ids: number[]): Promise<Set<number>> {
    try {
      const running = await call<unknown>("terminal_running", undefined, { onError: "throw" });
      return new Set(Array.isArray(running) ? running.filter((x): x is number => typeof x === "number" && ids.includes(x)) : []);
    } catch (e) {
      console.error("[twick] terminal_running:", e);
      return new Set(ids);
    }
  }

  /** Closes a session after asking when it runs a job; false when the user kept it. */
  async closeSession(id: number): Promise<boolean> {
    const s = this.byId(id);
    if (!s) return false;
    if (s.alive && (await this.busy([id])).has(id)) {
      const yes = await confirmDanger({
        message: translate("terminal.confirmClose", { name: s.fullName }),
        confirmLabel: translate("terminal.endSession"),
      });
      if (!yes) return false;
    }
    await call("terminal_close", { id, reason: "userClose" });
    this.forgetSession(id);
    const home = this.currentHome();
    if (s.home === home && this.sessionsOf(home).length === 0) this.deps.setPanelOpen(false);
    return true;
  }

  /** Takes a closed session out of the list, moving its home's selection to a neighbour. */
  private forgetSession(id: number): void {
    const s = this.byId(id);
    if (!s) return;
    if (s.alive) this.removeRow(s);
    const inHome = this.sessionsOf(s.home);
    const at = inHome.findIndex((x) => x.id === id);
    const selected = { ...this.state.selected };
    if (selected[s.home] === id) {
      const next = inHome[at + 1] ?? inHome[at - 1];
      if (next) selected[s.home] = next.id;
      else delete selected[s.home];
    }
    const selectedAgent = { ...this.state.selectedAgent };
    if (selectedAgent[s.home] === id) delete selectedAgent[s.home];
    this.patch({ sessions: this.state.sessions.filter((x) => x.id !== id), selected, selectedAgent });
    this.readRowsOf(s.home);
  }

  /** Ends a home's sessions before the home is removed; false when the user declined. */
  async endHomeSessions(home: string): Promise<boolean> {
    const list = this.sessionsOf(home);
    if (list.length === 0) return true;
    const live = list.filter((s) => s.alive).map((s) => s.id);
    const busy = live.length === 0 ? new Set<number>() : await this.busy(live);
    if (busy.size > 0) {
      const names = list.filter((s) => busy.has(s.id)).map((s) => s.fullName);
      const yes = await confirmDanger({
        message: translate("terminal.confirmRemoveHome", { count: busy.size }),
        detail: names.join(" · "),
        confirmLabel: translate("terminal.removeAndEnd"),
      });
      if (!yes) return false;
    }
    for (const s of this.sessionsOf(home)) {
      await call("terminal_close", { id: s.id, reason: "removeHome" }, { onError: "log" });
    }
    const selected = { ...this.state.selected };
    const selectedAgent = { ...this.state.selectedAgent };
    const remembered = { ...this.state.remembered };
    delete selected[home];
    delete selectedAgent[home];
    delete remembered[home];
    this.patch({ sessions: this.state.sessions.filter((s) => s.home !== home), selected, selectedAgent, remembered });
    return true;
  }

  /** "tw:quit-confirm": asks, and on yes passes the same `then` back. */
  async quitConfirm(payload: unknown): Promise<void> {
    if (payload === null || typeof payload !== "object") return;
    const { labels, then } = payload as { labels?: unknown; then?: unknown };
    if (!Array.isArray(labels) || typeof then !== "string") return;
    const names = labels.filter((l): l is string => typeof l === "string");
    const yes = await confirmDanger({
      message: translate("terminal.confirmQuit", { count: names.length }),
      detail: names.join(" · "),
      confirmLabel: translate("terminal.quit"),
    });
    if (yes) await call("quit_confirmed", { then });
  }
}
