// Following a link in the real application, under a private Xvfb with a temporary HOME: `twick
// open` shows a document that is one long relative link (to a file whose name holds a blank,
// percent-encoded) in a folder below, a Control-click in the middle of the text column lands on it, and the linked
// file opens as a second tab, as `twick status` reports.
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

test("Control-click on a relative link opens the linked file as a second tab", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-links-e2e-" });
  const folder = path.join(s.home, "notes");
  fs.mkdirSync(path.join(folder, "sub"), { recursive: true });
  // A git root, so that a file in a folder below it opens in the same home (a passing home would
  // be the document's own folder, and the linked file would take another home with its own tabs).
  fs.mkdirSync(path.join(folder, ".git"));
  const doc = path.join(folder, "index.md");
  const other = path.join(folder, "sub", "the plan.md");
  fs.writeFileSync(other, "# The plan\n");
  // A link long enough to cover the text column over many lines, so that a press in the middle of
  // the window lands on it whatever the window's size.
  fs.writeFileSync(doc, `[${"open the plan ".repeat(120).trim()}](sub/the%20plan.md)\n`);

  await s.launch(doc);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }
  assert.deepEqual(s.status()?.tabs?.map((tab) => tab.path ?? tab), [doc]);

  const geometry = s.xdo("getwindowgeometry", "--shell", s.win);
  const width = Number(/WIDTH=(\d+)/.exec(geometry)?.[1]);
  const height = Number(/HEIGHT=(\d+)/.exec(geometry)?.[1]);
  assert.ok(width > 0 && height > 0, geometry);
  // A plain click gives the editor the focus; the press with Control held then follows the link.
  s.click(Math.round(width / 2), Math.round(height / 3));
  s.xdo("mousemove", "--window", s.win, String(Math.round(width / 2)), String(Math.round(height / 4)));
  // Through the X test extension (no --window), so that the press carries the held key.
  s.xdo("keydown", "ctrl");
  s.xdo("click", "1");
  s.xdo("keyup", "ctrl");

  await waitFor("the linked file shown", () => s.status()?.active === other, 20000);
  const status = s.status();
  assert.deepEqual(status.tabs.map((tab) => tab.path ?? tab), [doc, other], s.output());
  s.shot("links-app.png");
});
