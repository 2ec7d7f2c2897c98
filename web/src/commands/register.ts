// Every feature's command list, registered once when the window's content mounts. The order and
// the metadata come from the catalogue (./catalogue); the features give the behaviour.

import { insideShell } from "../lib/ipc";
import { registerCatalogue, type CatalogueOptions, type FeatureCommand } from "./catalogue";
import { frameCommands } from "./frame";
import { fileCommands } from "./fileCommands";
import { signpostCommands } from "../bridge/signposts";
import { tabCommands, type TabCommandOptions } from "../tabs/commands";
import { paletteCommands } from "../palette/commands";
import { workspaceCommands } from "../workspace/commands";
import { panelCommands } from "../workspace/panelCommands";
import { fileOpCommands, viewerCommands } from "../files/commands";
import { tableCommands } from "../editor/tables/commands";
import { frontMatterCommands } from "../editor/frontmatter/commands";
import { spellCommands } from "../editor/spell/commands";
import { formatCommands, markCommands } from "../editor/format";
import { updateCommands } from "../update/commands";
import { feedbackCommands } from "../feedback/commands";
import type { Workspace } from "../workspace/workspaceStore";
import { agentDefaultCommand, terminalCommands } from "../terminals/commands";
import { sessionsFor } from "../terminals/install";
import { sidebarCommands } from "../sidebar/install";
import { settingsCommands } from "../settings/commands";
import { windowCommands } from "./windowCommands";

export function featureCommands(ws: Workspace, closing: TabCommandOptions): FeatureCommand[] {
  return [
    ...panelCommands(ws),
    ...terminalCommands(sessionsFor(ws)),
    ...viewerCommands(ws),
    ...tabCommands(ws, closing),
    ...paletteCommands(ws),
    ...fileOpCommands(ws),
    ...workspaceCommands(ws),
    ...fileCommands(ws),
    ...formatCommands(),
    ...spellCommands(),
    ...frontMatterCommands(() => ws.docs.state.path !== null),
    ...tableCommands(),
    ...markCommands(),
    ...frameCommands(),
    ...windowCommands(),
    ...signpostCommands(),
    ...updateCommands(ws),
    ...feedbackCommands(),
    ...settingsCommands(),
    ...sidebarCommands(ws),
    agentDefaultCommand(),
  ];
}

/**
 * Registers the features' commands through the catalogue: its metadata (title, group, reach, keys)
 * with the features' behaviour. An id the catalogue does not list stops start-up.
 */
export function registerFeatureCommands(
  ws: Workspace,
  closing: TabCommandOptions,
  options: CatalogueOptions = { insideShell },
): void {
  registerCatalogue(featureCommands(ws, closing), options);
}
