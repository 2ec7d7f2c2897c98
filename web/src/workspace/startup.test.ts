import { beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "./workspaceStore";
import { listenPendingOpens, pendingOpensSettled, startRouting, type PendingItem } from "./startup";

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
    expect(notices.notices.map((n) => [n.kind, n.msg])).toEqual([["error", expect.stringContaining("take_pending_open")]]);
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

describe("an edit session on a file the editor cannot load", () => {
  // What the native side answers for each kind of file it cannot hand over as text.
  const readFailure = (path: string, detail: string) => ({ code: "READ_FAILED", params: { path, detail } });
  const cases = [
    {
      name: "a named pipe",
      path: "/w/p/pipe",
      error: readFailure("/w/p/pipe", "not a regular file"),
      notice: "Failed to read /w/p/pipe: not a regular file",
    },
    {
      name: "a device",
      path: "/dev/null",
      error: readFailure("/dev/null", "not a regular file"),
      notice: "Failed to read /dev/null: not a regular file",
    },
    {
      name: "text that is not UTF-8",
      path: "/w/p/latin1.md",
      error: readFailure("/w/p/latin1.md", "stream did not contain valid UTF-8"),
      notice: "Failed to read /w/p/latin1.md: stream did not contain valid UTF-8",
    },
    {
      // A link to itself: nothing can be found behind it.
      name: "a link loop",
      path: "/w/p/loop.md",
      error: null,
      notice: "Can't find /w/p/loop.md — it may have been moved or deleted",
    },
  ];

  /** The fake disk, except that `path` exists but reading it fails with `error`. */
  function unreadable(path: string, error: unknown) {
    if (error === null) return;
    disk.dirs.add(path.slice(0, path.lastIndexOf("/")) || "/");
    double.respond("paths_exist", (args) => (args.paths as string[]).map((p) => p === path || disk.exists(p)));
    double.respond("read_file", (args) => {
      if (args.path === path) throw error;
      const content = disk.files.get(String(args.path));
      if (content === undefined) throw readFailure(String(args.path), "No such file or directory");
      return { path: args.path, content };
    });
  }

  it.each(cases)("ends at once as discarded for $name, with a notice saying why", async ({ path, error, notice }) => {
    unreadable(path, error);
    double.respond("take_pending_open", []);
    await startRouting(ws);
    const stop = listenPendingOpens(ws);
    double.respond("take_pending_open", [{ path, waitId: 9, source: "git" }]);
    double.emit("tw:pending-open");
    await vi.waitFor(() => expect(double.callsOf("session_complete")).toHaveLength(1));
    stop();
    expect(double.callsOf("session_complete")[0].args).toEqual({ waitId: 9, outcome: "discarded" });
    expect(ws.state.tabs.some((t) => t.path === path)).toBe(false);
    expect(ws.sessions.has(path)).toBe(false);
    expect(notices.notices.map((n) => [n.kind, n.msg])).toContainEqual(["error", notice]);
  });

  it("ends the session during start-up routing too, and still enters a home", async () => {
    unreadable("/w/p/pipe", readFailure("/w/p/pipe", "not a regular file"));
    double.respond("take_pending_open", [{ path: "/w/p/pipe", waitId: 3 }]);
    await startRouting(ws);
    expect(double.callsOf("session_complete").map((c) => c.args)).toEqual([{ waitId: 3, outcome: "discarded" }]);
    expect(ws.state.entered).toBe(true);
  });

  it("reports nothing for a document that opens, nor for a failed open without a wait", async () => {
    unreadable("/w/p/pipe", readFailure("/w/p/pipe", "not a regular file"));
    double.respond("take_pending_open", [{ path: "/w/p/pipe" }, { path: "/w/p/notes.md", waitId: 4 }]);
    await startRouting(ws);
    expect(double.callsOf("session_complete")).toEqual([]);
    expect(ws.state.tabs.find((t) => t.path === "/w/p/notes.md")?.session).toEqual({ waitId: 4 });
  });
});

describe("an open announced while start-up routing runs", () => {
  const ASKED: PendingItem = { path: "/w/p/notes.md", waitId: 5, source: "git" };
  const WELCOME = "/home/u/Tarnwick/Welcome.md";
  // The step of start-up during which the native side queues the open and announces it.
  const cases = [
    { name: "right after the first take", during: "take_pending_open", remembered: false, seeded: false },
    { name: "while the welcome note is fetched", during: "welcome_startup", remembered: false, seeded: false },
    { name: "while the remembered home loads its document", during: "read_file:/w/r/r.md", remembered: true, seeded: false },
    { name: "while the welcome note is read", during: `read_file:${WELCOME}`, remembered: false, seeded: true },
    { name: "while the welcome note is marked as seen", during: "mark_welcome_seeded", remembered: false, seeded: true },
  ];

  it.each(cases)("$name: the asked-for edit session is what the window shows", async ({ during, remembered, seeded }) => {
    disk.files.set("/w/r/r.md", "remembered");
    disk.dirs.add("/w/r");
    const kv = mapStorage();
    if (remembered) {
      const clock = manualScheduler(500);
      const before = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
      await before.openPath("/w/r/r.md", { pin: true });
      expect(before.memory.activeRoot()).toBe("/w/r");
    }
    const clock = manualScheduler(1000);
    ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });

    // The native queue; the open arrives once, during the chosen step.
    const queue: PendingItem[] = [];
    let arrived = false;
    const arriveIn = (cmd: string, path: string | null, answer: (args: Record<string, unknown>) => unknown) =>
      double.respond(cmd, (args) => {
        const value = answer(args);
        if (!arrived && (path === null || args.path === path)) {
          arrived = true;
          queue.push(ASKED);
          double.emit("tw:pending-open");
        }
        return value;
      });
    const take = () => queue.splice(0);
    const readFile = (args: Record<string, unknown>) => ({ path: args.path, content: disk.files.get(String(args.path)) });
    const [cmd, path] = during.split(":");
    const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
      take_pending_open: take,
      welcome_startup: () => ({ path: WELCOME, content: "# Welcome\n" }),
      read_file: readFile,
      mark_welcome_seeded: () => null,
    };
    for (const [name, answer] of Object.entries(answers)) if (name !== "read_file") double.respond(name, answer);
    arriveIn(cmd, path ?? null, answers[cmd]);

    const stop = listenPendingOpens(ws);
    await startRouting(ws);
    await pendingOpensSettled(ws);
    stop();

    expect(arrived).toBe(true);
    expect(ws.docs.state.path).toBe("/w/p/notes.md");
    expect(ws.state.home.root).toBe("/w/p");
    expect(ws.state.tabs.find((t) => t.path === "/w/p/notes.md")).toMatchObject({
      pinned: true,
      session: { waitId: 5, source: "git" },
    });
    expect(ws.sessions.get("/w/p/notes.md")).toMatchObject({ waitId: 5, source: "git" });
    expect(double.callsOf("session_complete")).toEqual([]);
    // The welcome note is marked as seen only when it was shown before the document came.
    expect(double.callsOf("mark_welcome_seeded")).toHaveLength(seeded ? 1 : 0);
  });
});
