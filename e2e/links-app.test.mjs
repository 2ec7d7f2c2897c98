// Following a link in the real application, under a private Xvfb with a temporary HOME: `twick
// open` shows a document that is one long relative link (to a file whose name holds a blank,
// percent-encoded) in a folder below, a Control-click in the middle of the text column lands on it, and the linked
// file opens as a second tab, as `twick status` reports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appStatus, appUnderTest, endAndRemove, launchWithDocument, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";

const { root, bin, twick, skip } = appUnderTest();
const artifacts = path.join(root, "e2e/artifacts");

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

test("Control-click on a relative link opens the linked file as a second tab", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-links-e2e-"));
  const folder = path.join(home, "notes");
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

  const launched = await launchWithDocument({ bin, twick, home, display, doc });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output } = launched;
  assert.deepEqual(appStatus({ twick, env: env() })?.tabs?.map((tab) => tab.path ?? tab), [doc]);

  const geometry = xdo("getwindowgeometry", "--shell", win);
  const width = Number(/WIDTH=(\d+)/.exec(geometry)?.[1]);
  const height = Number(/HEIGHT=(\d+)/.exec(geometry)?.[1]);
  assert.ok(width > 0 && height > 0, geometry);
  xdo("windowactivate", "--sync", win);
  // A plain click gives the editor the focus; the press with Control held then follows the link.
  xdo("mousemove", "--window", win, String(Math.round(width / 2)), String(Math.round(height / 3)), "click", "1");
  xdo("mousemove", "--window", win, String(Math.round(width / 2)), String(Math.round(height / 4)));
  // Through the X test extension (no --window), so that the press carries the held key.
  xdo("keydown", "ctrl");
  xdo("click", "1");
  xdo("keyup", "ctrl");

  await waitFor("the linked file shown", () => appStatus({ twick, env: env() })?.active === other, 20000);
  const status = appStatus({ twick, env: env() });
  assert.deepEqual(status.tabs.map((tab) => tab.path ?? tab), [doc, other], output());
  fs.mkdirSync(artifacts, { recursive: true });
  spawnSync("import", ["-window", "root", path.join(artifacts, "links-app.png")], { env: env() });
});
