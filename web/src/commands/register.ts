// Every feature's command list, registered once when the window's content mounts, in the order of
// the catalogue: the panels, the terminal and agent commands, the viewer, then the main list.

import { registerCommands, type Command } from "../lib/commands";
import { frameCommands } from "./frame";
import { fileCommands } from "./fileCommands";
import { signpostCommands } from "../bridge/signposts";
import { tabCommands, type TabCommandOptions } from "../tabs/commands";
import { paletteCommands } from "../palette/commands";
import { workspaceCommands } from "../workspace/commands";
import { panelCommands } from "../workspace/panelCommands";
import { fileOpCommands, viewerCommands } from "../files/commands";
import { tableCommands } from "../editor/tables/commands";
import { updateCommands } from "../update/commands";
import { feedbackCommands } from "../feedback/commands";
import type { Workspace } from "../workspace/workspaceStore";
import { agentDefaultCommand, terminalCommands } from "../terminals/commands";
import { sessionsFor } from "../terminals/install";
import { sidebarCommands } from "../sidebar/install";
import { settingsCommands } from "../settings/commands";

export function featureCommands(ws: Workspace, closing: TabCommandOptions): Command[] {
  return [
    ...panelCommands(ws),
    ...terminalCommands(sessionsFor(ws)),
    ...viewerCommands(ws),
    ...tabCommands(ws, closing),
    ...paletteCommands(ws),
    ...fileOpCommands(ws),
    ...workspaceCommands(ws),
    ...fileCommands(ws),
    ...tableCommands(),
    ...frameCommands(),
    ...signpostCommands(),
    ...updateCommands(ws),
    ...feedbackCommands(),
    ...settingsCommands(),
    ...sidebarCommands(ws),
    agentDefaultCommand(),
  ];
}

export function registerFeatureCommands(ws: Workspace, closing: TabCommandOptions): void {
  registerCommands(featureCommands(ws, closing));
}
