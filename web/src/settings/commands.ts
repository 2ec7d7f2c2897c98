// The settings panel's, the cheat sheet's and What's New's commands.

import type { FeatureCommand } from "../commands/catalogue";
import { openCheatSheet, openSettings, toggleSettings } from "./store";
import { showWhatsNew } from "../cards/cards";

export function settingsCommands(): FeatureCommand[] {
  return [
    {
      id: "help.shortcuts",
      run: () => openCheatSheet(),
    },
    {
      id: "app.openSettings",
      run: () => openSettings(),
    },
    {
      id: "app.toggleSettings",
      run: () => toggleSettings(),
    },
    {
      id: "app.whatsNew",
      run: () => showWhatsNew(),
    },
  ];
}
