// The terminal sessions of a workspace, and what starts with the window: agent availability, agent
// states, the session list with its exit and quit-confirmation listeners.

import { followPreferredAgent, loadAvailability, refreshOnSettingsClose } from "../agents/availability";
import { followAgentStates } from "../agents/states";
import { TerminalSessions } from "./sessions";
import type { Workspace } from "../workspace/workspaceStore";

const bySpace = new WeakMap<Workspace, TerminalSessions>();

export function sessionsFor(ws: Workspace): TerminalSessions {
  let t = bySpace.get(ws);
  if (!t) {
    t = new TerminalSessions(ws);
    bySpace.set(ws, t);
    const sessions = t;
    // A home with a live session stays shown in the homes list.
    ws.liveSessions = (root) => sessions.liveCount(root);
  }
  return t;
}

export function installTerminals(ws: Workspace): () => void {
  const t = sessionsFor(ws);
  void loadAvailability();
  // The probes are asked again when the settings panel closes (the agent sidebar asks on opening).
  const stops = [followPreferredAgent(), refreshOnSettingsClose(), followAgentStates(), t.start()];
  // The remembered rows follow the current home.
  let home = ws.state.entered ? ws.state.home.root : null;
  if (home !== null) t.readRowsOf(home);
  stops.push(
    ws.store.subscribe(() => {
      const now = ws.state.entered ? ws.state.home.root : null;
      if (now === home) return;
      home = now;
      if (now !== null) t.readRowsOf(now);
    }),
  );
  return () => {
    for (const s of stops.reverse()) s();
  };
}
