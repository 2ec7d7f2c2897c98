import { beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "./workspaceStore";
import { startRouting } from "./startup";

let double: IpcDouble;
let disk: FakeDisk;
let ws: Workspace;

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double, { "/home/u/Tarnwick/Welcome.md": "# Welcome\n", "/w/p/notes.md": "notes" });
  disk.dirs.add("/home/u/Tarnwick");
  double.respond("default_home_dir", "/home/u/Tarnwick");
  double.respond("welcome_startup", null);
  double.respond("mark_welcome_seeded", null);
  const clock = manualScheduler(1000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  notices.clear();
});

describe("start-up routing", () => {
  it("goes on into the default home when taking the pending opens fails", async () => {
    double.fail("take_pending_open", "command take_pending_open not found");
    await startRouting(ws);
    expect(ws.state.entered).toBe(true);
    expect(ws.state.home).toEqual({ root: "/home/u/Tarnwick", kind: "default" });
    expect(double.callsOf("welcome_startup")).toHaveLength(1);
  });

  it("opens a pending document pinned in its home instead of the remembered one", async () => {
    double.respond("take_pending_open", [{ path: "/w/p/notes.md" }]);
    await startRouting(ws);
    expect(ws.state.home).toEqual({ root: "/w/p", kind: "passing" });
    expect(ws.state.tabs).toEqual([{ path: "/w/p/notes.md", pinned: true, mode: "live" }]);
    expect(double.callsOf("welcome_startup")).toEqual([]);
  });

  it("opens the welcome note at its start on a first start, once", async () => {
    double.respond("take_pending_open", []);
    double.respond("welcome_startup", { path: "/home/u/Tarnwick/Welcome.md", content: "# Welcome\n" });
    await startRouting(ws);
    expect(ws.docs.state).toMatchObject({ path: "/home/u/Tarnwick/Welcome.md", openCursor: "start" });
    expect(ws.state.tabs[0].pinned).toBe(true);
    expect(double.callsOf("mark_welcome_seeded")).toHaveLength(1);
  });

  it("opens an edit session as a pinned source tab and reports done when it closes", async () => {
    double.respond("take_pending_open", [{ path: "/w/p/notes.md", waitId: 7, source: "claude" }]);
    await startRouting(ws);
    expect(ws.state.tabs).toEqual([
      { path: "/w/p/notes.md", pinned: true, mode: "source", session: { waitId: 7, source: "claude" } },
    ]);
    await ws.closeTab("/w/p/notes.md");
    expect(double.callsOf("session_complete").map((c) => c.args)).toEqual([{ waitId: 7, outcome: "done" }]);
  });
});

describe("start-up with the older storage layout", () => {
  const oldLayout = () =>
    mapStorage({
      "tw.session:/w/p": JSON.stringify({
        folder: "/w/p",
        tabs: [{ path: "/w/p/other.md", pinned: true, mode: "source" }],
        activePath: "/w/p/other.md",
        expandedDirs: [],
        lastActive: 500,
      }),
      "tw.session.active": JSON.stringify("/w/p"),
    });

  it("moves it into home memory before the pending opens are taken", async () => {
    disk.files.set("/w/p/other.md", "other");
    const kv = oldLayout();
    const clock = manualScheduler(1000);
    ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
    let oldKeysAtTake: string[] | null = null;
    double.respond("take_pending_open", () => {
      oldKeysAtTake = [...kv.data.keys()].filter((k) => k.startsWith("tw.session"));
      return [{ path: "/w/p/notes.md" }];
    });
    await startRouting(ws);
    // The move was complete when the queue was taken.
    expect(oldKeysAtTake).toEqual(["tw.session.backup.v1"]);
    // The folder of the old session is an opened home, so the document joins its tabs.
    expect(ws.state.home).toEqual({ root: "/w/p", kind: "opened" });
    expect(ws.state.tabs.map((t) => t.path)).toEqual(["/w/p/other.md", "/w/p/notes.md"]);
    expect(kv.data.has("tw.session.backup.v1")).toBe(true);
  });

  it("enters the home the old pointer named when nothing is pending", async () => {
    disk.files.set("/w/p/other.md", "other");
    const clock = manualScheduler(1000);
    ws = new Workspace({ docs: new DocumentStore(clock), kv: oldLayout(), scheduler: clock });
    double.respond("take_pending_open", []);
    await startRouting(ws);
    expect(ws.state.home).toEqual({ root: "/w/p", kind: "opened" });
    expect(ws.state.tabs).toEqual([{ path: "/w/p/other.md", pinned: true, mode: "source" }]);
    expect(ws.docs.state.path).toBe("/w/p/other.md");
  });

  it("goes on into the default home when the move fails, leaving the old records", async () => {
    const kv = oldLayout();
    const set = kv.set;
    kv.set = (k, v) => {
      if (k === "tw.session.backup.v1") throw new Error("storage full");
      set(k, v);
    };
    const clock = manualScheduler(1000);
    ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
    double.respond("take_pending_open", []);
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await startRouting(ws);
    expect(ws.state.home).toEqual({ root: "/home/u/Tarnwick", kind: "default" });
    expect(kv.data.has("tw.session:/w/p")).toBe(true);
    expect(kv.data.has("tw.home:/w/p")).toBe(false);
    expect(logged).toHaveBeenCalled();
    logged.mockRestore();
  });
});
