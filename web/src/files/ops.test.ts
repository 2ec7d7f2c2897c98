import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { notices } from "../lib/notices";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { nameProblem, noteName, renameFileName } from "./names";
import { chooseNoteName, createFromQuery, newFromText, renameEntry, deleteEntry, untitledFlow } from "./ops";

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;

const MARCH_7 = new Date(2025, 2, 7, 10, 0, 0).getTime();

function makeWorkspace(): Workspace {
  const ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  ws.docs.setUntitledFlow(() => untitledFlow(ws));
  return ws;
}

/** Runs the timers and the promise jobs they start until the condition holds. */
async function until(cond: () => boolean, stepMs = 100): Promise<void> {
  for (let i = 0; i < 200 && !cond(); i++) {
    clock.advance(stepMs);
    await new Promise((r) => setTimeout(r, 0));
  }
  expect(cond()).toBe(true);
}

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  disk.files.set("/home/u/Tarnwick/2025-03-07.md", "today");
  disk.files.set("/w/proj/a/x.md", "x");
  disk.files.set("/w/proj/ab/x.md", "y");
  disk.files.set("/w/proj/notes.md", "n");
  disk.gitRoots.add("/w/proj");
  clock = manualScheduler(MARCH_7);
  notices.clear();
});

describe("name rules", () => {
  it.each([
    ["plan", "plan.md"],
    ["  plan  ", "plan.md"],
    ["todo.txt", "todo.txt"],
    ["draft.", "draft..md"],
    ["v1.2", "v1.2"],
  ])("note name of %j is %j", (typed, name) => {
    expect(noteName(typed)).toBe(name);
  });

  it.each([
    ["cover", "photo.png", "cover.png"],
    ["cover.jpg", "photo.png", "cover.jpg"],
    ["plan", "notes.md", "plan.md"],
    ["plan.txt", "notes.md", "plan.txt"],
  ])("renaming %j over %j gives %j", (typed, old, name) => {
    expect(renameFileName(typed, old)).toBe(name);
  });

  it.each([
    ["Readme.MD", ["README.md"], {}, "An entry with this name already exists"],
    ["image.png", [], { creatingNote: true }, "A note can't have an image's name"],
    ["a:b", [], {}, "Name cannot contain / or :"],
    ["a/b", [], {}, "Name cannot contain / or :"],
    ["", [], {}, "Name cannot be empty"],
    ["   ", [], {}, "Name cannot be empty"],
    [".", [], {}, "Invalid name: ."],
    ["..", [], {}, "Invalid name: .."],
    ["README.md", ["README.md"], { own: "README.md" }, null],
    ["readme.md", ["README.md", "other.md"], { own: "README.md" }, null],
    ["other.md", ["README.md", "other.md"], { own: "README.md" }, "An entry with this name already exists"],
    ["fresh.md", ["README.md"], {}, null],
  ] as const)("%j among %j (%j) is refused with %j", (name, siblings, check, problem) => {
    expect(nameProblem(name, siblings, check)).toBe(problem);
  });
});

describe("new-note names", () => {
  it("takes the next free date name in the default home and Untitled in another", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/home/u/Tarnwick", { kind: "default" });
    expect(await chooseNoteName(ws)).toBe("2025-03-07 2.md");
    await ws.enterHome("/w/proj", { kind: "git" });
    expect(await chooseNoteName(ws)).toBe("Untitled.md");
    disk.files.set("/w/proj/Untitled.md", "");
    expect(await chooseNoteName(ws)).toBe("Untitled 2.md");
    const lookups = double.callsOf("paths_exist").at(-1)!.args.paths as string[];
    expect(lookups).toHaveLength(100);
    expect(lookups.at(-1)).toBe("/w/proj/Untitled 100.md");
  });

  it("falls back to the time when all 100 names are taken", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "git" });
    disk.files.set("/w/proj/Untitled.md", "");
    for (let n = 2; n <= 100; n++) disk.files.set(`/w/proj/Untitled ${n}.md`, "");
    expect(await chooseNoteName(ws)).toBe(`Untitled ${MARCH_7}.md`);
  });
});

describe("moving and deleting entries", () => {
  it("moves what lies under a renamed folder, not what merely shares its prefix", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a/x.md", { pin: true });
    await ws.openPath("/w/proj/ab/x.md", { pin: true });
    ws.expandDirs(["/w/proj/a", "/w/proj/ab"]);
    const renamed = await renameEntry(ws, { path: "/w/proj/a", is_dir: true }, "b");
    expect(renamed).toBe("/w/proj/b");
    expect(ws.state.tabs.map((t) => t.path)).toEqual(["/w/proj/b/x.md", "/w/proj/ab/x.md"]);
    expect(ws.state.expandedDirs).toEqual(["/w/proj/b", "/w/proj/ab"]);
    expect(ws.docs.state.path).toBe("/w/proj/ab/x.md");
  });

  it("keeps the active document open under its folder's new name, saved first", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a/x.md", { pin: true });
    ws.docs.onEdit("x edited");
    await renameEntry(ws, { path: "/w/proj/a", is_dir: true }, "b");
    expect(disk.files.get("/w/proj/b/x.md")).toBe("x edited");
    expect(ws.docs.state.path).toBe("/w/proj/b/x.md");
  });

  it("tells the waiting client \"discarded\" when an edit session's file is deleted", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/notes.md", { session: { waitId: 41 } });
    await ws.openPath("/w/proj/a/x.md", { pin: true });
    await deleteEntry(ws, { path: "/w/proj/notes.md", isDir: false });
    expect(double.callsOf("session_complete").map((c) => c.args)).toEqual([{ waitId: 41, outcome: "discarded" }]);
    expect(ws.state.tabs.map((t) => t.path)).toEqual(["/w/proj/a/x.md"]);
  });
});

describe("create from query", () => {
  it("creates the note and its folders under the palette's folder", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "git" });
    expect(await createFromQuery(ws, "/w/proj", "plans/2025/q1")).toBe("/w/proj/plans/2025/q1.md");
    expect(disk.files.get("/w/proj/plans/2025/q1.md")).toBe("");
    expect(ws.docs.state.path).toBe("/w/proj/plans/2025/q1.md");
    expect(double.callsOf("home_refresh").map((c) => c.args.dir)).toEqual(["/w/proj/plans/2025", "/w/proj/plans", "/w/proj"]);
  });

  it.each(["a/../../x", "..", ".", "a/./b", "../x"])("refuses %j with INVALID_NAME and creates nothing", async (query) => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "git" });
    await expect(createFromQuery(ws, "/w/proj", query)).rejects.toMatchObject({ code: "INVALID_NAME" });
    expect(double.callsOf("create_note")).toHaveLength(0);
  });
});

describe("new note from a text", () => {
  it("keeps a text whose write failed in the opened note's buffer, unsaved, and autosave writes it", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "git" });
    disk.failWrites("/w/proj/Untitled.md", { code: "WRITE_FAILED", params: { path: "/w/proj/Untitled.md", detail: "disk full" } });
    await newFromText(ws, "clipped text");
    expect(ws.docs.state.path).toBe("/w/proj/Untitled.md");
    expect(ws.docs.state.currentContent).toBe("clipped text");
    expect(ws.docs.state.dirty).toBe(true);
    expect(ws.docs.state.saveError).not.toBeNull();
    expect(ws.state.renameRequest).toBe("/w/proj/Untitled.md");
    disk.failWrites("/w/proj/Untitled.md", null);
    await until(() => disk.files.get("/w/proj/Untitled.md") === "clipped text");
  });

  it("says so when the text is blank", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "git" });
    await newFromText(ws, "  ");
    expect(notices.notices.map((n) => n.msg)).toContain("The clipboard held no text — created an empty note");
    expect(ws.docs.state.path).toBe("/w/proj/Untitled.md");
  });
});

describe("the untitled buffer", () => {
  it("is saved as a note before a document opens over it", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "passing" });
    ws.docs.onEdit("hello");
    expect(await ws.openPath("/w/proj/notes.md")).toBe(true);
    expect(disk.files.get("/w/proj/Untitled.md")).toBe("hello");
    expect(ws.state.tabs.find((t) => t.path === "/w/proj/Untitled.md")?.pinned).toBe(true);
    expect(ws.docs.state.path).toBe("/w/proj/notes.md");
  });

  it("refuses the switch when the note cannot be written, and a retry reuses the note", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "passing" });
    disk.failWrites("/w/proj/Untitled.md", { code: "WRITE_FAILED", params: { path: "/w/proj/Untitled.md", detail: "disk full" } });
    ws.docs.onEdit("keep me");
    expect(await ws.openPath("/w/proj/notes.md")).toBe(false);
    expect(ws.docs.state.path).toBeNull();
    expect(ws.docs.state.currentContent).toBe("keep me");
    disk.failWrites("/w/proj/Untitled.md", null);
    expect(await ws.openPath("/w/proj/notes.md")).toBe(true);
    expect(disk.files.get("/w/proj/Untitled.md")).toBe("keep me");
    expect(disk.exists("/w/proj/Untitled 2.md")).toBe(false);
  });

  it("joins a run already under way instead of creating a second note", async () => {
    const ws = makeWorkspace();
    await ws.enterHome("/w/proj", { kind: "passing" });
    ws.docs.onEdit("a");
    const first = untitledFlow(ws);
    const second = untitledFlow(ws);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(double.callsOf("create_note")).toHaveLength(1);
    expect(ws.docs.state.path).toBe("/w/proj/Untitled.md");
  });
});
