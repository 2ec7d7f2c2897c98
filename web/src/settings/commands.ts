// The settings panel's, the cheat sheet's and What's New's commands.

import { AGENT, type Command } from "../lib/commands";
import { translate } from "../lib/i18n";
import { openCheatSheet, openSettings, toggleSettings } from "./store";
import { showWhatsNew } from "../cards/cards";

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
    {
      id: "app.whatsNew",
      agent: AGENT.chrome,
      title: () => translate("cmd.whatsNew"),
      group: "app",
      run: () => showWhatsNew(),
    },
  ];
}
