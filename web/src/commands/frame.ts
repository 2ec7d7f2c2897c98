// The frame's own commands: the theme choices and the content zoom steps. They exist only inside
// the shell, where there is a window theme to set and a stored zoom to keep (the catalogue hides
// them elsewhere).

import type { FeatureCommand } from "./catalogue";
import { invoke } from "../lib/ipc";
import { patchSettings } from "../lib/native";
import { readWindowTheme, zoomIn, zoomOut, zoomReset } from "../lib/theme";
import { WINDOW_THEME_COMMAND } from "../lib/ipcDouble";

async function storeTheme(theme: "light" | "dark" | null): Promise<void> {
  await patchSettings({ theme });
  await readWindowTheme();
}

export function frameCommands(): FeatureCommand[] {
  return [
    {
      id: "view.toggleTheme",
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
      run: () => storeTheme(null),
    },
    {
      id: "view.themeLight",
      run: () => storeTheme("light"),
    },
    {
      id: "view.themeDark",
      run: () => storeTheme("dark"),
    },
    {
      id: "view.zoomIn",
      run: () => zoomIn(),
    },
    {
      id: "view.zoomOut",
      run: () => zoomOut(),
    },
    {
      id: "view.zoomReset",
      run: () => zoomReset(),
    },
  ];
}
