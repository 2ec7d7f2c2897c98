// Where each terminal's agent last read: the agent sidebar shows it while that agent is busy.

import { createStore } from "../lib/store";

export interface TerminalActivity {
  /** The heading as the agent asked for it, or the document's file name for a whole read. */
  place: string;
  path: string;
  at: number;
}

export const terminalActivity = createStore<ReadonlyMap<number, TerminalActivity>>(new Map());

export function recordTerminalActivity(terminal: number, activity: TerminalActivity): void {
  const next = new Map(terminalActivity.get());
  next.set(terminal, activity);
  terminalActivity.set(next);
}
