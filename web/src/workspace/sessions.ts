// Edit sessions a client waits on (a commit message opened through `twick --wait`): the commands
// that end one with Done or Discard, the banner's contents, and the native side's word that the
// waiting client went away.

import type { FeatureCommand } from "../commands/catalogue";
import { listen } from "../lib/ipc";
import { translate } from "../lib/i18n";
import type { EditSession, Workspace } from "./workspaceStore";

/** The path and edit session of the active document's tab, or null when it is not an edit session. */
export function activeSession(ws: Workspace): { path: string; session: EditSession } | null {
  const path = ws.docs.state.path;
  if (path === null) return null;
  const tab = ws.state.tabs.find((t) => t.path === path);
  const session = tab?.session ?? (tab ? ws.sessions.get(path) : undefined);
  return session ? { path, session } : null;
}

/** The banner's text: whom the document is edited for ("CLI" when the client gave no name). */
export function sessionBannerText(session: EditSession): string {
  const source = typeof session.source === "string" && session.source.trim() !== "" ? session.source : "CLI";
  return translate("session.editingFor", { source });
}

export function sessionCommands(ws: Workspace): FeatureCommand[] {
  const when = () => activeSession(ws) !== null;
  const end = async (outcome: "done" | "discarded") => {
    const active = activeSession(ws);
    if (active) await ws.closeTab(active.path, { outcome });
  };
  return [
    {
      id: "session.complete",
      when,
      run: () => end("done"),
    },
    {
      id: "session.discard",
      when,
      run: () => end("discarded"),
    },
  ];
}

/** A wait id from the event's payload: a non-negative integer, given as a number or as its digits. */
export function waitIdOf(payload: unknown): number | null {
  if (typeof payload === "number") return Number.isSafeInteger(payload) && payload >= 0 ? payload : null;
  if (typeof payload === "string" && /^\d+$/.test(payload)) {
    const n = Number(payload);
    return Number.isSafeInteger(n) ? n : null;
  }
  if (payload && typeof payload === "object" && "waitId" in payload) return waitIdOf((payload as { waitId: unknown }).waitId);
  return null;
}

/**
 * "tw:session-detached": the client waiting on an edit session went away. The session is
 * forgotten and its tab stays as an ordinary pinned tab; nothing is sent.
 */
export function listenSessionDetached(ws: Workspace): () => void {
  let stop: (() => void) | undefined;
  let done = false;
  void listen("tw:session-detached", (payload) => {
    const waitId = waitIdOf(payload);
    if (waitId !== null) ws.detachSession(waitId);
  }).then(
    (u) => {
      if (done) u();
      else stop = u;
    },
    (e) => console.error("[twick] listen session detached:", e),
  );
  return () => {
    done = true;
    stop?.();
  };
}
