// End to end on the real application under a private Xvfb with a temporary HOME: the mini-window
// shortcut shrinks the window to 600 × 480 at its place, and pressed again restores the size it had.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, openXdoSession, waitFor } from "./support/real_app.mjs";

const { skip } = appUnderTest();

let s;

after(async () => {
  await s?.close();
});

/** The window's position and size as the X server reports them. */
function geometry() {
  const text = s.xdo("getwindowgeometry", s.win);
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
  s = await openXdoSession({ prefix: "tw-window-e2e-" });
  const folder = path.join(s.home, "notes");
  fs.mkdirSync(folder);
  const doc = path.join(folder, "note.md");
  fs.writeFileSync(doc, "# Note\n\ntext\n");

  await s.launch(doc);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }
  const before = await waitFor("the window's geometry", geometry);
  assert.ok(before.width > 600 + 1 && before.height > 480 + 1, `a window larger than the mini size: ${JSON.stringify(before)}`);

  s.click(600, 300);
  s.key("ctrl+alt+m");
  const mini = await waitFor(
    "the mini window",
    () => {
      const g = geometry();
      return g && g.width === 600 && g.height === 480 ? g : null;
    },
    15000,
  ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(geometry())}\n${s.output()}`));
  assert.deepEqual({ x: mini.x, y: mini.y }, { x: before.x, y: before.y }, "the mini window stays at its place");

  s.key("ctrl+alt+m");
  await waitFor(
    "the former size",
    () => {
      const g = geometry();
      return g && g.width === before.width && g.height === before.height;
    },
    15000,
  ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(geometry())}\n${s.output()}`));
  assert.deepEqual(geometry(), before);
});
