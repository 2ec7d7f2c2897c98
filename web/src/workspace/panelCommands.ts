// The commands of panels and regions: showing and hiding right-region panels, closing, maximizing
// and folding the panel of the context.

import { runCommand, type CommandContext } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { sidebarFor } from "../sidebar/install";
import { panelInfo, PANELS } from "./layout";
import { pendingOpensSettled } from "./startup";
import { panelAvailable, type Workspace } from "./workspaceStore";

function ctxPanel(ctx: CommandContext): string | null {
  return typeof ctx.panel === "string" && panelInfo(ctx.panel) ? ctx.panel : null;
}

/** Per panel, the latest toggle made before start-up had entered a home. */
const earlyToggles = new WeakMap<Workspace, Map<string, number>>();

function showPanel(ws: Workspace, id: string, open: boolean): void {
  ws.setPanelOpen(id, open);
  // Opening the terminal by the user starts (or focuses) the home's shell.
  if (open && id === "terminal") runCommand("terminal.ensureShell");
}

export function panelCommands(ws: Workspace): FeatureCommand[] {
  const toggles: FeatureCommand[] = PANELS.filter((p) => p.side === "right").map((p) => ({
    id: `panel.toggle.${p.id}`,
    when: () => panelAvailable(p.id),
    run: () => {
      const open = !ws.state.regions.right.open.includes(p.id);
      showPanel(ws, p.id, open);
      if (ws.state.entered) return;
      // The window shows before start-up has entered its home, and entering it lays out the panels
      // that home remembers (and only then is there a home to start a shell in): the latest choice
      // made meanwhile is made again once start-up is over.
      let latest = earlyToggles.get(ws);
      if (!latest) earlyToggles.set(ws, (latest = new Map()));
      const seq = (latest.get(p.id) ?? 0) + 1;
      latest.set(p.id, seq);
      void pendingOpensSettled(ws).then(() => {
        if (latest.get(p.id) !== seq || !ws.state.entered) return;
        latest.delete(p.id);
        if (ws.state.regions.right.open.includes(p.id) !== open || (open && p.id === "terminal")) showPanel(ws, p.id, open);
      });
    },
  }));
  return [
    {
      id: "view.toggleLeftRegion",
      run: (ctx) => {
        if (typeof ctx.shown === "boolean") ws.toggleSidebar(ctx.shown);
        else ws.toggleLeftRegion(typeof window === "undefined" ? Infinity : window.innerWidth);
      },
    },
    ...toggles,
    {
      id: "view.revealAgentSidebar",
      when: () => panelAvailable("intercom"),
      run: () => {
        ws.setPanelOpen("intercom", true);
        sidebarFor(ws).model.requestFocus();
      },
    },
    {
      id: "panel.close",
      when: (ctx) => {
        const id = ctxPanel(ctx);
        return id !== null && panelInfo(id)!.side === "right";
      },
      run: (ctx) => ws.setPanelOpen(ctxPanel(ctx)!, false),
    },
    {
      id: "panel.toggleMaximize",
      when: (ctx) => {
        const id = ctxPanel(ctx);
        return id !== null && panelInfo(id)!.head === "tabs";
      },
      run: (ctx) => ws.togglePanelMaximized(ctxPanel(ctx)!),
    },
    {
      id: "panel.toggleFold",
      when: (ctx) => {
        const id = ctxPanel(ctx);
        return id !== null && panelInfo(id)!.head === "titled";
      },
      run: (ctx) => ws.togglePanelFolded(ctxPanel(ctx)!),
    },
  ];
}
