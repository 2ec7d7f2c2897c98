// The tray's actions. While the window exists the tray sends them as events; the ones it queued
// while there was no window are taken once start-up routing is over. Each runs a command with the
// source "tray".

import { runCommandAndWait, type CommandContext, type RunOptions } from "../lib/commands";
import { listen } from "../lib/ipc";
import { call } from "../lib/native";
import { reportFailure } from "../lib/reportFailure";

export interface TrayAction {
  kind: string;
  arg?: string | null;
}

/** The command and context an action runs, or null when it is skipped. */
export function trayCommand(action: TrayAction): { id: string; ctx: CommandContext } | null {
  const arg = typeof action.arg === "string" ? action.arg : null;
  switch (action.kind) {
    case "new-note":
      return { id: "file.newTab", ctx: {} };
    case "new-note-from-text":
      return { id: "file.newFromText", ctx: { text: arg ?? "" } };
    case "reveal-session":
      // Only the digits of a whole number name a session ("12abc" names none).
      if (arg === null || !/^\d+$/.test(arg) || !Number.isSafeInteger(Number(arg))) return null;
      return { id: "terminal.revealSession", ctx: { session: Number(arg) } };
    case "open-settings":
      return { id: "app.openSettings", ctx: {} };
    case "enter-home":
      return arg ? { id: "workspace.enter", ctx: { path: arg } } : null;
    case "open-recent":
      return arg ? { id: "file.openPath", ctx: { path: arg, pin: true } } : null;
    default:
      return null;
  }
}

/** How a command is run; the registry's own unless a test watches. */
export type Runner = (id: string, ctx: CommandContext, options: RunOptions) => Promise<unknown>;

export async function runTrayAction(action: TrayAction, run: Runner = runCommandAndWait): Promise<void> {
  const target = trayCommand(action);
  if (!target) return;
  try {
    await run(target.id, target.ctx, { source: "tray" });
  } catch (e) {
    reportFailure(e, `tray ${action.kind}`);
  }
}

function validActions(v: unknown): TrayAction[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (a): a is TrayAction =>
      !!a && typeof a === "object" && typeof (a as TrayAction).kind === "string",
  );
}

/** Takes the actions the tray queued while no window existed and runs them in order. */
export async function runQueuedTrayActions(run: Runner = runCommandAndWait): Promise<void> {
  const actions = validActions(await call<unknown>("take_pending_actions", undefined, { onError: "log" }, []));
  for (const a of actions) await runTrayAction(a, run);
}

function text(v: unknown, key: string): string | null {
  if (!v || typeof v !== "object") return null;
  const x = (v as Record<string, unknown>)[key];
  return typeof x === "string" ? x : null;
}

/** Each tray event as the action it stands for. */
const EVENTS: [string, (payload: unknown) => TrayAction][] = [
  ["tw:new-note", () => ({ kind: "new-note" })],
  ["tw:new-note-from-text", (p) => ({ kind: "new-note-from-text", arg: text(p, "text") })],
  [
    "tw:reveal-session",
    (p) => {
      const s = p && typeof p === "object" ? (p as { session?: unknown }).session : undefined;
      return { kind: "reveal-session", arg: typeof s === "number" && Number.isFinite(s) ? String(s) : null };
    },
  ],
  ["tw:open-settings", () => ({ kind: "open-settings" })],
  ["tw:enter-home", (p) => ({ kind: "enter-home", arg: text(p, "path") })],
  ["tw:open-recent", (p) => ({ kind: "open-recent", arg: text(p, "path") })],
];

/** Listens to the six tray events; returns the clean-up. Actions run one after the other. */
export function listenTrayActions(run: Runner = runCommandAndWait): () => void {
  const stops: (() => void)[] = [];
  let done = false;
  let chain = Promise.resolve();
  for (const [name, toAction] of EVENTS) {
    void listen(name, (payload) => {
      const action = toAction(payload);
      chain = chain.then(() => runTrayAction(action, run));
    }).then(
      (u) => {
        if (done) u();
        else stops.push(u);
      },
      (e) => console.error(`[twick] listen ${name}:`, e),
    );
  }
  return () => {
    done = true;
    for (const s of stops) s();
  };
}
