// What each terminal's agent is doing, as the agent binding publishes it: one record per terminal
// with an agent state, applied by sequence number so that an older event never moves a terminal back.

import { call } from "../lib/native";
import { listen } from "../lib/ipc";
import { createStore, useStoreSelector } from "../lib/store";

export type AgentStateName = "starting" | "listening" | "busy" | "disconnected" | "exited";

export interface AgentStateRecord {
  terminal: number;
  home: string;
  state: AgentStateName;
  exitCode: number | null;
  fullName: string;
  selfName: string | null;
}

export interface AgentStates {
  records: ReadonlyMap<number, AgentStateRecord>;
  /** The last applied sequence number per terminal (kept also after its record was removed). */
  seqs: ReadonlyMap<number, number>;
}

export const agentStates = createStore<AgentStates>({ records: new Map(), seqs: new Map() });

const STATES: readonly string[] = ["starting", "listening", "busy", "disconnected", "exited"];

/** Listeners told of every change of a terminal's state name (the sidebar flushes on "listening"). */
type StateChange = (terminal: number, state: AgentStateName | null, before: AgentStateName | null) => void;
const changeListeners = new Set<StateChange>();
export function onAgentStateChange(fn: StateChange): () => void {
  changeListeners.add(fn);
  return () => changeListeners.delete(fn);
}

/** Applies one state event; malformed events and events not newer than the stored one are ignored. */
export function applyStateEvent(raw: unknown): boolean {
  if (raw === null || typeof raw !== "object") return false;
  const e = raw as Record<string, unknown>;
  if (typeof e.seq !== "number" || !Number.isFinite(e.seq) || typeof e.terminal !== "number") return false;
  const state = e.state;
  if (state !== null && (typeof state !== "string" || !STATES.includes(state))) return false;
  const cur = agentStates.get();
  const last = cur.seqs.get(e.terminal);
  if (last !== undefined && e.seq <= last) return false;
  const seqs = new Map(cur.seqs);
  seqs.set(e.terminal, e.seq);
  const records = new Map(cur.records);
  const before = cur.records.get(e.terminal)?.state ?? null;
  if (state === null) records.delete(e.terminal);
  else
    records.set(e.terminal, {
      terminal: e.terminal,
      home: typeof e.home === "string" ? e.home : "",
      state: state as AgentStateName,
      exitCode: typeof e.exitCode === "number" ? e.exitCode : null,
      fullName: typeof e.fullName === "string" ? e.fullName : "",
      selfName: typeof e.selfName === "string" ? e.selfName : null,
    });
  agentStates.set({ records, seqs });
  const after = (state as AgentStateName | null) ?? null;
  if (after !== before) for (const l of [...changeListeners]) l(e.terminal, after, before);
  return true;
}

export function agentStateOf(terminal: number): AgentStateRecord | null {
  return agentStates.get().records.get(terminal) ?? null;
}

export function useAgentState(terminal: number | null): AgentStateRecord | null {
  return useStoreSelector(agentStates, (s) => (terminal === null ? null : (s.records.get(terminal) ?? null)));
}

/** Loads every terminal's state and follows "tw:agent-state"; returns the clean-up. */
export function followAgentStates(): () => void {
  let stop: (() => void) | null = null;
  let done = false;
  listen("tw:agent-state", (p) => applyStateEvent(p)).then(
    (u) => (done ? u() : (stop = u)),
    (e) => console.error("[twick] listen agent states:", e),
  );
  void call<unknown>("agent_states", undefined, { onError: "log" }).then((list) => {
    if (Array.isArray(list)) for (const e of list) applyStateEvent(e);
  });
  return () => {
    done = true;
    stop?.();
  };
}

/** Forgets everything (tests). */
export function resetAgentStatesForTests(): void {
  agentStates.set({ records: new Map(), seqs: new Map() });
  changeListeners.clear();
}
