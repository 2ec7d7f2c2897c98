// Start-up routing (which home and document the window shows first) and pending opens handed
// over by the native side.

import { call } from "../lib/native";
import { listen } from "../lib/ipc";
import type { FileContent } from "../documents/documentStore";
import { reportFailure } from "../homes/homes";
import { migrateOldLayout } from "../homes/migration";
import { dropReveal, holdReveal, resolveRevealsOnShow, revealIfShown, revealOpened } from "./reveal";
import type { Workspace } from "./workspaceStore";

export interface PendingItem {
  path: string;
  waitId?: number;
  source?: string;
  reveal?: { heading: string; revealId: number };
  folder?: boolean;
}

function validItems(v: unknown): PendingItem[] {
  if (!Array.isArray(v)) return [];
  return v.filter((i): i is PendingItem => !!i && typeof i === "object" && typeof (i as PendingItem).path === "string");
}

export async function handlePendingOpen(ws: Workspace, item: PendingItem): Promise<void> {
  if (item.folder === true) {
    try {
      await ws.openFolder(item.path);
    } catch (e) {
      reportFailure(e, "pending open");
    }
    return;
  }
  const reveal = validReveal(item.reveal);
  if (reveal && revealIfShown(ws, item.path, reveal.heading, reveal.revealId)) return;
  const pending = reveal ? holdReveal(ws, item.path, reveal.heading, reveal.revealId) : null;
  const session =
    typeof item.waitId === "number"
      ? { waitId: item.waitId, ...(typeof item.source === "string" ? { source: item.source } : {}) }
      : undefined;
  let opened = false;
  try {
    opened = await ws.openPath(item.path, { pin: session === undefined, session });
  } catch (e) {
    reportFailure(e, "pending open");
  }
  if (opened) {
    if (pending) revealOpened(ws, pending);
    return;
  }
  // The document could not be shown (the notice of the failure says why): a reveal it carried is
  // answered as not found, and a client waiting on its edit session is told at once that it ended
  // without the user's edits instead of waiting for a tab that never opened.
  if (pending) dropReveal(ws, pending);
  if (session) await call("session_complete", { waitId: session.waitId, outcome: "discarded" }, { onError: "log" });
}

function validReveal(v: unknown): { heading: string; revealId: number } | null {
  if (!v || typeof v !== "object") return null;
  const r = v as { heading?: unknown; revealId?: unknown };
  if (typeof r.heading !== "string" || typeof r.revealId !== "number") return null;
  return { heading: r.heading, revealId: r.revealId };
}

/** Takes the queued opens; a failed take counts as nothing pending (and is logged). */
async function takePending(): Promise<PendingItem[]> {
  return validItems(await call<unknown>("take_pending_open", undefined, { onError: "log" }, []));
}

/**
 * Runs once when the interface has mounted inside the shell. A failure to take the pending opens
 * does not leave the window without a home: start-up goes on as if nothing was pending.
 */
export async function startRouting(ws: Workspace): Promise<void> {
  const defaultRoot = await call<string>("default_home_dir", undefined, { onError: "log" }, "");
  ws.setDefaultRoot(typeof defaultRoot === "string" ? defaultRoot : "");
  // The older storage layout becomes home memory before anything is opened; a failed move is
  // logged and start-up goes on.
  await migrateOldLayout({ kv: ws.kv, defaultRoot: ws.state.defaultRoot, now: () => ws.scheduler.now() });

  const items = await takePending();
  for (const item of items) await handlePendingOpen(ws, item);
  if (ws.state.entered) return;

  const welcome =
    items.length === 0
      ? await call<FileContent | null>("welcome_startup", undefined, { onError: "log" }, null)
      : null;

  const active = ws.memory.activeRoot();
  if (active !== null) {
    try {
      await ws.enterHome(active);
    } catch (e) {
      reportFailure(e, "enter remembered home");
    }
  }
  if (!ws.state.entered && ws.state.defaultRoot !== "") {
    try {
      await ws.enterHome(ws.state.defaultRoot, { kind: "default" });
    } catch (e) {
      reportFailure(e, "enter default home");
    }
  }
  if (welcome && typeof welcome.path === "string") {
    await ws.openPath(welcome.path, { pin: true, initialCursor: "start" });
    await call("mark_welcome_seeded", undefined, { onError: "log" });
  }
}

/**
 * Handles "tw:pending-open": takes the queue and opens each item in order. Also resolves a reveal
 * waiting for its document whenever the editor shows one (from start-up routing on, so it is
 * installed before the routing runs).
 */
export function listenPendingOpens(ws: Workspace): () => void {
  let stop: (() => void) | undefined;
  let done = false;
  const stopReveals = resolveRevealsOnShow(ws);
  let chain = Promise.resolve();
  void listen("tw:pending-open", () => {
    chain = chain.then(async () => {
      for (const item of await takePending()) await handlePendingOpen(ws, item);
    });
  }).then(
    (u) => {
      if (done) u();
      else stop = u;
    },
    (e) => console.error("[twick] listen pending opens:", e),
  );
  return () => {
    done = true;
    stop?.();
    stopReveals();
  };
}
