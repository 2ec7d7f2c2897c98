// Commands on a file or folder named by the context (a tab, a tree entry, a home row), or else on
// the open document: showing it in the file manager and copying its path. Also the folder picker
// that opens a folder as a home.

import type { CommandContext } from "../lib/commands";
import type { FeatureCommand } from "./catalogue";
import { call } from "../lib/native";
import { translate } from "../lib/i18n";
import { reportFailure } from "../lib/reportFailure";
import { normalizePath } from "../homes/paths";
import type { Workspace } from "../workspace/workspaceStore";

export function fileCommands(ws: Workspace): FeatureCommand[] {
  /** The file of the context: its path, else the open document's. */
  const fileOf = (ctx: CommandContext): string | null =>
    typeof ctx.path === "string" && ctx.path !== "" ? ctx.path : ws.docs.state.path;
  const needFile = (ctx: CommandContext) => (fileOf(ctx) === null ? translate("cmd.disabled.needFile") : null);

  return [
    {
      id: "file.revealInFinder",
      disabledReason: needFile,
      // A failure is thrown on to the registry, which shows it as an error notice.
      run: async (ctx) => {
        const path = fileOf(ctx);
        if (path !== null) await call("reveal_in_file_manager", { path }, { onError: "throw" });
      },
    },
    {
      id: "file.copyPath",
      disabledReason: needFile,
      copy: (ctx) => fileOf(ctx),
    },
    {
      id: "workspace.openFolderPicker",
      run: async () => {
        const chosen = await call<unknown>("dialog_open", { directory: true }, { onError: "throw" });
        if (typeof chosen !== "string" || chosen === "") return;
        try {
          await ws.openFolder(normalizePath(chosen));
        } catch (e) {
          reportFailure(e, "open folder");
        }
      },
    },
  ];
}
