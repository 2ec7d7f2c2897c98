// The commands of the tab bar and of closing: closing, pinning, activating and cycling tabs,
// reopening closed ones, and the two window-closing commands the native menu sends.

import { runCommandAndWait, type CommandContext } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { anyModalOpen, dismissTopLayer } from "../lib/layers";
import { translate } from "../lib/i18n";
import { reportFailure } from "../lib/reportFailure";
import type { Workspace } from "../workspace/workspaceStore";
import { focusedTerminalSession } from "../terminals/focus";
import { sessionCommands } from "../workspace/sessions";

export interface TabCommandOptions {
  /**
   * Asks the shell to close the main window. Absent while the shell offers no way to do so; the
   * window commands then close nothing.
   */
  closeWindow?: () => Promise<void>;
  /** Tells the shell that the window stays open because the open document could not be saved. */
  keepWindowOpen?: () => Promise<void>;
}

/**
 * Closes the window: the open document is saved first, every edit session is completed with
 * "done" and stripped from its tab, then the shell closes the window. When the document's edits
 * could not be saved, the window stays open with them (the save error is shown), no session is
 * completed and the shell is told that the window stays. False when the window was not closed.
 */
export async function closeWindow(
  ws: Workspace,
  close: () => Promise<void>,
  keepOpen?: () => Promise<void>,
): Promise<boolean> {
  try {
    if (!(await ws.docs.flushBeforeLeaving())) {
      await keepOpen?.();
      return false;
    }
  } catch (e) {
    console.error("[twick] flush before close:", e);
  }
  await ws.completeAllSessions("done");
  await close();
  return true;
}

/** The path of the tab a command acts on: the context's path when it is a tab, else the active tab. */
export function tabOfContext(ws: Workspace, ctx: CommandContext): string | null {
  const isTab = (p: string) => ws.state.tabs.some((t) => t.path === p);
  if (typeof ctx.path === "string") return isTab(ctx.path) ? ctx.path : null;
  const active = ws.docs.state.path;
  return active !== null && isTab(active) ? active : null;
}

export function tabCommands(ws: Workspace, options: TabCommandOptions = {}): FeatureCommand[] {
  const tabOf = (ctx: CommandContext) => tabOfContext(ws, ctx);
  const hasTabs = () => ws.state.tabs.length > 0;
  const isSession = (path: string) => ws.state.tabs.some((t) => t.path === path && t.session !== undefined) || ws.sessions.has(path);
  const pinned = (path: string | null) => ws.state.tabs.find((t) => t.path === path)?.pinned === true;
  const close = options.closeWindow;
  const keepOpen = options.keepWindowOpen;

  const gotos: FeatureCommand[] = [];
  for (let n = 1; n <= 9; n++) {
    gotos.push({
      id: `tab.goto${n}`,
      when: hasTabs,
      run: () => ws.activateTabAt(n === 9 ? ws.state.tabs.length - 1 : n - 1),
    });
  }

  return [
    {
      // Without a path, a terminal session with the keyboard focus is closed instead of a tab. An
      // agent closes document tabs only: never a terminal session (closing one is the user's) and
      // never an edit-session tab, whose close would hand an unfinished text to its client.
      id: "tab.close",
      label: () => translate("tab.close"),
      when: (ctx, source) => {
        if (source === "agent") {
          const path = tabOf(ctx);
          return path !== null && !isSession(path);
        }
        return (ctx.path === undefined && focusedTerminalSession() !== null) || tabOf(ctx) !== null;
      },
      run: async (ctx, source) => {
        const session = ctx.path === undefined && source !== "agent" ? focusedTerminalSession() : null;
        if (session !== null) {
          await runCommandAndWait("terminal.closeSession", { session });
          return;
        }
        const path = tabOf(ctx);
        if (path !== null) await ws.closeTab(path);
      },
    },
    {
      id: "tab.closeOthers",
      when: (ctx) => tabOf(ctx) !== null && ws.state.tabs.length > 1,
      run: (ctx, source) => ws.closeOtherTabs(tabOf(ctx)!, { keepSessions: source === "agent" }),
    },
    {
      id: "tab.activate",
      when: (ctx) => typeof ctx.path === "string" && tabOf(ctx) !== null,
      run: (ctx) => ws.openTab(tabOf(ctx)!),
    },
    {
      id: "tab.togglePin",
      label: (ctx) => translate(pinned(tabOf(ctx)) ? "tab.unpin" : "tab.pin"),
      when: (ctx) => tabOf(ctx) !== null,
      run: (ctx) => {
        const path = tabOf(ctx)!;
        ws.setTabPinned(path, !pinned(path));
      },
    },
    {
      id: "tab.pin",
      when: (ctx) => tabOf(ctx) !== null,
      run: (ctx) => ws.pinTab(tabOf(ctx)!),
    },
    {
      id: "tab.next",
      when: hasTabs,
      run: () => ws.activateAdjacentTab(1),
    },
    {
      id: "tab.prev",
      when: hasTabs,
      run: () => ws.activateAdjacentTab(-1),
    },
    ...gotos,
    {
      id: "tab.reopenClosed",
      run: async () => {
        try {
          await ws.reopenClosed();
        } catch (e) {
          reportFailure(e, "reopen closed");
        }
      },
    },
    ...sessionCommands(ws),
    {
      id: "window.closeTabOrWindow",
      run: async () => {
        // Under a dialog the key closes the topmost menu or dialog, never what lies beneath.
        if (anyModalOpen()) {
          dismissTopLayer();
          return;
        }
        if (await runCommandAndWait("tab.close")) return;
        if (close) await closeWindow(ws, close, keepOpen);
      },
    },
    {
      id: "window.close",
      when: () => close !== undefined,
      run: async () => {
        if (close) await closeWindow(ws, close, keepOpen);
      },
    },
  ];
}
