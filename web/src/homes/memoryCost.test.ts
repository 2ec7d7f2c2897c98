import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage, type HomeMemory } from "./memory";
import { homeMemory } from "./memoryFixture";
import { Workspace } from "../workspace/workspaceStore";

let double: IpcDouble;
let kv: ReturnType<typeof mapStorage>;

/** Twenty remembered homes of 200 positions each. */
function twentyHomes(): void {
  for (let h = 0; h < 20; h++) {
    const root = `/w/home${h}`;
    const positions: HomeMemory["positions"] = {};
    for (let p = 0; p < 200; p++) positions[`${root}/n${p}.md`] = { anchor: p, head: p, top: 0 };
    const m = homeMemory(root, {
      tabs: [{ path: `${root}/n0.md`, pinned: true, mode: "live" }],
      activePath: `${root}/n0.md`,
      lastActive: h + 1,
      positions,
    });
    kv.set("tw.home:" + root, JSON.stringify(m));
  }
}

beforeEach(() => {
  double = createIpcDouble({ insideShell: true });
  setIpcBackend(double);
  const disk = installFakeDisk(double);
  for (let h = 0; h < 20; h++) disk.files.set(`/w/home${h}/n0.md`, "x");
  disk.files.set("/w/home0/n1.md", "y");
  kv = mapStorage();
  twentyHomes();
});

afterEach(() => vi.restoreAllMocks());



describe("home memory writes", () => {
  it("parse no stored home again once read, and tell the tray once per burst, only when it changed", async () => {
    const clock = manualScheduler(1_000);
    const ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
    expect(await ws.enterHome("/w/home0")).toBe(true);
    clock.advance(0);
    const parse = vi.spyOn(JSON, "parse");
    const trayBefore = double.callsOf("sync_tray_state").length;
    ws.remember();
    ws.remember();
    ws.recordPosition("/w/home0", "/w/home0/n5.md", { anchor: 9, head: 9, top: 0 });
    expect(parse).not.toHaveBeenCalled();
    clock.advance(0);
    // The burst changed the tray's recent files once: one report.
    expect(double.callsOf("sync_tray_state").length).toBe(trayBefore + 1);
    ws.remember();
    clock.advance(0);
    // Nothing the tray shows changed: no report.
    expect(double.callsOf("sync_tray_state").length).toBe(trayBefore + 1);
  });

  it("writes the memory once when a tab opens", async () => {
    const clock = manualScheduler(1_000);
    const ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
    expect(await ws.enterHome("/w/home0")).toBe(true);
    const set = vi.spyOn(kv, "set");
    expect(await ws.openTab("/w/home0/n1.md", { pin: true })).toBe(true);
    expect(set.mock.calls.filter(([k]) => k === "tw.home:/w/home0")).toHaveLength(1);
  });
});
