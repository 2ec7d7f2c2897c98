// Whether the settings panel and the shortcut cheat sheet are open. Each opening starts afresh.

import { createStore } from "../lib/store";

export const settingsOpen = createStore(false);
export const cheatSheetOpen = createStore(false);

export const openSettings = (): void => settingsOpen.set(true);
export const closeSettings = (): void => settingsOpen.set(false);
export const toggleSettings = (): void => settingsOpen.set(!settingsOpen.get());

export const openCheatSheet = (): void => cheatSheetOpen.set(true);
export const closeCheatSheet = (): void => cheatSheetOpen.set(false);
