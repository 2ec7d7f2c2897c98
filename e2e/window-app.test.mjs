// End to end on the real application under a private Xvfb with a temporary HOME: the mini-window
// shortcut shrinks the window to 600 × 480 at its place, and pressed again restores the size it had.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, launchWithDocument, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";

const { bin, twick, skip } = appUnderTest();

let xvfb;
let display;
let app;
let home;

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
});

after(async () => {
  await endAndRemove({ apps: [app], homes: [home] });
  xvfb?.kill();
});

const env = () => appEnv(home, display);
const xdo = (...args) => xdotool(env(), ...args);

/** The window's position and size as the X server reports them. */
function geometry(win) {
  const text = xdo("getwindowgeometry", win);
  const pos = /Position: (-?\d+),(-?\d+)/.exec(text);
  const size = /Geometry: (\d+)x(\d+)/.exec(text);
  if (!pos || !size) return null;
  return { x: Number(pos[1]), y: Number(pos[2]), width: Number(size[1]), height: Number(size[2]) };
}

test("mod+alt+m makes the mini window and restores the former size", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-window-e2e-"));
  const folder = path.join(home, "notes");
  fs.mkdirSync(folder);
  const doc = path.join(folder, "note.md");
  fs.writeFileSync(doc, "# Note\n\ntext\n");

  const launched = await launchWithDocument({ bin, twick, home, display, doc });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output } = launched;
  const before = await waitFor("the window's geometry", () => geometry(win));
  assert.ok(before.width > 600 + 1 && before.height > 480 + 1, `a window larger than the mini size: ${JSON.stringify(before)}`);

  xdo("windowactivate", "--sync", win);
  xdo("mousemove", "--window", win, "600", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+alt+m");
  const mini = await waitFor(
    "the mini window",
    () => {
      const g = geometry(win);
      return g && g.width === 600 && g.height === 480 ? g : null;
    },
    15000,
  ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(geometry(win))}\n${output()}`));
  assert.deepEqual({ x: mini.x, y: mini.y }, { x: before.x, y: before.y }, "the mini window stays at its place");

  xdo("key", "--window", win, "ctrl+alt+m");
  await waitFor(
    "the former size",
    () => {
      const g = geometry(win);
      return g && g.width === before.width && g.height === before.height;
    },
    15000,
  ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(geometry(win))}\n${output()}`));
  assert.deepEqual(geometry(win), before);
});
