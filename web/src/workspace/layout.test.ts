import { describe, expect, it } from "vitest";
import {
  defaultRegions,
  dragSplitter,
  dragWidth,
  leftToggleAction,
  planRegions,
  ratiosAfterDrag,
  readPanelLayout,
  readWindowFolded,
  restoreRegions,
  stackHeights,
  HEAD_PX,
  SPLITTER_PX,
  type Regions,
} from "./layout";
import { mapStorage } from "../homes/memory";
import { Workspace } from "./workspaceStore";

const offered = (id: string) => id !== "intercom" && id !== "terminal";
const widths = { left: 224, right: 320 };
const docked = (left: boolean, right: string[]): Regions => ({
  left: { docked: left, open: ["home", "files", "outline"] },
  right: { docked: right.length > 0, open: right },
  folded: [],
});

describe("which regions show", () => {
  it.each([
    // window, left docked, right panels, peek shown → left mode, right mode
    [1100, true, ["viewer"], false, "docked", "docked"],
    [1000, true, ["viewer"], false, "hidden", "docked"],
    [1000, true, ["viewer"], true, "floating", "docked"],
    [700, true, ["viewer"], false, "hidden", "floating"],
    [705, true, [], false, "docked", "hidden"],
    [703, true, [], false, "hidden", "hidden"],
    [1100, false, [], true, "floating", "hidden"],
    [1100, true, ["terminal"], false, "docked", "hidden"],
  ] as const)("at %i px (left docked %s, right %j, peek %s): left %s, right %s", (w, left, right, peek, l, r) => {
    const plan = planRegions(w, docked(left, [...right]), widths, offered, peek);
    expect([plan.left.mode, plan.right.mode]).toEqual([l, r]);
  });

  it("leaves the editor 556 px beside both sides in an 1100 px window", () => {
    const plan = planRegions(1100, docked(true, ["viewer"]), widths, offered, false);
    expect(plan.left.canDock).toBe(true);
    expect(1100 - widths.left - widths.right).toBe(556);
  });
});

describe("the left-region toggle", () => {
  it.each([
    [true, true, false, "undock"],
    [true, false, true, "undock"],
    [false, true, false, "dock"],
    [false, true, true, "dock"],
    [false, false, true, "resetPeek"],
    [false, false, false, "pinPeek"],
  ] as const)("shown %s, can dock %s, pinned %s → %s", (shown, canDock, pinned, action) => {
    expect(leftToggleAction(shown, canDock, pinned)).toBe(action);
  });
});

describe("side widths", () => {
  it.each([
    ["left", 302, 1100, 0, 302],
    ["left", 100, 1100, 0, 180],
    ["left", 900, 1100, 0, 480],
    ["left", 400, 1100, 320, 300],
    ["left", 400, 600, 0, 180],
    ["right", 500, 1200, 224, 496],
    ["right", 200.4, 1200, 0, 260],
    ["right", 333.6, 1200, 0, 334],
  ] as const)("%s wanted %d in %d px beside %d px: %d", (side, wanted, win, other, got) => {
    expect(dragWidth(side, wanted, win, other)).toBe(got);
  });
});

describe("the stack", () => {
  const three = (folded: string[] = [], naturals: Record<string, number> = {}) =>
    ["home", "files", "outline"].map((id) => ({
      id,
      folded: folded.includes(id),
      minHeight: id === "files" ? 96 : 72,
      natural: naturals[id],
    }));

  it("shares the height by ratios, folded panels showing their heads", () => {
    const h = stackHeights(three(["home"]), { files: 2, outline: 1 }, 600, null);
    expect(h[0]).toBe(HEAD_PX);
    const rest = 600 - HEAD_PX - SPLITTER_PX;
    expect(h[1]).toBe(Math.round((rest * 2) / 3));
    expect(h[2]).toBe(Math.round(rest / 3));
  });

  it("counts a missing or bad ratio as the average of the valid ones", () => {
    const h = stackHeights(three(), { home: 1, files: 3, outline: -2 }, 612, null);
    // Ratios 1, 3 and (1 + 3) / 2 = 2 over 612 − 2 splitters.
    expect(h).toEqual([100, 300, 200]);
  });

  it("keeps each panel between min(minimum, natural) and its natural height", () => {
    const h = stackHeights(three([], { home: 50, outline: 120 }), {}, 700, null);
    expect(h[0]).toBe(50);
    expect(h[2]).toBe(120);
    expect(h[1]).toBe(700 - 2 * SPLITTER_PX - 50 - 120);
  });

  it("gives a maximized panel everything but the others' heads", () => {
    const panels = [
      { id: "viewer", folded: false, minHeight: 160 },
      { id: "terminal", folded: false, minHeight: 160 },
    ];
    expect(stackHeights(panels, {}, 500, "terminal")).toEqual([HEAD_PX, 500 - HEAD_PX]);
  });

  it.each([
    [200, 300, 72, 96, 50, [250, 250]],
    [200, 300, 72, 96, 500, [404, 96]],
    [200, 300, 72, 96, -500, [72, 428]],
    [50, 60, 72, 96, 10, null],
  ] as const)("a drag of %d/%d (minimums %d/%d) by %d gives %j", (a, b, ma, mb, d, got) => {
    expect(dragSplitter(a, b, ma, mb, d)).toEqual(got);
  });

  it("scales a folded panel's ratio with the sharing panels after a drag", () => {
    // Old ratios sum to 4 for the sharing panels; their heights now sum to 400: scale 100.
    const r = ratiosAfterDrag({ files: 250, outline: 150 }, ["home"], { home: 0.5, files: 3, outline: 1 });
    expect(r).toEqual({ files: 250, outline: 150, home: 50 });
  });
});

describe("stored layout", () => {
  it.each([
    [null, ["home"]],
    ["not json", ["home"]],
    ['{"a":1}', ["home"]],
    ["[]", []],
    ['["home","files","bogus"]', ["home"]],
  ])("window folds from %j are %j", (raw, folded) => {
    expect(readWindowFolded(raw)).toEqual(folded);
  });

  it.each([
    ['{"regionWidth":{"left":9999,"right":"x"},"stackRatios":{"left":{"files":2,"outline":-1,"home":"a"},"right":7}}', { left: 480, right: 320 }, { files: 2 }],
    ["garbage", null, null],
    ['{"regionWidth":{"left":300.6}}', { left: 301, right: 320 }, {}],
  ])("panel layout %s", (raw, width, leftRatios) => {
    const l = readPanelLayout(raw);
    if (width === null) expect(l).toBeNull();
    else {
      expect(l!.regionWidth).toEqual(width);
      expect(l!.stackRatios.left).toEqual(leftRatios);
    }
  });

  it.each([
    [{ left: { docked: true, open: [] }, right: { docked: true, open: ["viewer", "home", 3] }, folded: ["home", "outline", 1] }, false, false, {
      left: { docked: true, open: ["home", "files", "outline"] },
      right: { docked: true, open: ["viewer"] },
      folded: ["outline"],
    }],
    [{ left: "x" }, true, false, { ...defaultRegions(), left: { docked: true, open: ["home", "files", "outline"] } }],
    [undefined, false, true, { ...defaultRegions(), right: { docked: true, open: ["intercom"] } }],
  ])("regions restored from %j (sidebar %s, agent sidebar %s)", (stored, sidebar, agent, want) => {
    expect(restoreRegions(stored, sidebar, agent)).toEqual(want);
  });
});

describe("widths at start", () => {
  it.each([
    [{}, { left: 224, right: 320 }],
    [{ "tw.ui.sidebarWidth": "300" }, { left: 300, right: 320 }],
    [{ "tw.ui.sidebarWidth": "9000" }, { left: 480, right: 320 }],
    [
      {
        "tw.home.active": "/w/p",
        "tw.home:/w/p": JSON.stringify({ sidebar: { open: true, width: 250 }, agentSidebar: { open: false, width: 400 } }),
        "tw.ui.sidebarWidth": "300",
      },
      { left: 250, right: 400 },
    ],
    [{ "tw.ui.panelLayout": '{"regionWidth":{"left":200,"right":500}}', "tw.ui.sidebarWidth": "300" }, { left: 200, right: 500 }],
  ])("from %j: %j, stored at once", (stored, widths) => {
    const kv = mapStorage(stored as Record<string, string>);
    const ws = new Workspace({ kv });
    expect(ws.state.widths).toEqual(widths);
    expect(JSON.parse(kv.get("tw.ui.panelLayout")!).regionWidth).toEqual(widths);
  });
});
