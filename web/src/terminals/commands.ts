// The terminal and agent commands: launching an agent or a shell, showing, selecting and closing
// sessions, dismissing a remembered row, quitting, and the preferred agent.

import { AGENT, runCommand, type Command, type CommandContext } from "../lib/commands";
import { translate } from "../lib/i18n";
import { call } from "../lib/native";
import { availability, environment, rememberPreferredAgent } from "../agents/availability";
import type { TerminalSessions } from "./sessions";

const bridge = () => availability.get().bridge;

export function terminalCommands(t: TerminalSessions): Command[] {
  const listed = (ctx: CommandContext) => typeof ctx.session === "number" && t.byId(ctx.session) !== undefined;
  return [
    {
      id: "agent.launch",
      agent: AGENT.userOnly,
      title: () => translate("cmd.agentLaunch"),
      label: (ctx) => t.chooseProfile(ctx)?.name ?? null,
      group: "agent",
      when: bridge,
      disabledReason: (ctx) => {
        const p = t.chooseProfile(ctx);
        if (!p) return translate("terminal.noAgent");
        if (!p.installed) return translate("agent.notInstalled");
        if (p.id !== "shell" && environment(availability.get()) === "missingCli") return translate("agent.status.missingCli");
        return null;
      },
      run: (ctx) => t.launch(ctx),
    },
    {
      id: "terminal.reveal",
      agent: AGENT.chrome,
      title: () => translate("cmd.terminalReveal"),
      group: "view",
      when: bridge,
      run: () => {
        if (t.ws.state.regions.right.open.includes("terminal")) return t.ensureShell();
        runCommand("panel.toggle.terminal");
      },
    },
    {
      id: "terminal.ensureShell",
      agent: AGENT.chrome,
      title: () => translate("cmd.terminalReveal"),
      group: "view",
      palette: false,
      when: bridge,
      run: () => t.ensureShell(),
    },
    {
      id: "terminal.revealSession",
      agent: AGENT.chrome,
      title: () => translate("cmd.terminalRevealSession"),
      group: "view",
      palette: false,
      when: (ctx) => bridge() && listed(ctx),
      run: (ctx) => t.revealSession(ctx),
    },
    {
      id: "terminal.select",
      agent: AGENT.gesture,
      title: () => translate("cmd.terminalSelect"),
      group: "view",
      palette: false,
      when: listed,
      run: (ctx) => t.select(ctx.session as number, ctx.focus === true),
    },
    {
      id: "terminal.closeSession",
      agent: AGENT.userOnly,
      title: () => translate("terminal.closeSession"),
      group: "view",
      palette: false,
      when: (ctx) => t.resolve(ctx) !== null,
      run: async (ctx) => {
        const s = t.resolve(ctx);
        if (s) await t.closeSession(s.id);
      },
    },
    {
      id: "terminal.dismissRow",
      agent: AGENT.gesture,
      title: () => translate("terminal.dismissRow"),
      group: "view",
      palette: false,
      when: (ctx) => typeof ctx.path === "string" && typeof ctx.value === "string",
      run: (ctx) => t.dismissRow(ctx.path as string, ctx.value as string, typeof ctx.name === "string" ? ctx.name : undefined),
    },
    {
      id: "app.quit",
      agent: AGENT.userOnly,
      title: () => translate("cmd.quit"),
      group: "app",
      keys: ["mod+q"],
      keyScope: "native",
      modalSafe: true,
      run: async () => {
        await call("app_quit");
      },
    },
  ];
}

/** Registered late in the main list, as the catalogue orders it. */
export function agentDefaultCommand(): Command {
  return {
    id: "agent.setDefault",
    agent: AGENT.userOnly,
    title: () => translate("settings.defaultAgentLabel"),
    group: "agent",
    palette: false,
    when: (ctx) => typeof ctx.value === "string",
    run: (ctx) => rememberPreferredAgent(ctx.value as string),
  };
}
