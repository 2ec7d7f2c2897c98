// The feedback command: opens the composer (the catalogue keeps it to the shell, where the service
// is reached).

import type { FeatureCommand } from "../commands/catalogue";
import { openComposer } from "./store";

export function feedbackCommands(): FeatureCommand[] {
  return [
    {
      id: "help.sendFeedback",
      run: () => openComposer(),
    },
  ];
}
