import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage, type HomeMemory } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";

let double: IpcDouble;
let kv: ReturnType<typeof mapStorage>;

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double);
  disk.files.set("/w/proj/d/a.md", "a");
  disk.gitRoots.add("/w/proj");
  kv = mapStorage();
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
