// Keeps the native side's copy of the workspace (folder, tabs, active document) fresh: a burst of
// changes is reported once, 100 ms after its first change.

import { invoke } from "../lib/ipc";
import { realScheduler, type Scheduler } from "../lib/timers";
import type { Workspace } from "../workspace/workspaceStore";

export const REPORT_DELAY_MS = 100;

export interface WorkspaceReport {
  folder: string | null;
  tabs: string[];
  active: string | null;
}

export function workspaceReport(ws: Workspace): WorkspaceReport {
  const s = ws.state;
  return {
    folder: s.entered ? s.home.root : null,
    tabs: s.entered ? s.tabs.map((t) => t.path) : [],
    active: ws.docs.state.path,
  };
}

/** Reports now and after every change of the workspace or of the active path; returns the clean-up. */
export function installWorkspaceReporter(ws: Workspace, scheduler: Scheduler = realScheduler): () => void {
  let timer: unknown = null;
  const fire = () => {
    timer = null;
    // Failures are of no consequence: the next change reports again.
    void invoke("report_workspace_state", { ...workspaceReport(ws) }).catch(() => undefined);
  };
  const arm = () => {
    if (timer === null) timer = scheduler.setTimeout(fire, REPORT_DELAY_MS);
  };
  let path = ws.docs.state.path;
  const stopWs = ws.store.subscribe(arm);
  const stopDocs = ws.docs.store.subscribe(() => {
    const next = ws.docs.state.path;
    if (next === path) return;
    path = next;
    arm();
  });
  arm();
  return () => {
    stopWs();
    stopDocs();
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = null;
  };
}
