// The terminal and agent commands: launching an agent or a shell, showing, selecting and closing
// sessions, dismissing a remembered row, quitting, and the preferred agent.

import { runCommand, type CommandContext } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { translate } from "../lib/i18n";
import { call } from "../lib/native";
import { availability, environment, rememberPreferredAgent } from "../agents/availability";
import type { TerminalSessions } from "./sessions";

const bridge = () => availability.get().bridge;

export function terminalCommands(t: TerminalSessions): FeatureCommand[] {
  const listed = (ctx: CommandContext) => typeof ctx.session === "number" && t.byId(ctx.session) !== undefined;
  return [
    {
      id: "agent.launch",
      label: (ctx) => t.chooseProfile(ctx)?.name ?? null,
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
      when: bridge,
      run: () => {
        if (t.ws.state.regions.right.open.includes("terminal")) return t.ensureShell();
        runCommand("panel.toggle.terminal");
      },
    },
    {
      id: "terminal.ensureShell",
      when: bridge,
      run: () => t.ensureShell(),
    },
    {
      id: "terminal.revealSession",
      when: (ctx) => bridge() && listed(ctx),
      run: (ctx) => t.revealSession(ctx),
    },
    {
      id: "terminal.select",
      when: listed,
      run: (ctx) => t.select(ctx.session as number, ctx.focus === true),
    },
    {
      id: "terminal.closeSession",
      when: (ctx) => t.resolve(ctx) !== null,
      run: async (ctx) => {
        const s = t.resolve(ctx);
        if (s) await t.closeSession(s.id);
      },
    },
    {
      id: "terminal.dismissRow",
      when: (ctx) => typeof ctx.path === "string" && typeof ctx.value === "string",
      run: (ctx) => t.dismissRow(ctx.path as string, ctx.value as string, typeof ctx.name === "string" ? ctx.name : undefined),
    },
    {
      id: "app.quit",
      run: async () => {
        await call("app_quit");
      },
    },
  ];
}

/** Registered late in the main list, as the catalogue orders it. */
export function agentDefaultCommand(): FeatureCommand {
  return {
    id: "agent.setDefault",
    when: (ctx) => typeof ctx.value === "string",
    run: (ctx) => rememberPreferredAgent(ctx.value as string),
  };
}
