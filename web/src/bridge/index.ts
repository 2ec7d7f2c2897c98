// The bridge to the native side's socket server, installed once for the window's life.

import type { Workspace } from "../workspace/workspaceStore";
import { listenBridgeRequests } from "./answers";
import { installWorkspaceReporter } from "./reporter";

export { signpostExtension } from "./signposts";

export function installBridge(ws: Workspace): () => void {
  const stopListening = listenBridgeRequests({ ws });
  const stopReporting = installWorkspaceReporter(ws);
  return () => {
    stopListening();
    stopReporting();
  };
}
