// Start-up routing (which home and document the window shows first) and pending opens handed
// over by the native side.

import { call } from "../lib/native";
import { listen } from "../lib/ipc";
import type { FileContent } from "../documents/documentStore";
import { reportFailure } from "../lib/reportFailure";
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

/** Takes the queued opens; a failed take counts as nothing pending and is shown as an error notice. */
async function takePending(): Promise<PendingItem[]> {
  return validItems(await call<unknown>("take_pending_open", undefined, { onError: "notify" }, []));
}

/**
 * The page's one lane for pending opens. Start-up routing and "tw:pending-open" both take from the
 * native queue; an announcement that arrives while routing runs only marks that something waits,
 * and routing takes it before its next step, so that its own choice of home and document never
 * lands after (and over) a document that was asked for meanwhile. What is announced during
 * routing's last step is handled right after routing, so it wins as well.
 */
interface Lane {
  /** An announcement came that no take has answered yet. */
  announced: boolean;
  /** The routing while it runs. */
  routing: Promise<void> | null;
  /** The handling of announcements, one after the other. */
  chain: Promise<void>;
}

const lanes = new WeakMap<Workspace, Lane>();

function laneOf(ws: Workspace): Lane {
  let lane = lanes.get(ws);
  if (!lane) {
    lane = { announced: false, routing: null, chain: Promise.resolve() };
    lanes.set(ws, lane);
  }
  return lane;
}

/** Takes and handles the queue for as long as announcements come; returns how many items there were. */
async function takeAnnounced(ws: Workspace, lane: Lane): Promise<number> {
  let count = 0;
  while (lane.announced) {
    lane.announced = false;
    const items = await takePending();
    count += items.length;
    for (const item of items) await handlePendingOpen(ws, item);
  }
  return count;
}

/** Resolves once the pending opens announced so far (and start-up routing) have been handled. */
export async function pendingOpensSettled(ws: Workspace): Promise<void> {
  const lane = laneOf(ws);
  let seen: Promise<void> | null = null;
  while (seen !== lane.chain || lane.routing) {
    seen = lane.chain;
    await lane.routing;
    await lane.chain;
  }
}

/**
 * Runs once when the interface has mounted inside the shell. A failure to take the pending opens
 * does not leave the window without a home: start-up goes on as if nothing was pending. Opens
 * announced while it runs are taken before each of its steps and win over its choice.
 */
export async function startRouting(ws: Workspace): Promise<void> {
  const lane = laneOf(ws);
  const routing = route(ws, lane);
  lane.routing = routing;
  try {
    await routing;
  } finally {
    if (lane.routing === routing) lane.routing = null;
  }
}

async function route(ws: Workspace, lane: Lane): Promise<void> {
  const defaultRoot = await call<string>("default_home_dir", undefined, { onError: "log" }, "");
  ws.setDefaultRoot(typeof defaultRoot === "string" ? defaultRoot : "");
  // The older storage layout becomes home memory before anything is opened; a failed move is
  // logged and start-up goes on.
  await migrateOldLayout({ kv: ws.kv, defaultRoot: ws.state.defaultRoot, now: () => ws.scheduler.now() });

  // This take answers every announcement so far.
  lane.announced = false;
  const items = await takePending();
  let pending = items.length;
  for (const item of items) await handlePendingOpen(ws, item);
  const catchUp = async () => {
    pending += await takeAnnounced(ws, lane);
  };
  await catchUp();
  if (ws.state.entered) return;

  const welcome =
    pending === 0 ? await call<FileContent | null>("welcome_startup", undefined, { onError: "log" }, null) : null;
  await catchUp();
  if (ws.state.entered) return;

  const active = ws.memory.activeRoot();
  if (active !== null) {
    try {
      await ws.enterHome(active);
    } catch (e) {
      reportFailure(e, "enter remembered home");
    }
    await catchUp();
  }
  if (!ws.state.entered && ws.state.defaultRoot !== "") {
    try {
      await ws.enterHome(ws.state.defaultRoot, { kind: "default" });
    } catch (e) {
      reportFailure(e, "enter default home");
    }
    await catchUp();
  }
  // A document asked for meanwhile takes the welcome note's place; the note stays unseeded, so a
  // later start shows it.
  if (welcome && typeof welcome.path === "string" && pending === 0) {
    await ws.openPath(welcome.path, { pin: true, initialCursor: "start" });
    await call("mark_welcome_seeded", undefined, { onError: "log" });
  }
}

/**
 * Handles "tw:pending-open": takes the queue and opens each item in order (while start-up routing
 * runs, it takes them). Also resolves a reveal waiting for its document whenever the editor shows
 * one (from start-up routing on, so it is installed before the routing runs).
 */
export function listenPendingOpens(ws: Workspace): () => void {
  let stop: (() => void) | undefined;
  let done = false;
  const stopReveals = resolveRevealsOnShow(ws);
  const lane = laneOf(ws);
  void listen("tw:pending-open", () => {
    lane.announced = true;
    lane.chain = lane.chain
      .then(async () => {
        // Routing takes what is announced while it runs; what is left afterwards is taken here.
        while (lane.routing) await lane.routing.catch(() => undefined);
        await takeAnnounced(ws, lane);
      })
      .catch((e) => reportFailure(e, "pending open"));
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
