// Everything the workspace installs for the window's life: the command lists, the listeners of
// documents, presence and window closes, start-up routing, and the browser tests' hook.

import { insideShell, currentIpcBackend } from "../lib/ipc";
import { reportFailure } from "../lib/reportFailure";
import { registerFeatureCommands } from "../commands/register";
import { listenPendingOpens, startRouting } from "./startup";
import { listenSessionDetached } from "./sessions";
import { listenTrayActions, runQueuedTrayActions } from "./trayActions";
import { holdWindowCloses, saveWhenLeft, shellWindowClosing } from "./windowClose";
import type { Workspace } from "./workspaceStore";
import { untitledFlow } from "../files/ops";
import { installTerminals } from "../terminals/install";
import { installSidebar } from "../sidebar/install";

/** Installs the workspace; returns the clean-up. `onRouted` runs once start-up routing is over. */
export function installWorkspace(ws: Workspace, onRouted: () => void): () => void {
  const cleanups: (() => void)[] = [];
  // Outside the shell nothing can close the window, so the window commands close nothing there.
  registerFeatureCommands(ws, insideShell ? shellWindowClosing(ws) : {});
  // Text typed with no document open gets a note of its own before anything replaces it.
  ws.docs.setUntitledFlow(() => untitledFlow(ws));
  cleanups.push(() => ws.docs.setUntitledFlow(null));
  cleanups.push(ws.docs.listenExternalChanges());
  cleanups.push(ws.presence.listen());
  // Shells and agents beside the document, and the agent sidebar.
  cleanups.push(installTerminals(ws));
  cleanups.push(installSidebar(ws));
  cleanups.push(saveWhenLeft(ws));
  if (insideShell) {
    // From now on the shell asks this page before the window closes or the application quits.
    cleanups.push(holdWindowCloses());
    cleanups.push(listenPendingOpens(ws));
    cleanups.push(listenSessionDetached(ws));
    cleanups.push(listenTrayActions());
    void startRouting(ws)
      .catch((e) => reportFailure(e, "startup routing"))
      .finally(() => {
        onRouted();
        // What the tray queued while there was no window runs once the window shows its home.
        void runQueuedTrayActions();
      });
  } else {
    onRouted();
  }
  if ((window as unknown as { __twDouble?: unknown }).__twDouble === currentIpcBackend()) {
    // Only under the test double: the browser tests drive the stores through this hook.
    void import("./testHook").then((m) => m.installWorkspaceTestHook(ws));
    void import("../files/treeBench").then((m) => m.installTreeBench());
  }
  return () => {
    for (const c of cleanups.reverse()) c();
  };
}
