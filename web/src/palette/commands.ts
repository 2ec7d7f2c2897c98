// The commands that open the palette.

import type { FeatureCommand } from "../commands/catalogue";
import type { Workspace } from "../workspace/workspaceStore";
import { openPalette, openWorkspaces } from "./store";

export function paletteCommands(ws: Workspace): FeatureCommand[] {
  return [
    {
      id: "palette.openFiles",
      run: () => openPalette(""),
    },
    {
      id: "palette.openCommands",
      run: () => openPalette(">"),
    },
    {
      id: "workspace.switch",
      when: () => ws.listHomes().length >= 2,
      run: () => openWorkspaces(),
    },
  ];
}
