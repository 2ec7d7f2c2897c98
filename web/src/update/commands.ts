// The update commands: restart into an installed update, and open the manual download page after
// a failure. Each is shown only while it applies.

import type { FeatureCommand } from "../commands/catalogue";
import { call } from "../lib/native";
import { showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import type { Workspace } from "../workspace/workspaceStore";
import { manualDownloadUrl, updates, UPDATE_NOTICE_KEY, type Updates } from "./updates";

/** Flushes the open document; a save error cancels the restart with a notice offering it again. */
export async function restartIntoUpdate(ws: Workspace): Promise<void> {
  await ws.docs.flush();
  const error = ws.docs.state.saveError;
  if (error !== null) {
    showNotice({
      kind: "error",
      msg: translate("update.restartFailed", { detail: error }),
      key: UPDATE_NOTICE_KEY,
      dismissible: false,
      ttl: null,
      action: { label: translate("update.restart"), command: "update.restart" },
    });
    return;
  }
  await call("relaunch_for_update", undefined, { onError: "throw" });
}

export function updateCommands(ws: Workspace, u: Updates = updates): FeatureCommand[] {
  return [
    {
      id: "update.restart",
      when: () => u.state.installed,
      run: () => restartIntoUpdate(ws),
    },
    {
      id: "update.downloadManually",
      when: () => u.state.manualDownload !== null,
      run: () => {
        const m = u.state.manualDownload;
        if (m === null) return;
        return call("open_external", { url: manualDownloadUrl(m.first, m.platform, m.version) });
      },
    },
  ];
}
