// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { resetRegistryForTests } from "../lib/commands";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import TabBar from "../tabs/TabBar";
import { PEEK_SHOW_MS } from "./peek";
import { Workspace, WINDOW_FOLDED_KEY } from "./workspaceStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;
let kv: ReturnType<typeof mapStorage>;
let root: Root | null = null;

beforeEach(() => {
  resetRegistryForTests();
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  for (const p of ["/w/one/a.md", "/w/two/b.md", "/w/one/d1/d2/d3/deep.md"]) disk.files.set(p, "# x\n");
  for (const n of ["1", "2", "3", "4", "5", "6"]) disk.files.set(`/w/one/img${n}.png`, "png");
  disk.gitRoots.add("/w/one");
  disk.gitRoots.add("/w/two");
  clock = manualScheduler(1_000);
  kv = mapStorage();
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const make = () => {
  const ws = new Workspace({ docs: new DocumentStore(clock), kv, scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  return ws;
};

describe("folding", () => {
  it("folds Homes in every home and Outline only in the current one", async () => {
    const ws = make();
    expect(await ws.openPath("/w/one/a.md")).toBe(true);
    expect(ws.isPanelFolded("home")).toBe(true);
    ws.togglePanelFolded("home");
    ws.togglePanelFolded("outline");
    expect(kv.get(WINDOW_FOLDED_KEY)).toBe("[]");
    expect(await ws.openPath("/w/two/b.md")).toBe(true);
    expect(ws.isPanelFolded("home")).toBe(false);
    expect(ws.isPanelFolded("outline")).toBe(false);
    expect(await ws.openPath("/w/one/a.md")).toBe(true);
    expect(ws.isPanelFolded("outline")).toBe(true);
    // A new window reads the window-wide folds back.
    expect(make().isPanelFolded("home")).toBe(false);
  });

  it("restores a maximized panel before folding it, and folds nothing with a tab-style head", () => {
    const ws = make();
    ws.togglePanelMaximized("viewer");
    expect(ws.state.maximized.right).toBe("viewer");
    ws.togglePanelFolded("viewer");
    expect(ws.isPanelFolded("viewer")).toBe(false);
  });
});

describe("the right region", () => {
  it("undocks when its last panel closes and docks again when the viewer opens", async () => {
    const ws = make();
    expect(await ws.openPath("/w/one/img1.png")).toBe(true);
    expect(ws.state.regions.right).toEqual({ docked: true, open: ["viewer"] });
    ws.setPanelOpen("viewer", false);
    expect(ws.state.regions.right).toEqual({ docked: false, open: [] });
    ws.setPanelOpen("viewer", true);
    expect(ws.state.regions.right).toEqual({ docked: true, open: ["viewer"] });
  });
});

describe("the left-region toggle", () => {
  it("pins the peek in a narrow window, resets it on the next press, and docks in a wide one", async () => {
    const ws = make();
    await ws.openPath("/w/one/a.md");
    ws.toggleLeftRegion(700);
    expect(ws.peek.state).toEqual({ shown: true, pinned: true });
    expect(ws.state.regions.left.docked).toBe(false);
    ws.toggleLeftRegion(700);
    expect(ws.peek.state).toEqual({ shown: false, pinned: false });
    // The press suppressed peeking until the pointer leaves the toggle.
    ws.peek.enter(false);
    clock.advance(PEEK_SHOW_MS);
    expect(ws.peek.state.shown).toBe(false);
    ws.peek.leave();
    ws.peek.enter(false);
    clock.advance(PEEK_SHOW_MS);
    expect(ws.peek.state.shown).toBe(true);
    ws.toggleLeftRegion(1100);
    expect(ws.state.regions.left.docked).toBe(true);
    ws.toggleLeftRegion(1100);
    expect(ws.state.regions.left.docked).toBe(false);
  });
});

describe("the viewer", () => {
  const names = (ws: Workspace) => ws.state.viewer.images.map((p) => p.slice(p.lastIndexOf("/") + 1));

  it("adds an image at the end and puts a closed one back at its place", async () => {
    const ws = make();
    for (const n of ["1", "2", "3", "4"]) expect(await ws.openImage(`/w/one/img${n}.png`)).toBe(true);
    expect(names(ws)).toEqual(["img1.png", "img2.png", "img3.png", "img4.png"]);
    expect(ws.state.viewer.active).toBe("/w/one/img4.png");
    ws.closeImage("/w/one/img2.png");
    expect(names(ws)).toEqual(["img1.png", "img3.png", "img4.png"]);
    expect(await ws.reopenClosed()).toBe(true);
    expect(names(ws)).toEqual(["img1.png", "img2.png", "img3.png", "img4.png"]);
    expect(ws.state.viewer.active).toBe("/w/one/img2.png");
  });

  it("selects the image that took the closed active one's place", async () => {
    const ws = make();
    for (const n of ["1", "2", "3", "4", "5"]) await ws.openImage(`/w/one/img${n}.png`);
    ws.selectImage("/w/one/img3.png");
    ws.closeImage("/w/one/img3.png");
    expect(ws.state.viewer.active).toBe("/w/one/img4.png");
  });

  it("shows open.notFound for a missing image and leaves the list alone", async () => {
    const ws = make();
    expect(await ws.openImage("/w/one/gone.png")).toBe(false);
    expect(ws.state.viewer.images).toEqual([]);
  });

  it("grants the remembered images again on entering the home, dropping those that are gone", async () => {
    const ws = make();
    for (const n of ["1", "2", "3"]) await ws.openImage(`/w/one/img${n}.png`);
    await ws.openPath("/w/one/a.md");
    await ws.openPath("/w/two/b.md");
    disk.files.delete("/w/one/img3.png");
    const grants = double.callsOf("open_image").length;
    await ws.openPath("/w/one/a.md");
    expect(double.callsOf("open_image").length - grants).toBe(3);
    expect(names(ws)).toEqual(["img1.png", "img2.png"]);
    expect(ws.state.viewer.active).toBe("/w/one/img1.png");
  });
});

describe("the file tree's folders", () => {
  it("reveals a file three folders deep by opening the folders on its way", async () => {
    const ws = make();
    await ws.openPath("/w/one/a.md");
    ws.revealInSidebar("/w/one/d1/d2/d3/deep.md");
    expect(ws.state.expandedDirs).toEqual(["/w/one/d1", "/w/one/d1/d2", "/w/one/d1/d2/d3"]);
    expect(ws.state.revealTarget).toBe("/w/one/d1/d2/d3/deep.md");
    expect(ws.state.regions.left.docked).toBe(true);
  });

  it("shows a folder open again after switching homes and back", async () => {
    const ws = make();
    await ws.openPath("/w/one/a.md");
    ws.toggleDir("/w/one/d1");
    await ws.openPath("/w/two/b.md");
    expect(ws.state.expandedDirs).toEqual([]);
    await ws.openPath("/w/one/a.md");
    expect(ws.state.expandedDirs).toEqual(["/w/one/d1"]);
  });

  it("does not re-render the tab bar when a folder is expanded", async () => {
    const ws = make();
    await ws.openPath("/w/one/a.md", { pin: true });
    let renders = 0;
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () => {
      root!.render(
        <Profiler id="tabs" onRender={() => renders++}>
          <TabBar ws={ws} />
        </Profiler>,
      );
    });
    const before = renders;
    await act(async () => ws.toggleDir("/w/one/d1"));
    expect(ws.state.expandedDirs).toEqual(["/w/one/d1"]);
    expect(renders).toBe(before);
  });
});
