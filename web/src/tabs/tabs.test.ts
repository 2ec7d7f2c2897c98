import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage, type HomeMemory } from "../homes/memory";
import { notices } from "../lib/notices";
import { Workspace } from "../workspace/workspaceStore";

let double: IpcDouble;
let kv: ReturnType<typeof mapStorage>;
let disk: FakeDisk;

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  disk.files.set("/w/proj/d/a.md", "a");
  disk.gitRoots.add("/w/proj");
  for (const n of ["a", "b", "c"]) disk.files.set(`/w/proj/${n}.md`, n);
  kv = mapStorage();
  notices.clear();
});

const memoryOf = (root: string): HomeMemory => JSON.parse(kv.data.get("tw.home:" + root)!);
const trayFiles = () =>
  (double.callsOf("sync_tray_state").at(-1)!.args.homes as { files: { path: string }[] }[])[0].files.map((f) => f.path);

describe("moving remembered positions", () => {
  it("moves the home's entries under a renamed folder, keeps their order and tells the tray", async () => {
    const clock = manualScheduler(1_000);
    const ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
    ws.setDefaultRoot("/home/u/Tarnwick");
    expect(await ws.openPath("/w/proj/d/a.md", { pin: true })).toBe(true);
    ws.recordPosition("/w/proj", "/w/proj/d/a.md", { anchor: 1, head: 1, top: 0 });
    ws.recordPosition("/w/proj", "/w/proj/other.md", { anchor: 2, head: 2, top: 0 });
    ws.recordPosition("/w/proj", "/w/proj/d/b.md", { anchor: 3, head: 3, top: 0 });
    clock.advance(0);
    const calls = double.callsOf("sync_tray_state").length;
    ws.movePositions("/w/proj/d", "/w/proj/e");
    clock.advance(0);
    expect(Object.keys(memoryOf("/w/proj").positions!)).toEqual(["/w/proj/e/a.md", "/w/proj/other.md", "/w/proj/e/b.md"]);
    expect(memoryOf("/w/proj").positions!["/w/proj/e/b.md"]).toEqual({ anchor: 3, head: 3, top: 0 });
    expect(double.callsOf("sync_tray_state").length).toBe(calls + 1);
    expect(trayFiles()).toContain("/w/proj/e/b.md");
    expect(trayFiles()).not.toContain("/w/proj/d/b.md");
    // Nothing under the path: the memory is not written again and the tray is not told.
    const before = kv.data.get("tw.home:/w/proj");
    ws.movePositions("/w/proj/gone", "/w/proj/new");
    clock.advance(0);
    expect(kv.data.get("tw.home:/w/proj")).toBe(before);
    expect(double.callsOf("sync_tray_state").length).toBe(calls + 1);
  });
});

describe("closing the tabs of deleted files", () => {
  const P = (n: string) => `/w/proj/${n}.md`;
  interface Case {
    name: string;
    open: string[];
    /** The document shown before the delete (the last one opened when absent). */
    active?: string;
    session?: string;
    gone: string[];
    tabs: string[];
    shown: string | null;
    spared?: boolean;
  }
  const cases: Case[] = [
    { name: "the active tab in the middle: the tab now at its index opens", open: ["a", "b", "c"], active: "b", gone: ["b"], tabs: ["a", "c"], shown: "c" },
    { name: "the active tab at the end: the new last tab opens", open: ["a", "b", "c"], gone: ["c"], tabs: ["a", "b"], shown: "b" },
    { name: "a tab in the background: the document stays", open: ["a", "b", "c"], active: "c", gone: ["a"], tabs: ["b", "c"], shown: "c" },
    { name: "every tab but one: the one left opens", open: ["a", "b", "c"], active: "a", gone: ["a", "c"], tabs: ["b"], shown: "b" },
    { name: "the only open document stays open with its notice", open: ["a"], gone: ["a"], tabs: ["a"], shown: "a", spared: true },
    { name: "every open document: the active one stays", open: ["a", "b"], gone: ["a", "b"], tabs: ["b"], shown: "b", spared: true },
    { name: "an edit session's file is reported discarded", open: ["a", "b"], session: "a", active: "b", gone: ["a"], tabs: ["b"], shown: "b" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const clock = manualScheduler(1_000);
      const ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
      ws.setDefaultRoot("/home/u/Tarnwick");
      for (const n of c.open) {
        const session = n === c.session ? { waitId: 7 } : undefined;
        expect(await ws.openPath(P(n), session ? { session } : { pin: true })).toBe(true);
      }
      if (c.active) expect(await ws.openPath(P(c.active))).toBe(true);
      const shownBefore = ws.docs.state.path!;
      const closedBefore = ws.state.closed.length;
      // An unsaved edit of the shown document: a deleted file's buffer is never written back.
      ws.docs.onEdit("edited");
      await ws.closeTabsDiscard(c.gone.map(P));
      clock.advance(5_000);
      await new Promise((r) => setTimeout(r, 0));
      expect(ws.state.tabs.map((t) => t.path)).toEqual(c.tabs.map(P));
      expect(ws.docs.state.path).toBe(c.shown === null ? null : P(c.shown));
      expect(ws.state.closed.length).toBe(closedBefore);
      expect(memoryOf("/w/proj").tabs.map((t) => t.path)).toEqual(c.tabs.map(P));
      // The files themselves are left alone (the caller moved them to the Trash).
      for (const n of c.gone) if (P(n) !== shownBefore) expect(disk.files.get(P(n))).toBe(n);
      const notice = notices.notices.find((n) => n.key === "doc:" + shownBefore);
      if (c.spared) {
        // Nothing was written; the text stays in the editor, and the next edit writes the file again.
        expect(notice?.msg).toBe("The file was deleted or moved — its content stays in the editor; keep editing to recreate it at the original path");
        expect(ws.state.tabs[0].pinned).toBe(true);
        expect(ws.state.tabs[0].session).toBeUndefined();
        expect(ws.docs.state.currentContent).toBe("edited");
        expect(ws.docs.state.dirty).toBe(false);
        expect(disk.files.get(shownBefore)).toBe(shownBefore.slice("/w/proj/".length, -".md".length));
        disk.files.delete(shownBefore);
        ws.docs.onEdit("edited again");
        clock.advance(5_000);
        await ws.docs.writesSettled();
        expect(disk.files.get(shownBefore)).toBe("edited again");
      } else {
        expect(notice).toBeUndefined();
        const name = shownBefore.slice("/w/proj/".length, -".md".length);
        // A deleted document's unsaved edit is dropped, not written back; a kept one is saved.
        expect(disk.files.get(shownBefore)).toBe(c.gone.includes(name) ? name : "edited");
      }
      const completed = double.callsOf("session_complete").map((x) => x.args);
      expect(completed).toEqual(c.session ? [{ waitId: 7, outcome: "discarded" }] : []);
      expect(ws.sessions.size).toBe(0);
    });
  }
});
