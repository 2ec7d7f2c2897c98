// The feedback command: opens the composer (only inside the shell, where the service is reached).

import { AGENT, type Command } from "../lib/commands";
import { insideShell } from "../lib/ipc";
import { translate } from "../lib/i18n";
import { openComposer } from "./store";

export function feedbackCommands(): Command[] {
  return [
    {
      id: "help.sendFeedback",
      agent: AGENT.userOnly,
      title: () => translate("cmd.sendFeedback"),
      group: "help",
      when: () => insideShell,
      run: () => openComposer(),
    },
  ];
}
