// The frame's own commands: the theme choices and the content zoom steps. They exist only inside
// the shell, where there is a window theme to set and a stored zoom to keep.

import { AGENT, type Command } from "../lib/commands";
import { insideShell, invoke } from "../lib/ipc";
import { patchSettings } from "../lib/native";
import { translate } from "../lib/i18n";
import { readWindowTheme, zoomIn, zoomOut, zoomReset } from "../lib/theme";
import { WINDOW_THEME_COMMAND } from "../lib/ipcDouble";

const inShell = () => insideShell;

async function storeTheme(theme: "light" | "dark" | null): Promise<void> {
  await patchSettings({ theme });
  await readWindowTheme();
}

export function frameCommands(): Command[] {
  return [
    {
      id: "view.toggleTheme",
      agent: AGENT.chrome,
      title: () => translate("cmd.toggleTheme"),
      group: "view",
      when: inShell,
      run: async () => {
        // The window's current theme decides; a failure to read it counts as light.
        let current: unknown = "light";
        try {
          current = await invoke(WINDOW_THEME_COMMAND);
        } catch {
          current = "light";
        }
        await storeTheme(current === "dark" ? "light" : "dark");
      },
    },
    {
      id: "view.themeSystem",
      agent: AGENT.chrome,
      title: () => translate("cmd.themeSystem"),
      group: "view",
      when: inShell,
      run: () => storeTheme(null),
    },
    {
      id: "view.themeLight",
      agent: AGENT.chrome,
      title: () => translate("cmd.themeLight"),
      group: "view",
      when: inShell,
      run: () => storeTheme("light"),
    },
    {
      id: "view.themeDark",
      agent: AGENT.chrome,
      title: () => translate("cmd.themeDark"),
      group: "view",
      when: inShell,
      run: () => storeTheme("dark"),
    },
    {
      id: "view.zoomIn",
      agent: AGENT.chrome,
      title: () => translate("sc.view.zoomIn"),
      group: "view",
      palette: false,
      keys: ["mod+=", "mod+shift+plus"],
      passthrough: true,
      modalSafe: true,
      when: inShell,
      run: () => zoomIn(),
    },
    {
      id: "view.zoomOut",
      agent: AGENT.chrome,
      title: () => translate("sc.view.zoomOut"),
      group: "view",
      palette: false,
      keys: ["mod+-"],
      passthrough: true,
      modalSafe: true,
      when: inShell,
      run: () => zoomOut(),
    },
    {
      id: "view.zoomReset",
      agent: AGENT.chrome,
      title: () => translate("sc.view.zoomReset"),
      group: "view",
      palette: false,
      keys: ["mod+0"],
      passthrough: true,
      modalSafe: true,
      when: inShell,
      run: () => zoomReset(),
    },
  ];
}
