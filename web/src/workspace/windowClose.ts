// Closing the window and leaving the page. The shell holds a request to close the window (its
// close button, quitting) while this page says it handles them, and tells the page with the menu
// command "window.close": the page saves the open document, completes its edit sessions with
// "done" and then asks the shell to close the window. When the document cannot be saved, the
// window stays open with the save error shown and the shell is told so; nothing is completed,
// since a waiting client would take the file on disk as the finished text. A page that does not
// answer is closed by the shell after a few seconds.

import { call } from "../lib/native";
import type { TabCommandOptions } from "../tabs/commands";
import type { Workspace } from "./workspaceStore";

/** The shell's window operations behind "window.close" and "window.closeTabOrWindow". */
export function shellWindowClosing(): Required<TabCommandOptions> {
  return {
    closeWindow: async () => {
      await call("window_close", undefined, { onError: "log" });
    },
    keepWindowOpen: async () => {
      await call("window_keep_open", undefined, { onError: "log" });
    },
  };
}

/** Asks the shell to hold requests to close the window for this page; the clean-up lets them go. */
export function holdWindowCloses(): () => void {
  void call("window_hold_close", { value: true }, { onError: "log" });
  return () => void call("window_hold_close", { value: false }, { onError: "log" });
}

/** Saves the open document at every blur of the window and when the page is left. */
export function saveWhenLeft(ws: Workspace): () => void {
  const flush = () => void ws.docs.flush();
  window.addEventListener("blur", flush);
  window.addEventListener("pagehide", flush);
  return () => {
    window.removeEventListener("blur", flush);
    window.removeEventListener("pagehide", flush);
  };
}
