// Under the IPC test double only: lets the browser tests reach the registry, the overlay layers
// and the notices of the running page.

import { registerCommands, runCommand, AGENT } from "./lib/commands";
import { pushLayer, anyModalOpen } from "./lib/layers";
import { notices } from "./lib/notices";
import { contentZoom } from "./lib/theme";
import { currentLanguage, translate } from "./lib/i18n";
import { perfMarks } from "./lib/perf";

export function installTestHook(): void {
  (window as unknown as { __twTest: unknown }).__twTest = {
    AGENT,
    registerCommands,
    runCommand,
    pushLayer,
    anyModalOpen,
    notices: () => notices.notices,
    contentZoom,
    currentLanguage,
    translate,
    perfMarks: () => Object.fromEntries(perfMarks()),
  };
}
