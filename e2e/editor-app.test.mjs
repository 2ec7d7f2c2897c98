// End to end on the real application under a private Xvfb with a temporary HOME: `twick open`
// shows a document, text typed into the window reaches the file on disk through the autosave, and
// a change made to the file from outside shows in the editor (text typed after it is saved
// together with the outside change), and a second document opened from outside takes the keyboard
// without a click. A screenshot of the window is kept in e2e/artifacts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { waitPageHolds } from "./support/agents.mjs";
import { appEnv, appUnderTest, endAndRemove, launchWithDocument, readText, startXvfb, waitFor, waitShown, xdotool } from "./support/real_app.mjs";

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
const read = readText;

test("twick open, type, autosave to disk, and an outside change shown in the editor", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-editor-e2e-"));
  const folder = path.join(home, "notes-folder");
  fs.mkdirSync(folder);
  const notes = path.join(folder, "notes.md");
  fs.writeFileSync(notes, "# Notes\n");

  // The application is started here so that this test holds its process; `twick open` then hands
  // the document to it over the socket.
  const launched = await launchWithDocument({ bin, twick, home, display, doc: notes });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output: appOutput } = launched;
  xdo("windowactivate", "--sync", win);
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  xdo("type", "--window", win, "--delay", "40", "typed in the window");
  await waitFor("the typed text on disk", () => read(notes).includes("typed in the window"), 15000);
  assert.equal(read(notes), "# Notes\ntyped in the window");

  // A change from outside: the clean buffer reloads; text typed afterwards lands after it.
  fs.writeFileSync(notes, "# Notes\n\nchanged outside\n");
  await waitPageHolds(home, notes, "# Notes\n\nchanged outside\n");
  fs.mkdirSync(artifacts, { recursive: true });
  spawnSync("import", ["-window", "root", path.join(artifacts, "editor-app.png")], { env: env() });
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  xdo("type", "--window", win, "--delay", "40", "after");
  await waitFor("the second edit on disk", () => read(notes).includes("after"), 15000);
  assert.equal(read(notes), "# Notes\n\nchanged outside\nafter", appOutput());

  // Another document opened from outside takes the keyboard without a click: the editor focuses
  // it once it is shown.
  const other = path.join(folder, "other.md");
  fs.writeFileSync(other, "# Other\n");
  const opened = spawnSync(twick, ["open", other], { env: env(), encoding: "utf8", timeout: 20000 });
  assert.equal(opened.status, 0, `${opened.stdout}${opened.stderr}`);
  await waitShown({ twick, env: env(), doc: other });
  xdo("key", "--window", win, "ctrl+End");
  xdo("type", "--window", win, "--delay", "40", "no click");
  await waitFor("the edit of the other document on disk", () => read(other).includes("no click"), 15000);
  assert.equal(read(other), "# Other\nno click", appOutput());
  assert.equal(read(notes), "# Notes\n\nchanged outside\nafter");
});
