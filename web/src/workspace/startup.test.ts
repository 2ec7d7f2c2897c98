import { beforeEach, describe, expect, it } from "vitest";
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
