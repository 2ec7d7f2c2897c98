// The settings panel's and the cheat sheet's commands.

import { AGENT, type Command } from "../lib/commands";
import { translate } from "../lib/i18n";
import { openCheatSheet, openSettings, toggleSettings } from "./store";

export function settingsCommands(): Command[] {
  return [
    {
      id: "help.shortcuts",
      agent: AGENT.chrome,
      title: () => translate("cmd.shortcuts"),
      group: "help",
      keys: ["mod+/"],
      run: () => openCheatSheet(),
    },
    {
      id: "app.openSettings",
      agent: AGENT.chrome,
      title: () => translate("app.settings"),
      group: "app",
      palette: false,
      run: () => openSettings(),
    },
    {
      id: "app.toggleSettings",
      agent: AGENT.chrome,
      title: () => translate("app.settings"),
      group: "app",
      palette: false,
      run: () => toggleSettings(),
    },
  ];
}
