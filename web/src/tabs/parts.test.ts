import { describe, expect, it } from "vitest";
import { mapStorage } from "../homes/memory";
import { ParkedStates, MAX_PARKED } from "./parked";
import { pushRecent, readRecent, MAX_RECENT, RECENT_KEY } from "./recent";
import { clampPosition, withMovedPositions, withPosition } from "./positions";
import { dropIndex, gapAt } from "./TabBar";

describe("parked editor states", () => {
  it("keeps the 19 most recently parked and drops the oldest", () => {
    const p = new ParkedStates<number>();
    for (let i = 0; i <= MAX_PARKED; i++) p.park(`/d/${i}.md`, i);
    expect(p.has("/d/0.md")).toBe(false);
    expect(p.paths()).toHaveLength(MAX_PARKED);
    // Parking again moves a path to the most recent place.
    p.park("/d/1.md", 1);
    p.park("/d/new.md", 99);
    expect(p.has("/d/1.md")).toBe(true);
    expect(p.has("/d/2.md")).toBe(false);
    expect(p.take("/d/1.md")).toBe(1);
    expect(p.has("/d/1.md")).toBe(false);
  });

  it("reads a leave mark once, and moves states and marks with a renamed folder", () => {
    const p = new ParkedStates<string>();
    p.mark("/a/x.md", "delete");
    p.park("/a/y.md", "y");
    p.park("/ab/z.md", "z");
    p.remap("/a", "/b");
    expect(p.takeMark("/b/x.md")).toBe("delete");
    expect(p.takeMark("/b/x.md")).toBe("park");
    expect(p.take("/b/y.md")).toBe("y");
    expect(p.take("/ab/z.md")).toBe("z");
  });
});

describe("recent files", () => {
  it("puts the newest first without duplicates, at most 20, ignoring malformed entries", () => {
    const kv = mapStorage({ [RECENT_KEY]: JSON.stringify(["/x.md", 3, null, "/y.md"]) });
    expect(readRecent(kv)).toEqual(["/x.md", "/y.md"]);
    pushRecent(kv, "/y.md");
    expect(readRecent(kv)).toEqual(["/y.md", "/x.md"]);
    for (let i = 0; i < 30; i++) pushRecent(kv, `/f${i}.md`);
    const list = readRecent(kv);
    expect(list).toHaveLength(MAX_RECENT);
    expect(list[0]).toBe("/f29.md");
    kv.data.set(RECENT_KEY, "{not json");
    expect(readRecent(kv)).toEqual([]);
  });
});

describe("positions", () => {
  it("moves an entry to the most recent place and reports whether it moved", () => {
    const start = { "/a": { anchor: 1, head: 1, top: 0 }, "/b": { anchor: 2, head: 2, top: 0 } };
    const r = withPosition(start, "/a", { anchor: 5, head: 6, top: 3 })!;
    expect(Object.keys(r.positions)).toEqual(["/b", "/a"]);
    expect(r.moved).toBe(true);
    expect(withPosition(r.positions, "/a", { anchor: 5, head: 6, top: 3 })).toBeNull();
    expect(withPosition(r.positions, "/a", { anchor: 7, head: 7, top: 3 })!.moved).toBe(false);
  });

  const at = (n: number) => ({ anchor: n, head: n, top: 0 });
  it.each([
    ["a file keeps its place in the order", { "/h/a.md": at(1), "/h/b.md": at(2) }, "/h/a.md", "/h/z.md", [["/h/z.md", 1], ["/h/b.md", 2]]],
    [
      "a folder moves what lies under it, not a sibling sharing its prefix",
      { "/h/d/x.md": at(1), "/h/dd/y.md": at(2), "/h/d/e/w.md": at(3) },
      "/h/d",
      "/h/n",
      [["/h/n/x.md", 1], ["/h/dd/y.md", 2], ["/h/n/e/w.md", 3]],
    ],
    ["a moved entry replaces one kept under its new path", { "/h/z.md": at(9), "/h/a.md": at(1) }, "/h/a.md", "/h/z.md", [["/h/z.md", 1]]],
    ["nothing under the path leaves all as it was", { "/h/a.md": at(1) }, "/h/q", "/h/r", [["/h/a.md", 1]]],
  ])("moving positions: %s", (_name, positions, from, to, expected) => {
    const moved = withMovedPositions(positions, from, to);
    expect(Object.entries(moved).map(([k, v]) => [k, v.anchor])).toEqual(expected);
  });

  it("clamps a remembered position to a shorter text", () => {
    expect(clampPosition({ anchor: 50, head: 3, top: 80 }, 10)).toEqual({ anchor: 10, head: 3, top: 10 });
  });
});

describe("tab dragging", () => {
  const middles = [50, 150, 250];
  it.each([
    [10, 0],
    [100, 1],
    [200, 2],
    [300, 3],
  ])("the gap under x=%i is %i", (x, gap) => {
    expect(gapAt(x, middles)).toBe(gap);
  });

  it.each([
    [0, 3, 2],
    [0, 1, 0],
    [2, 0, 0],
    [1, 2, 1],
  ])("a tab from %i released at gap %i lands at %i", (from, gap, to) => {
    expect(dropIndex(from, gap)).toBe(to);
  });
});
