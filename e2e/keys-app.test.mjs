// End to end on the real application under a private Xvfb with a temporary HOME: Enter and Tab
// typed into a list with xdotool continue, indent and end list items, and the autosave writes the
// resulting Markdown to disk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, launchWithDocument, readText, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";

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

test("Enter and Tab in a list reach the file on disk after the autosave", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-keys-e2e-"));
  const folder = path.join(home, "notes-folder");
  fs.mkdirSync(folder);
  const doc = path.join(folder, "list.md");
  fs.writeFileSync(doc, "# List\n\n- one");

  const launched = await launchWithDocument({ bin, twick, home, display, doc });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output } = launched;
  xdo("windowactivate", "--sync", win);
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  const type = (text) => xdo("type", "--window", win, "--delay", "40", text);
  const key = (name) => xdo("key", "--window", win, name);

  key("Return"); // a new item
  type("two");
  key("Tab"); // indented under "one" (a list without nested items indents with a tab)
  key("Return"); // continues the nested item
  type("three");
  key("Return");
  key("Return"); // the empty nested item moves out a level
  type("four");
  key("Return");
  key("Return"); // the empty top-level item ends the list
  type("end");

  const want = "# List\n\n- one\n\t- two\n    - three\n- four\nend";
  await waitFor("the list on disk", () => readText(doc).endsWith("end"), 15000);
  fs.mkdirSync(artifacts, { recursive: true });
  spawnSync("import", ["-window", "root", path.join(artifacts, "keys-app.png")], { env: env() });
  assert.equal(readText(doc), want, output());
});
