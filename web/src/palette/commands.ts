// The commands that open the palette.

import { AGENT, type Command } from "../lib/commands";
import { translate } from "../lib/i18n";
import { openPalette } from "./store";

export function paletteCommands(): Command[] {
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
  ];
}
