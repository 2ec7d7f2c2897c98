import { describe, expect, it } from "vitest";
import { HomeMemoryStore, mapStorage, validateMemory } from "./memory";
import { normalizePath, normalizeRoot, isInside, parentTail } from "./paths";
import { restoreRegions } from "../workspace/layout";
import { panelOrder } from "./HomesPanel";

const base = { root: "/r", kind: "opened", tabs: [], activePath: null, expandedDirs: [], sidebar: { open: true, width: 240 } };

describe("home memory records", () => {
  it.each([
    ["a valid record", base, true],
    ["an unknown kind", { ...base, kind: "other" }, false],
    ["a tab without pinned", { ...base, tabs: [{ path: "/r/a.md", mode: "live" }] }, false],
    ["a tab with an unknown mode", { ...base, tabs: [{ path: "/r/a.md", pinned: true, mode: "wysiwyg" }] }, false],
    ["a sidebar without width", { ...base, sidebar: { open: true } }, false],
    ["expandedDirs not an array", { ...base, expandedDirs: "x" }, false],
  ])("%s", (_n, value, ok) => {
    expect(validateMemory(value) !== null).toBe(ok);
  });

  it("reads an older skill mode as live, a missing activePath as null and cleans the viewer", () => {
    const m = validateMemory({
      ...base,
      tabs: [{ path: "/r/s.md", pinned: false, mode: "skill" }],
      activePath: 7,
      viewer: { images: ["/r/a.png", "/r/a.png", 3], active: "/r/b.png" },
      positions: { "/r/s.md": { anchor: 1, head: 2, top: 0 }, "/r/bad.md": { anchor: -1, head: 0, top: 0 } },
    })!;
    expect(m.tabs[0].mode).toBe("live");
    expect(m.activePath).toBeNull();
    expect(m.viewer).toEqual({ images: ["/r/a.png"], active: null });
    expect(m.positions).toEqual({ "/r/s.md": { anchor: 1, head: 2, top: 0 } });
    expect(m.addedAt).toBe(0);
  });

  it("deletes a malformed record and the active pointer naming it", () => {
    const kv = mapStorage({ "tw.home:/r": "{broken", "tw.home.active": "/r" });
    const store = new HomeMemoryStore(kv);
    expect(store.read("/r")).toBeNull();
    expect(kv.data.size).toBe(0);
  });

  it("survives a storage that refuses writes", () => {
    const kv = mapStorage();
    kv.set = () => {
      throw new Error("QuotaExceededError");
    };
    const store = new HomeMemoryStore(kv);
    expect(store.write(validateMemory(base)!)).toBe(false);
  });
});

describe("paths", () => {
  it.each([
    ["\\\\?\\C:\\work\\notes", "C:/work/notes"],
    ["\\\\?\\UNC\\server\\share", "//server/share"],
    ["/a/b/", "/a/b"],
    ["/", "/"],
  ])("normalises the root %s", (raw, root) => {
    expect(normalizeRoot(raw)).toBe(root);
  });

  it("tells what lies inside a root and names parent folders", () => {
    expect(isInside("/w/app/x.md", "/w/app")).toBe(true);
    expect(isInside("/w/apple/x.md", "/w/app")).toBe(false);
    expect(isInside("/anything", "/")).toBe(true);
    expect(normalizePath("a\\b")).toBe("a/b");
    expect(parentTail("/w/x/y/notes")).toBe("x/y");
    expect(parentTail("/x/y/notes")).toBe("/x/y");
    expect(parentTail("/tmp/x")).toBe("/tmp");
    expect(parentTail("/notes")).toBe("/");
  });
});

describe("layout of a home", () => {
  it.each([
    ["stored regions", { left: { docked: true, open: [] }, right: { docked: true, open: ["viewer", "bogus"] } }, false, false, { left: true, right: ["viewer"] }],
    ["no regions: the sidebar flag docks the left side", undefined, true, false, { left: true, right: [] }],
    ["no regions: the agent sidebar flag opens the intercom", undefined, false, true, { left: false, right: ["intercom"] }],
  ])("%s", (_n, stored, sidebar, agent, want) => {
    const r = restoreRegions(stored, sidebar, agent);
    expect(r.left).toEqual({ docked: want.left, open: ["home", "files", "outline"] });
    expect(r.right).toEqual({ docked: want.right.length > 0, open: want.right });
  });
});

describe("the Homes panel order", () => {
  it("sorts by when homes first appeared, ties by path", () => {
    const e = (path: string, addedAt: number) => ({ path, name: path, ambiguous: false, lastActive: 0, addedAt, current: false });
    expect(panelOrder([e("/b", 2), e("/c", 1), e("/a", 2)]).map((h) => h.path)).toEqual(["/c", "/a", "/b"]);
  });
});
