// The tray's actions: each kind runs its command with the source "tray", skipped when its argument
// cannot name anything; queued ones run in order once taken, and a failed take runs nothing.
import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import type { CommandContext } from "../lib/commands";
import { listenTrayActions, runQueuedTrayActions, trayCommand, type Runner, type TrayAction } from "./trayActions";

let double: IpcDouble;
let ran: { id: string; ctx: CommandContext; source: string | undefined }[];

/** Records what would run, with its source. */
const record: Runner = async (id, ctx, options) => {
  ran.push({ id, ctx: { ...ctx }, source: options.source });
  return true;
};

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  ran = [];
});

describe("the tray table", () => {
  it.each<[TrayAction, { id: string; ctx: CommandContext } | null]>([
    [{ kind: "new-note" }, { id: "file.newTab", ctx: {} }],
    [{ kind: "new-note-from-text", arg: "clip" }, { id: "file.newFromText", ctx: { text: "clip" } }],
    [{ kind: "new-note-from-text" }, { id: "file.newFromText", ctx: { text: "" } }],
    [{ kind: "reveal-session", arg: "12" }, { id: "terminal.revealSession", ctx: { session: 12 } }],
    [{ kind: "reveal-session", arg: "12abc" }, null],
    [{ kind: "reveal-session", arg: "" }, null],
    [{ kind: "reveal-session", arg: "-3" }, null],
    [{ kind: "reveal-session", arg: null }, null],
    [{ kind: "open-settings" }, { id: "app.openSettings", ctx: {} }],
    [{ kind: "enter-home", arg: "/w/p" }, { id: "workspace.enter", ctx: { path: "/w/p" } }],
    [{ kind: "enter-home", arg: "" }, null],
    [{ kind: "enter-home" }, null],
    [{ kind: "open-recent", arg: "/w/p/a.md" }, { id: "file.openPath", ctx: { path: "/w/p/a.md", pin: true } }],
    [{ kind: "open-recent", arg: "" }, null],
    [{ kind: "open-recent", arg: null }, null],
    [{ kind: "launch-rockets", arg: "x" }, null],
  ])("%j runs %j", (action, expected) => {
    expect(trayCommand(action)).toEqual(expected);
  });
});

describe("queued actions", () => {
  it("run in order once taken, skipping what names nothing", async () => {
    double.respond("take_pending_actions", [
      { kind: "open-recent", arg: "/w/p/a.md" },
      { kind: "reveal-session", arg: "12abc" },
      { nonsense: true },
      { kind: "new-note", arg: null },
    ]);
    await runQueuedTrayActions(record);
    expect(ran).toEqual([
      { id: "file.openPath", ctx: { path: "/w/p/a.md", pin: true }, source: "tray" },
      { id: "file.newTab", ctx: {}, source: "tray" },
    ]);
  });

  it.each([
    ["a failed take", () => double.fail("take_pending_actions", "NOT_IMPLEMENTED")],
    ["an answer that is no list", () => double.respond("take_pending_actions", { kind: "new-note" })],
  ])("%s runs nothing", async (_name, setUp) => {
    setUp();
    await runQueuedTrayActions(record);
    expect(ran).toEqual([]);
  });
});

describe("tray events", () => {
  it("turn into actions, run one after the other", async () => {
    const stop = listenTrayActions(record);
    await new Promise((r) => setTimeout(r, 0));
    double.emit("tw:open-recent", { path: "/w/p/b.md" });
    double.emit("tw:open-recent", {});
    double.emit("tw:reveal-session", { session: null });
    double.emit("tw:reveal-session", { session: 3 });
    double.emit("tw:new-note-from-text", { text: "hello" });
    double.emit("tw:enter-home", { path: "/w/q" });
    double.emit("tw:open-settings");
    double.emit("tw:new-note");
    for (let i = 0; i < 100 && ran.length < 6; i++) await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual([
      { id: "file.openPath", ctx: { path: "/w/p/b.md", pin: true }, source: "tray" },
      { id: "terminal.revealSession", ctx: { session: 3 }, source: "tray" },
      { id: "file.newFromText", ctx: { text: "hello" }, source: "tray" },
      { id: "workspace.enter", ctx: { path: "/w/q" }, source: "tray" },
      { id: "app.openSettings", ctx: {}, source: "tray" },
      { id: "file.newTab", ctx: {}, source: "tray" },
    ]);
    stop();
  });
});
