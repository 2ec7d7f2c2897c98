import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage, type HomeMemory } from "../homes/memory";
import { homeMemory } from "../homes/memoryFixture";
import { readRecent } from "../tabs/recent";
import { Workspace } from "./workspaceStore";

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;
let kv: ReturnType<typeof mapStorage>;

function makeWorkspace(): Workspace {
  const docs = new DocumentStore(clock);
  const ws = new Workspace({ docs, kv, scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  return ws;
}

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  for (const n of ["a", "b", "c", "d", "e"]) disk.files.set(`/w/proj/${n}.md`, `# ${n}\n`);
  disk.files.set("/home/u/Tarnwick/today.md", "");
  disk.gitRoots.add("/w/proj");
  clock = manualScheduler(1_000);
  kv = mapStorage();
  notices.clear();
});

afterEach(() => notices.clear());

const names = (ws: Workspace) => ws.state.tabs.map((t) => t.path.slice(t.path.lastIndexOf("/") + 1) + (t.pinned ? "" : "*"));
const memoryOf = (root: string): HomeMemory => JSON.parse(kv.data.get("tw.home:" + root)!);

describe("tabs", () => {
  it("reuses the preview tab until an edit pins it", async () => {
    const ws = makeWorkspace();
    for (const n of ["a", "b", "c"]) expect(await ws.openPath(`/w/proj/${n}.md`)).toBe(true);
    expect(names(ws)).toEqual(["c.md*"]);
    expect(ws.state.home).toEqual({ root: "/w/proj", kind: "git" });
    ws.pinTab("/w/proj/c.md");
    await ws.openPath("/w/proj/d.md");
    expect(names(ws)).toEqual(["c.md", "d.md*"]);
    expect(ws.docs.state.path).toBe("/w/proj/d.md");
    expect(readRecent(kv).slice(0, 4)).toEqual(["/w/proj/d.md", "/w/proj/c.md", "/w/proj/b.md", "/w/proj/a.md"]);
  });

  async function fiveTabs(): Promise<Workspace> {
    const ws = makeWorkspace();
    for (const n of ["a", "b", "c", "d", "e"]) await ws.openPath(`/w/proj/${n}.md`, { pin: true });
    return ws;
  }

  it.each([
    ["the middle tab activates its right-hand neighbour", "c", ["a.md", "b.md", "d.md", "e.md"], "/w/proj/d.md"],
    ["the last tab activates the new last tab", "e", ["a.md", "b.md", "c.md", "d.md"], "/w/proj/d.md"],
  ])("closing %s", async (_name, closing, left, active) => {
    const ws = await fiveTabs();
    await ws.openTab(`/w/proj/${closing}.md`);
    expect(await ws.closeTab(`/w/proj/${closing}.md`)).toBe(true);
    expect(names(ws)).toEqual(left);
    expect(ws.docs.state.path).toBe(active);
  });

  it("closing the only tab clears the editor", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md");
    await ws.closeTab("/w/proj/a.md");
    expect(ws.state.tabs).toEqual([]);
    expect(ws.docs.state.path).toBeNull();
  });

  it("closing the only tab of an edit session saves an edit that arrived while the session was completed", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { session: { waitId: 3 } });
    double.respond("session_complete", () => {
      ws.docs.onEdit("merged meanwhile");
      return null;
    });
    expect(await ws.closeTab("/w/proj/a.md")).toBe(true);
    expect(disk.files.get("/w/proj/a.md")).toBe("merged meanwhile");
    expect(ws.docs.state.path).toBeNull();
  });

  it("reopens at most ten closed tabs, in reverse order, at their former places", async () => {
    const ws = await fiveTabs();
    for (const n of ["f", "g", "h", "i", "j", "k"]) {
      disk.files.set(`/w/proj/${n}.md`, n);
      await ws.openPath(`/w/proj/${n}.md`, { pin: true });
    }
    for (const t of [...ws.state.tabs]) await ws.closeTab(t.path);
    expect(ws.state.closed).toHaveLength(10);
    const results: boolean[] = [];
    for (let i = 0; i < 11; i++) results.push(await ws.reopenClosed());
    expect(results).toEqual([...Array(10).fill(true), false]);
    expect(names(ws)).toEqual(["b.md", "c.md", "d.md", "e.md", "f.md", "g.md", "h.md", "i.md", "j.md", "k.md"]);
  });

  it("skips a closed tab whose file is gone, reporting it, and reopens the one before", async () => {
    const ws = await fiveTabs();
    await ws.closeTab("/w/proj/a.md");
    await ws.closeTab("/w/proj/b.md");
    disk.files.delete("/w/proj/b.md");
    expect(await ws.reopenClosed()).toBe(true);
    expect(names(ws)).toEqual(["a.md", "c.md", "d.md", "e.md"]);
    expect(notices.notices.map((n) => n.msg)).toEqual([
      "Can't find /w/proj/b.md — it may have been moved or deleted",
    ]);
  });

  it("reorders by index and ignores out-of-range moves", async () => {
    const ws = await fiveTabs();
    ws.reorderTab(0, 3);
    ws.reorderTab(1, 9);
    ws.reorderTab(2, 2);
    expect(names(ws)).toEqual(["b.md", "c.md", "d.md", "a.md", "e.md"]);
  });

  it("activates adjacent tabs with wrap-around", async () => {
    const ws = await fiveTabs();
    await ws.activateAdjacentTab(1);
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
    await ws.activateAdjacentTab(-1);
    expect(ws.docs.state.path).toBe("/w/proj/e.md");
  });

  it("keeps a preview tab's file failing to open out of the list", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    disk.files.set("/w/proj/gone.md", "x");
    double.respond("paths_exist", () => [true]);
    disk.files.delete("/w/proj/gone.md");
    expect(await ws.openPath("/w/proj/gone.md")).toBe(false);
    expect(names(ws)).toEqual(["a.md"]);
    expect(notices.notices[0].msg).toBe("Failed to read /w/proj/gone.md: No such file or directory");
  });
});

describe("leaving unsaved edits whose save failed", () => {
  async function failing(): Promise<Workspace> {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/b.md", { pin: true });
    disk.failWrites("/w/proj/b.md", { code: "WRITE_FAILED", params: { path: "/w/proj/b.md", detail: "read-only" } });
    ws.docs.onEdit("unsaved words");
    return ws;
  }
  const saveNotices = () => notices.notices.filter((n) => n.msg.startsWith("Save failed:")).length;

  it("refuses closing the tab, keeping tab and text", async () => {
    const ws = await failing();
    expect(await ws.closeTab("/w/proj/b.md")).toBe(false);
    expect(names(ws)).toEqual(["a.md", "b.md"]);
    expect(ws.docs.state).toMatchObject({ path: "/w/proj/b.md", currentContent: "unsaved words" });
    expect(saveNotices()).toBe(1);
  });

  it("refuses switching to another tab, keeping the tab list", async () => {
    const ws = await failing();
    expect(await ws.openTab("/w/proj/a.md")).toBe(false);
    expect(ws.docs.state).toMatchObject({ path: "/w/proj/b.md", currentContent: "unsaved words" });
    expect(names(ws)).toEqual(["a.md", "b.md"]);
    expect(saveNotices()).toBe(1);
    disk.failWrites("/w/proj/b.md", null);
    expect(await ws.openTab("/w/proj/a.md")).toBe(true);
    expect(disk.files.get("/w/proj/b.md")).toBe("unsaved words");
  });

  it("refuses entering another home", async () => {
    const ws = await failing();
    disk.dirs.add("/w/other");
    await expect(ws.enterHome("/w/other", { kind: "opened" })).rejects.toThrow("Save failed");
    expect(ws.state.home.root).toBe("/w/proj");
  });
});

describe("entering a home while the buffer takes an edit", () => {
  it("saves an edit that arrived while the new home was looked up before leaving the document", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    disk.dirs.add("/w/empty");
    // An edit (an agent's write, a merged outside change) reaches the buffer during the lookup.
    double.respond("paths_exist", (args: Record<string, unknown>) => {
      ws.docs.onEdit("late words");
      return (args.paths as string[]).map((p) => disk.exists(p));
    });
    expect(await ws.enterHome("/w/empty", { kind: "opened" })).toBe(true);
    expect(disk.files.get("/w/proj/a.md")).toBe("late words");
    expect(ws.docs.state.path).toBeNull();
  });
});

describe("entering a home whose remembered document cannot be read", () => {
  it("saves an edit that arrived during the failed read before clearing the buffer", async () => {
    const ws = makeWorkspace();
    disk.files.set("/w/other/x.md", "x");
    await ws.openPath("/w/other/x.md", { pin: true });
    await ws.openPath("/w/proj/a.md", { pin: true });
    double.respond("read_file", (args: Record<string, unknown>) => {
      const path = String(args.path);
      if (path === "/w/other/x.md") {
        ws.docs.onEdit("typed while reading");
        throw { code: "READ_FAILED", params: { path, detail: "unreadable" } };
      }
      return { path, content: disk.files.get(path) };
    });
    await ws.enterHome("/w/other");
    expect(disk.files.get("/w/proj/a.md")).toBe("typed while reading");
    expect(ws.docs.state.path).toBeNull();
  });

  it("keeps such an edit in its document when it cannot be saved", async () => {
    const ws = makeWorkspace();
    disk.files.set("/w/other/x.md", "x");
    disk.files.set("/w/other/y.md", "y");
    await ws.openPath("/w/other/x.md", { pin: true });
    await ws.openPath("/w/other/y.md", { pin: true });
    await ws.openPath("/w/proj/a.md", { pin: true });
    double.respond("read_file", (args: Record<string, unknown>) => {
      const path = String(args.path);
      if (path.startsWith("/w/other/")) {
        disk.failWrites("/w/proj/a.md", { code: "WRITE_FAILED", params: { path: "/w/proj/a.md", detail: "read-only" } });
        ws.docs.onEdit("typed while reading");
        throw { code: "READ_FAILED", params: { path, detail: "unreadable" } };
      }
      return { path, content: disk.files.get(path) };
    });
    await expect(ws.enterHome("/w/other")).rejects.toThrow("Save failed");
    expect(ws.docs.state).toMatchObject({ path: "/w/proj/a.md", currentContent: "typed while reading", dirty: true });
  });
});

describe("deleting an entry", () => {
  it("moves it to the Trash first and keeps every tab when that fails", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/b.md", { pin: true });
    ws.docs.onEdit("draft");
    double.fail("trash_path", { code: "TRASH_FAILED", params: { path: "/w/proj/b.md", detail: "denied" } });
    await expect(ws.deleteEntry({ path: "/w/proj/b.md", isDir: false })).rejects.toMatchObject({ code: "TRASH_FAILED" });
    expect(names(ws)).toEqual(["a.md", "b.md"]);
    expect(ws.docs.state).toMatchObject({ path: "/w/proj/b.md", currentContent: "draft", dirty: true });
    const watches = double.calls.filter((c) => c.cmd.endsWith("watch_file") && c.args.path === "/w/proj/b.md");
    expect(watches.map((c) => c.cmd)).toEqual(["watch_file", "unwatch_file", "watch_file"]);
    // The edits are still saved by the autosave.
    clock.advance(1500);
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
    expect(disk.files.get("/w/proj/b.md")).toBe("draft");
  });

  it("does not bring the trashed file back through an autosave falling due during the move", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/b.md", { pin: true });
    ws.docs.onEdit("draft");
    clock.advance(1000);
    double.respond("trash_path", async () => {
      disk.files.delete("/w/proj/b.md");
      // The move is slow; the autosave falls due before its answer comes back.
      clock.advance(1000);
      for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
      return null;
    });
    await ws.deleteEntry({ path: "/w/proj/b.md", isDir: false });
    clock.advance(5000);
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
    expect(disk.files.has("/w/proj/b.md")).toBe(false);
    expect(double.callsOf("write_file")).toEqual([]);
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
  });

  it("closes the matching tabs without saving once the Trash took the folder", async () => {
    const ws = makeWorkspace();
    disk.files.set("/w/proj/sub/x.md", "x");
    disk.files.set("/w/proj/sub/y.md", "y");
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/sub/x.md", { pin: true });
    await ws.openPath("/w/proj/sub/y.md", { pin: true });
    ws.docs.onEdit("never written");
    await ws.deleteEntry({ path: "/w/proj/sub", isDir: true });
    expect(names(ws)).toEqual(["a.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
    expect(double.callsOf("write_file")).toEqual([]);
    expect(ws.state.closed).toEqual([]);
  });
});

describe("homes", () => {
  it("keeps a home's memory across a reload", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/b.md", { pin: true });
    ws.setTabMode("/w/proj/a.md", "reading");
    await ws.openTab("/w/proj/a.md");
    ws.recordPosition("/w/proj", "/w/proj/a.md", { anchor: 2, head: 3, top: 0 });

    const again = makeWorkspace();
    expect(await again.enterHome("/w/proj")).toBe(true);
    expect(again.state.home).toEqual({ root: "/w/proj", kind: "git" });
    expect(again.state.tabs).toEqual([
      { path: "/w/proj/a.md", pinned: true, mode: "reading" },
      { path: "/w/proj/b.md", pinned: true, mode: "live" },
    ]);
    expect(again.docs.state.path).toBe("/w/proj/a.md");
    expect(again.positionFor("/w/proj", "/w/proj/a.md")).toEqual({ anchor: 2, head: 3, top: 0 });
    expect(kv.data.get("tw.home.active")).toBe("/w/proj");
  });

  it("drops remembered tabs whose files are gone and opens a neighbour of the lost active one", async () => {
    const ws = makeWorkspace();
    for (const n of ["a", "b", "c"]) await ws.openPath(`/w/proj/${n}.md`, { pin: true });
    await ws.openTab("/w/proj/b.md");
    disk.files.delete("/w/proj/b.md");
    const again = makeWorkspace();
    await again.enterHome("/w/proj");
    expect(names(again)).toEqual(["a.md", "c.md"]);
    expect(again.docs.state.path).toBe("/w/proj/c.md");
  });

  it("evicts the least recently active opened home when a 21st is remembered", async () => {
    const ws = makeWorkspace();
    for (let i = 1; i <= 21; i++) {
      disk.dirs.add(`/f/${i}`);
      clock.advance(10);
      await ws.openFolder(`/f/${i}`);
    }
    const roots = [...kv.data.keys()].filter((k) => k.startsWith("tw.home:")).map((k) => k.slice(8));
    expect(roots).toHaveLength(20);
    expect(roots).not.toContain("/f/1");
    expect(roots).toContain("/f/21");
    expect(ws.state.home).toEqual({ root: "/f/21", kind: "opened" });
  });

  it("never evicts the home the active pointer names", async () => {
    const ws = makeWorkspace();
    for (let i = 1; i <= 20; i++) {
      kv.data.set(
        `tw.home:/f/${i}`,
        JSON.stringify({ root: `/f/${i}`, kind: "opened", tabs: [], activePath: null, expandedDirs: [], sidebar: { open: false, width: 224 }, addedAt: i, lastActive: i }),
      );
    }
    kv.data.set("tw.home.active", "/f/1");
    disk.dirs.add("/f/new");
    ws.memory.write(homeMemory("/f/new", { addedAt: 50, lastActive: 50 }));
    ws.memory.evict("/f/new");
    expect(kv.data.has("tw.home:/f/1")).toBe(true);
    expect(kv.data.has("tw.home:/f/2")).toBe(false);
  });

  it.each([
    ["an opened home as long as the git root wins", ["/w/app"], ["/w/app"], "/w/app/docs/a.md", { root: "/w/app", kind: "opened" }],
    ["a deeper git root wins over an opened parent", ["/w"], ["/w/app"], "/w/app/docs/a.md", { root: "/w/app", kind: "git" }],
    ["outside everything: the parent folder, passing", [], [], "/x/y/z.md", { root: "/x/y", kind: "passing" }],
    ["the default folder is the default home", [], [], "/home/u/Tarnwick/n.md", { root: "/home/u/Tarnwick", kind: "default" }],
  ])("root choice: %s", async (_name, opened, git, path, expected) => {
    const ws = makeWorkspace();
    for (const root of opened) {
      ws.memory.write(homeMemory(root));
    }
    for (const g of git) disk.gitRoots.add(g);
    disk.files.set(path, "text");
    expect(await ws.openPath(path)).toBe(true);
    expect(ws.state.home).toEqual(expected);
  });

  it("forgets a passing home left without tabs and keeps one that has them", async () => {
    const ws = makeWorkspace();
    disk.files.set("/x/y/z.md", "z");
    await ws.openPath("/x/y/z.md");
    await ws.closeTab("/x/y/z.md");
    await ws.openPath("/w/proj/a.md");
    expect(kv.data.has("tw.home:/x/y")).toBe(false);
    await ws.openPath("/x/y/z.md");
    await ws.openPath("/w/proj/b.md");
    expect(memoryOf("/x/y").tabs).toEqual([{ path: "/x/y/z.md", pinned: false, mode: "live" }]);
  });

  it("upgrades a git home to opened for good, and keeps the default home default", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md");
    disk.dirs.add("/home/u/Tarnwick");
    await ws.openFolder("/home/u/Tarnwick");
    expect(ws.state.home.kind).toBe("default");
    await ws.openFolder("/w/proj");
    expect(ws.state.home.kind).toBe("opened");
    await ws.enterHome("/home/u/Tarnwick");
    await ws.enterHome("/w/proj", { kind: "git" });
    expect(ws.state.home.kind).toBe("opened");
  });

  it("deletes malformed memory on reading and enters the home empty", async () => {
    kv.data.set("tw.home:/w/proj", JSON.stringify({ root: "/w/proj", kind: "git", tabs: [{ path: "/w/proj/a.md", mode: "live" }], activePath: null, expandedDirs: [], sidebar: { open: false, width: 224 } }));
    kv.data.set("tw.home.active", "/w/proj");
    const ws = makeWorkspace();
    expect(await ws.enterHome("/w/proj")).toBe(true);
    expect(ws.state.tabs).toEqual([]);
    expect(memoryOf("/w/proj").tabs).toEqual([]);
  });

  it("falls back to the default home when a remembered folder is gone", async () => {
    const ws = makeWorkspace();
    kv.data.set("tw.home:/gone", JSON.stringify({ root: "/gone", kind: "opened", tabs: [], activePath: null, expandedDirs: [], sidebar: { open: false, width: 224 } }));
    expect(await ws.enterHome("/gone")).toBe(false);
    expect(kv.data.has("tw.home:/gone")).toBe(false);
    expect(ws.state.home).toEqual({ root: "/home/u/Tarnwick", kind: "default" });
  });

  it("removing the current home moves to the most recently active other one; the default home alone stays, emptied", async () => {
    const ws = makeWorkspace();
    disk.dirs.add("/home/u/Tarnwick");
    disk.dirs.add("/o");
    await ws.enterHome("/home/u/Tarnwick");
    await ws.openPath("/home/u/Tarnwick/today.md", { pin: true });
    clock.advance(5);
    await ws.openFolder("/o");
    clock.advance(5);
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.removeHome("/w/proj");
    expect(ws.state.home.root).toBe("/o");
    expect(kv.data.has("tw.home:/w/proj")).toBe(false);
    await ws.removeHome("/o");
    expect(ws.state.home.root).toBe("/home/u/Tarnwick");
    await ws.removeHome("/home/u/Tarnwick");
    expect(ws.state.home.root).toBe("/home/u/Tarnwick");
    expect(ws.state.tabs).toEqual([]);
    expect(memoryOf("/home/u/Tarnwick").tabs).toEqual([]);
    expect(ws.docs.state.path).toBeNull();
    // The removed homes can come back from the reopen stack.
    expect(await ws.reopenClosed()).toBe(true);
    expect(ws.state.home.root).toBe("/home/u/Tarnwick");
    expect(names(ws)).toEqual(["today.md"]);
  });

  it("lists homes by recency and marks shared names as ambiguous", async () => {
    const ws = makeWorkspace();
    for (const [root, t] of [["/x/y/notes", 5], ["/x/z/notes", 7], ["/a/solo", 6]] as const) {
      ws.memory.write(homeMemory(root, { addedAt: t, lastActive: t }));
    }
    ws.memory.write(homeMemory("/p", { kind: "passing", addedAt: 9, lastActive: 9 }));
    expect(ws.listHomes().map((h) => [h.path, h.name, h.ambiguous])).toEqual([
      ["/x/z/notes", "notes", true],
      ["/a/solo", "solo", false],
      ["/x/y/notes", "notes", true],
    ]);
  });
});

describe("positions", () => {
  it("keeps at most 200, most recent last, and writes nothing for an unchanged latest entry", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md");
    for (let i = 0; i < 205; i++) ws.recordPosition("/w/proj", `/w/proj/p${i}.md`, { anchor: i, head: i, top: 0 });
    const keys = Object.keys(memoryOf("/w/proj").positions!);
    expect(keys).toHaveLength(200);
    expect(keys[0]).toBe("/w/proj/p5.md");
    expect(keys[199]).toBe("/w/proj/p204.md");
    const before = kv.data.get("tw.home:/w/proj");
    ws.recordPosition("/w/proj", "/w/proj/p204.md", { anchor: 204, head: 204, top: 0 });
    expect(kv.data.get("tw.home:/w/proj")).toBe(before);
    ws.recordPosition("/nowhere", "/nowhere/x.md", { anchor: 1, head: 1, top: 0 });
    expect(kv.data.has("tw.home:/nowhere")).toBe(false);
  });
});
