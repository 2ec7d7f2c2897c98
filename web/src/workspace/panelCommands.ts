// The commands of panels and regions: showing and hiding right-region panels, closing, maximizing
// and folding the panel of the context. All are window chrome an agent cannot reach.

import { AGENT, runCommand, type Command, type CommandContext } from "../lib/commands";
import { sidebarFor } from "../sidebar/install";
import { translate, type TranslationKey } from "../lib/i18n";
import { panelInfo, PANELS } from "./layout";
import { panelAvailable, type Workspace } from "./workspaceStore";

function ctxPanel(ctx: CommandContext): string | null {
  return typeof ctx.panel === "string" && panelInfo(ctx.panel) ? ctx.panel : null;
}

export function panelCommands(ws: Workspace): Command[] {
  const toggles: Command[] = PANELS.filter((p) => p.side === "right").map((p) => ({
    id: `panel.toggle.${p.id}`,
    agent: AGENT.chrome,
    title: () => translate("cmd.togglePanel", { name: translate(p.titleKey as TranslationKey) }),
    group: "view" as const,
    palette: p.id !== "intercom",
    keys: p.id === "terminal" ? ["ctrl+`"] : undefined,
    when: () => panelAvailable(p.id),
    run: () => {
      const open = !ws.state.regions.right.open.includes(p.id);
      ws.setPanelOpen(p.id, open);
      // Opening the terminal by the user starts (or focuses) the home's shell.
      if (open && p.id === "terminal") runCommand("terminal.ensureShell");
    },
  }));
  return [
    {
      id: "view.toggleLeftRegion",
      agent: AGENT.chrome,
      title: () => translate("cmd.toggleLeftRegion"),
      group: "view",
      keys: ["mod+\\"],
      run: (ctx) => {
        if (typeof ctx.shown === "boolean") ws.toggleSidebar(ctx.shown);
        else ws.toggleLeftRegion(typeof window === "undefined" ? Infinity : window.innerWidth);
      },
    },
    ...toggles,
    {
      id: "view.revealAgentSidebar",
      agent: AGENT.chrome,
      title: () => translate("cmd.revealAgentSidebar"),
      group: "view",
      keys: ["mod+shift+a"],
      when: () => panelAvailable("intercom"),
      run: () => {
        ws.setPanelOpen("intercom", true);
        sidebarFor(ws).model.requestFocus();
      },
    },
    {
      id: "panel.close",
      agent: AGENT.chrome,
      title: () => translate("panel.close"),
      group: "view",
      palette: false,
      when: (ctx) => {
        const id = ctxPanel(ctx);
        return id !== null && panelInfo(id)!.side === "right";
      },
      run: (ctx) => ws.setPanelOpen(ctxPanel(ctx)!, false),
    },
    {
      id: "panel.toggleMaximize",
      agent: AGENT.chrome,
      title: () => translate("panel.maximize"),
      group: "view",
      palette: false,
      when: (ctx) => {
        const id = ctxPanel(ctx);
        return id !== null && panelInfo(id)!.head === "tabs";
      },
      run: (ctx) => ws.togglePanelMaximized(ctxPanel(ctx)!),
    },
    {
      id: "panel.toggleFold",
      agent: AGENT.chrome,
      title: () => translate("panel.fold"),
      group: "view",
      palette: false,
      when: (ctx) => {
        const id = ctxPanel(ctx);
        return id !== null && panelInfo(id)!.head === "titled";
      },
      run: (ctx) => ws.togglePanelFolded(ctxPanel(ctx)!),
    },
  ];
}
