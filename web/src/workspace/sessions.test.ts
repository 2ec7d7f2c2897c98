// @vitest-environment jsdom
// Edit sessions: Done and Discard, the mod+enter key that only ends a session when there is one,
// the banner's source, and the client going away.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import {
  commandState,
  getCommand,
  handleGlobalKey,
  resetRegistryForTests,
  runCommandAndWait,
  setKeyPlatform,
} from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "./workspaceStore";
import { tabCommands } from "../tabs/commands";
import { activeSession, listenSessionDetached, sessionBannerText, waitIdOf } from "./sessions";

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;

function makeWorkspace(): Workspace {
  const ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(tabCommands(ws, {}), { insideShell: true });
  return ws;
}

const completions = () => double.callsOf("session_complete").map((c) => c.args);

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(check()).toBe(true);
}

beforeEach(() => {
  resetRegistryForTests();
  setKeyPlatform("linux");
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  disk.files.set("/w/proj/COMMIT_EDITMSG", "\n# Please enter the commit message\n");
  disk.files.set("/w/proj/a.md", "# a\n");
  disk.gitRoots.add("/w/proj");
  double.respond("session_complete", null);
  clock = manualScheduler(1_000);
  notices.clear();
});

afterEach(() => {
  notices.clear();
  resetRegistryForTests();
});

describe("ending an edit session", () => {
  it.each([
    ["session.complete", "done"],
    ["session.discard", "discarded"],
  ] as const)("%s saves the buffer, reports %s and closes the tab", async (id, outcome) => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/COMMIT_EDITMSG", { session: { waitId: 4, source: "git" } });
    ws.docs.onEdit("Fix the thing\n");
    expect(await runCommandAndWait(id)).toBe(true);
    expect(disk.files.get("/w/proj/COMMIT_EDITMSG")).toBe("Fix the thing\n");
    expect(completions()).toEqual([{ waitId: 4, outcome }]);
    expect(ws.state.tabs.map((t) => t.path)).toEqual(["/w/proj/a.md"]);
    expect(ws.sessions.size).toBe(0);
  });

  it("is not offered on an ordinary tab, and sends nothing there", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/COMMIT_EDITMSG", { session: { waitId: 4 } });
    await ws.openPath("/w/proj/a.md", { pin: true });
    for (const id of ["session.complete", "session.discard"]) {
      expect(commandState(getCommand(id)!).state).toBe("hidden");
      expect(await runCommandAndWait(id)).toBe(false);
    }
    expect(completions()).toEqual([]);
  });

  it.each([
    ["inside an edit session the key ends it", true, true],
    ["elsewhere the key goes on to the editor", false, false],
  ])("mod+enter: %s", async (_name, inSession, consumed) => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/COMMIT_EDITMSG", inSession ? { session: { waitId: 9 } } : { pin: true });
    const event = new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, cancelable: true });
    expect(handleGlobalKey(event)).toBe(consumed);
    expect(event.defaultPrevented).toBe(consumed);
    if (inSession) await until(() => completions().length === 1);
    expect(completions()).toEqual(inSession ? [{ waitId: 9, outcome: "done" }] : []);
  });
});

describe("the banner", () => {
  it.each([
    [{ waitId: 1, source: "git" }, "editing for: git — closing the tab submits the content"],
    [{ waitId: 1 }, "editing for: CLI — closing the tab submits the content"],
    [{ waitId: 1, source: "  " }, "editing for: CLI — closing the tab submits the content"],
  ])("names the source of %j", (session, text) => {
    expect(sessionBannerText(session)).toBe(text);
  });

  it("follows the active tab", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/COMMIT_EDITMSG", { session: { waitId: 2, source: "git" } });
    expect(activeSession(ws)).toEqual({ path: "/w/proj/COMMIT_EDITMSG", session: { waitId: 2, source: "git" } });
    await ws.openPath("/w/proj/a.md", { pin: true });
    expect(activeSession(ws)).toBeNull();
  });
});

describe("the waiting client going away", () => {
  it.each([
    [5, 5],
    ["5", 5],
    [{ waitId: 5 }, 5],
    [-1, null],
    [1.5, null],
    ["12abc", null],
    ["", null],
    [null, null],
  ])("reads the wait id of %j as %j", (payload, expected) => {
    expect(waitIdOf(payload)).toBe(expected);
  });

  it("forgets the session, keeps its tab pinned and sends nothing", async () => {
    const ws = makeWorkspace();
    const stop = listenSessionDetached(ws);
    await ws.openPath("/w/proj/COMMIT_EDITMSG", { session: { waitId: 6, source: "git" } });
    double.emit("tw:session-detached", 7);
    double.emit("tw:session-detached", "nonsense");
    expect(activeSession(ws)?.session.waitId).toBe(6);
    double.emit("tw:session-detached", 6);
    await until(() => activeSession(ws) === null);
    expect(ws.state.tabs).toEqual([expect.objectContaining({ path: "/w/proj/COMMIT_EDITMSG", pinned: true })]);
    expect(ws.state.tabs[0].session).toBeUndefined();
    expect(await runCommandAndWait("tab.close")).toBe(true);
    expect(completions()).toEqual([]);
    stop();
  });
});
