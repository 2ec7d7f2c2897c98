// Closing the window and leaving the page. The shell holds a request to close the window (its
// close button, quitting) while this page says it handles them, and tells the page with the menu
// command "window.close": the page saves the open document, completes its edit sessions with
// "done" and then asks the shell to close the window. When the document cannot be saved, the
// window stays open with the save error shown and the shell is told so; nothing is completed,
// since a waiting client would take the file on disk as the finished text. A page that does not
// answer is closed by the shell after a few seconds.
//
// After the window was kept open, the shell lets the next close go through without asking (so a
// page that can never save does not hold the window for good). Once saving works again, the page
// asks the shell again to be told first, so that a later close cannot drop the latest typing.

import { call } from "../lib/native";
import type { DocumentStore } from "../documents/documentStore";
import type { TabCommandOptions } from "../tabs/commands";
import type { Workspace } from "./workspaceStore";

function holdCloses(value: boolean): Promise<unknown> {
  return call("window_hold_close", { value }, { onError: "log" });
}

/**
 * The shell's window operations behind "window.close" and "window.closeTabOrWindow". With the
 * workspace, a window kept open because its document could not be saved has the shell ask the
 * page again once a later save has succeeded.
 */
export function shellWindowClosing(ws?: Workspace): Required<TabCommandOptions> {
  let stopWatching: (() => void) | null = null;
  return {
    closeWindow: async () => {
      await call("window_close", undefined, { onError: "log" });
    },
    keepWindowOpen: async () => {
      await call("window_keep_open", undefined, { onError: "log" });
      if (!ws) return;
      stopWatching?.();
      stopWatching = onceSavingWorks(ws.docs, () => {
        stopWatching = null;
        void holdCloses(true);
      });
    },
  };
}

/**
 * Calls `then` once, as soon as the document store shows that saving works again after a failed
 * save: the buffer holds nothing unsaved any more, or a later save succeeded. Returns the clean-up.
 */
export function onceSavingWorks(docs: DocumentStore, then: () => void): () => void {
  const failedAt = docs.state.lastSavedAt;
  const works = () => {
    const s = docs.state;
    return !s.dirty || (s.saveError === null && s.lastSavedAt !== null && s.lastSavedAt !== failedAt);
  };
  let done = false;
  const stop = docs.store.subscribe(() => {
    if (done || !works()) return;
    done = true;
    stop();
    then();
  });
  return () => {
    done = true;
    stop();
  };
}

/** Asks the shell to hold requests to close the window for this page; the clean-up lets them go. */
export function holdWindowCloses(): () => void {
  void holdCloses(true);
  return () => void holdCloses(false);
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
