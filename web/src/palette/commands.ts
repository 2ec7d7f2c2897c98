// The commands that open the palette.

import { AGENT, type Command } from "../lib/commands";
import { translate } from "../lib/i18n";
import type { Workspace } from "../workspace/workspaceStore";
import { openPalette, openWorkspaces } from "./store";

export function paletteCommands(ws: Workspace): Command[] {
  return [
    {
      id: "palette.openFiles",
      agent: AGENT.chrome,
      title: () => translate("cmd.openPalette"),
      group: "palette",
      palette: false,
      keys: ["mod+p"],
      run: () => openPalette(""),
    },
    {
      id: "palette.openCommands",
      agent: AGENT.chrome,
      title: () => translate("cmd.openCommandPalette"),
      group: "palette",
      palette: false,
      keys: ["mod+shift+p"],
      run: () => openPalette(">"),
    },
    {
      id: "workspace.switch",
      agent: AGENT.tool("open_folder"),
      title: () => translate("workspace.switch"),
      group: "workspace",
      when: () => ws.listHomes().length >= 2,
      run: () => openWorkspaces(),
    },
  ];
}
