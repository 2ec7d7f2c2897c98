// Mounts the settings panel and the cheat sheet (lazily loaded chunks) while they are open. The
// tray's "open settings" reaches the panel through the tray actions (../workspace/trayActions).

import { Suspense } from "react";
import { lazyChunk } from "../lib/lazy";
import { useStore } from "../lib/store";
import type { Workspace } from "../workspace/workspaceStore";
import { cheatSheetOpen, closeCheatSheet, closeSettings, settingsOpen } from "./store";

const PanelChunk = lazyChunk("SettingsPanel", () => import("./SettingsPanel"));
const SheetChunk = lazyChunk("CheatSheet", () => import("./CheatSheet"));

export function SettingsHost({ ws }: { ws: Workspace }) {
  const open = useStore(settingsOpen);
  const sheet = useStore(cheatSheetOpen);
  const Panel = PanelChunk.Component;
  const Sheet = SheetChunk.Component;
  return (
    <Suspense fallback={null}>
      {open ? <Panel ws={ws} onClose={closeSettings} /> : null}
      {sheet ? <Sheet onClose={closeCheatSheet} /> : null}
    </Suspense>
  );
}
