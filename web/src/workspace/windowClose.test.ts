// @vitest-environment jsdom
// The page's side of closing the window: the shell's "window.close" menu command saves, completes
// the edit sessions with "done" and then asks the shell to close the window; a failed save keeps
// the window open and tells the shell so. Leaving the page saves too.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler } from "../lib/testScheduler";
import { resetRegistryForTests } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { listenMenuCommands } from "../commands/menu";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { tabCommands } from "../tabs/commands";
import { Workspace } from "./workspaceStore";
import { holdWindowCloses, saveWhenLeft, shellWindowClosing } from "./windowClose";

const DOC = "/w/proj/a.md";
const WINDOW_STEPS = ["write_file", "session_complete", "window_close", "window_keep_open"];

let double: IpcDouble;
let disk: FakeDisk;
let ws: Workspace;
let cleanups: (() => void)[];

/** The calls of closing, in the order the shell received them. */
const steps = () => double.calls.map((c) => c.cmd).filter((c) => WINDOW_STEPS.includes(c));

beforeEach(async () => {
  resetRegistryForTests();
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double, { [DOC]: "# a\n", "/w/proj/b.md": "# b\n" });
  disk.gitRoots.add("/w/proj");
  for (const cmd of ["window_close", "window_keep_open", "window_hold_close"]) double.respond(cmd, null);
  const clock = manualScheduler(1_000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(tabCommands(ws, shellWindowClosing(ws)), { insideShell: true });
  cleanups = [listenMenuCommands()];
  notices.clear();
  await ws.openPath(DOC, { session: { waitId: 7, source: "git" } });
  await ws.openPath("/w/proj/b.md", { session: { waitId: 8 } });
  await ws.openPath(DOC);
  // Typed within the autosave's delay: nothing is on disk yet.
  ws.docs.onEdit("# a\ntyped just now");
});

afterEach(() => {
  for (const c of cleanups.reverse()) c();
  notices.clear();
  resetRegistryForTests();
});

describe("the shell's request to close the window", () => {
  it.each([
    {
      name: "saved: the sessions are completed with done, then the window closes",
      failWrite: false,
      expected: ["write_file", "session_complete", "session_complete", "window_close"],
      completed: [
        { waitId: 7, outcome: "done" },
        { waitId: 8, outcome: "done" },
      ],
      onDisk: "# a\ntyped just now",
    },
    {
      name: "the save failed: nothing is completed, the window stays and the shell is told",
      failWrite: true,
      expected: ["write_file", "window_keep_open"],
      completed: [],
      onDisk: "# a\n",
    },
  ])("$name", async ({ failWrite, expected, completed, onDisk }) => {
    if (failWrite) disk.failWrites(DOC, { code: "CREATE_DIR_FAILED", params: { path: "/w/proj", detail: "Not a directory" } });
    double.emit("tw:menu-command", { id: "window.close" });
    const last = expected[expected.length - 1];
    await vi.waitFor(() => expect(double.callsOf(last)).toHaveLength(1));
    expect(steps()).toEqual(expected);
    expect(double.callsOf("session_complete").map((c) => c.args)).toEqual(completed);
    expect(double.callsOf("write_file")[0].args).toEqual({ path: DOC, content: "# a\ntyped just now", guard: true });
    expect(disk.files.get(DOC)).toBe(onDisk);
    if (failWrite) {
      expect(ws.docs.state.saveError).toBe("Failed to create directory /w/proj: Not a directory");
      expect(ws.docs.state.currentContent).toBe("# a\ntyped just now");
      expect(ws.sessions.size).toBe(2);
    } else {
      expect(ws.sessions.size).toBe(0);
    }
  });
});

describe("a window kept open because its document could not be saved", () => {
  const WRITE_FAILS = { code: "CREATE_DIR_FAILED", params: { path: "/w/proj", detail: "Not a directory" } };
  const holds = () => double.callsOf("window_hold_close").map((c) => c.args);

  async function keptOpen() {
    disk.failWrites(DOC, WRITE_FAILS);
    double.emit("tw:menu-command", { id: "window.close" });
    await vi.waitFor(() => expect(double.callsOf("window_keep_open")).toHaveLength(1));
  }

  it.each([
    { name: "a later save succeeds: the page asks to be told of closes again", recovers: true, typed: "", asks: 1 },
    { name: "a save with more typing succeeds: asked again", recovers: true, typed: " and more", asks: 1 },
    { name: "saving still fails: the page leaves the next close to the shell", recovers: false, typed: " and more", asks: 0 },
  ])("$name", async ({ recovers, typed, asks }) => {
    await keptOpen();
    expect(holds()).toEqual([]);
    if (recovers) disk.failWrites(DOC, null);
    if (typed) ws.docs.onEdit("# a\ntyped just now" + typed);
    await ws.docs.flush();
    expect(disk.files.get(DOC)).toBe(recovers ? "# a\ntyped just now" + typed : "# a\n");
    expect(holds()).toEqual(Array(asks).fill({ value: true }));
    // Further saves do not ask again: once is enough until the next refused close.
    ws.docs.onEdit("# a\nlater");
    await ws.docs.flush();
    expect(holds()).toHaveLength(asks);
  });

  it("asks again after each refused close that saving later recovers from", async () => {
    for (let round = 1; round <= 2; round++) {
      ws.docs.onEdit(`# a\ntyped in round ${round}`);
      await keptOpen();
      double.calls.length = 0;
      disk.failWrites(DOC, null);
      ws.docs.onEdit(`# a\nround ${round}`);
      await ws.docs.flush();
      expect(holds()).toEqual([{ value: true }]);
      double.calls.length = 0;
    }
  });
});

describe("leaving the page", () => {
  it.each(["pagehide", "blur"])("saves the open document on %s", async (event) => {
    cleanups.push(saveWhenLeft(ws));
    window.dispatchEvent(new Event(event));
    await vi.waitFor(() => expect(disk.files.get(DOC)).toBe("# a\ntyped just now"));
    expect(ws.docs.state.dirty).toBe(false);
  });

  it("asks the shell to hold requests to close the window, and lets them go at clean-up", async () => {
    const stop = holdWindowCloses();
    expect(double.callsOf("window_hold_close").map((c) => c.args)).toEqual([{ value: true }]);
    stop();
    expect(double.callsOf("window_hold_close").map((c) => c.args)).toEqual([{ value: true }, { value: false }]);
  });
});
