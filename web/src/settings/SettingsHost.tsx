// Mounts the settings panel and the cheat sheet (lazily loaded chunks) while they are open, and
// opens the panel when the tray asks for it.

import { Suspense, useEffect } from "react";
import { lazyChunk } from "../lib/lazy";
import { listen } from "../lib/ipc";
import { runCommand } from "../lib/commands";
import { useStore } from "../lib/store";
import type { Workspace } from "../workspace/workspaceStore";
import { cheatSheetOpen, closeCheatSheet, closeSettings, settingsOpen } from "./store";

const PanelChunk = lazyChunk("SettingsPanel", () => import("./SettingsPanel"));
const SheetChunk = lazyChunk("CheatSheet", () => import("./CheatSheet"));

export function SettingsHost({ ws }: { ws: Workspace }) {
  const open = useStore(settingsOpen);
  const sheet = useStore(cheatSheetOpen);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    void listen("tw:open-settings", () => runCommand("app.openSettings", {}, { source: "tray" })).then(
      (u) => (live ? (stop = u) : u()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  const Panel = PanelChunk.Component;
  const Sheet = SheetChunk.Component;
  return (
    <Suspense fallback={null}>
      {open ? <Panel ws={ws} onClose={closeSettings} /> : null}
      {sheet ? <Sheet onClose={closeCheatSheet} /> : null}
    </Suspense>
  );
}
