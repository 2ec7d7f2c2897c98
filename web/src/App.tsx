import { useEffect, useState } from "react";
import { insideShell } from "./lib/ipc";
import { perfMark, startupReport } from "./lib/perf";
import { preloadLazyChunks } from "./lib/lazy";
import { afterNextPaint } from "./lib/idle";
import { pendingOpensSettled } from "./workspace/startup";
import { followWindowTheme, restoreContentZoom } from "./lib/theme";
import { installGlobalKeyHandler } from "./lib/commands";
import { installTooltips } from "./lib/tooltips";
import { listenMenuCommands } from "./commands/menu";
import { Workspace } from "./workspace/Workspace";
import { workspace } from "./workspace/workspaceStore";
import { installBridge } from "./bridge";
import { applyWindowTitle, startUpdateChecks } from "./update/updates";
import "./lib/controls";

/**
 * Start-up is over once routing (and the opens it took) has shown its document: "content-visible"
 * marks the frame that has drawn that text, not the moment the editor area was switched on.
 */
async function startupFinished(setVisible: (v: boolean) => void): Promise<void> {
  setVisible(true);
  await pendingOpensSettled(workspace);
  afterNextPaint(() => {
    perfMark("content-visible");
    void startupReport();
    void preloadLazyChunks();
  });
}

export function App() {
  const [contentVisible, setContentVisible] = useState(false);

  useEffect(() => {
    perfMark("app-mounted");
    if (!insideShell) {
      void startupReport();
      void preloadLazyChunks();
      setContentVisible(true);
      return;
    }
    const cleanups: (() => void)[] = [];
    // Start routing has nothing to route yet: the editor area shows at once.
    void startupFinished(setContentVisible);

    restoreContentZoom();
    cleanups.push(followWindowTheme());
    cleanups.push(installGlobalKeyHandler());
    cleanups.push(listenMenuCommands());
    cleanups.push(installTooltips());
    cleanups.push(installBridge(workspace));
    void applyWindowTitle();
    cleanups.push(startUpdateChecks());

    const noContextMenu = (e: Event) => e.preventDefault();
    window.addEventListener("contextmenu", noContextMenu);
    cleanups.push(() => window.removeEventListener("contextmenu", noContextMenu));

    return () => {
      for (const c of cleanups.reverse()) c();
    };
  }, []);

  return (
    <main className="tw-app flex h-screen flex-col bg-white text-neutral-800 dark:bg-neutral-900 dark:text-neutral-100">
      <div className="tw-editor-area relative min-h-0 flex-1" data-content-visible={contentVisible ? "true" : "false"}>
        <Workspace />
      </div>
    </main>
  );
}
