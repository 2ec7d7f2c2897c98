// End to end on the real application under a private Xvfb with a temporary HOME: Ctrl+B bolds the
// word selected with the keyboard (the autosave writes the markers to disk), Ctrl+B again takes them
// away, and Ctrl+Shift+C puts the selection on the X clipboard as plain text (read back with xclip).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, have, launchWithDocument, readText, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";

const { bin, twick, skip: appSkip } = appUnderTest();
const skip = appSkip || (have("xclip") ? false : "xclip is not installed (scripts/setup.sh installs it)");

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
const clipboard = () => spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: env(), encoding: "utf8", timeout: 5000 }).stdout ?? "";

test("Ctrl+B toggles bold on the selection and Ctrl+Shift+C copies it as plain text", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-format-e2e-"));
  const folder = path.join(home, "notes");
  fs.mkdirSync(folder);
  const notes = path.join(folder, "format.md");
  fs.writeFileSync(notes, "# Notes\n\n- a [link](https://example.com) here\n\nhello world");

  const launched = await launchWithDocument({ bin, twick, home, display, doc: notes });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output } = launched;
  xdo("windowactivate", "--sync", win);
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  xdo("key", "--window", win, "ctrl+shift+Left");
  xdo("key", "--window", win, "ctrl+b");
  await waitFor("the bold word on disk", () => readText(notes).endsWith("hello **world**"), 15000);
  assert.equal(readText(notes), "# Notes\n\n- a [link](https://example.com) here\n\nhello **world**", output());

  // The selection stays on the word inside its markers: a second Ctrl+B takes them away.
  xdo("key", "--window", win, "ctrl+b");
  await waitFor("the markers gone from disk", () => readText(notes).endsWith("hello world"), 15000);

  // A clipboard holding something else first, so that the copy is seen to replace it.
  spawnSync("sh", ["-c", "printf before | xclip -selection clipboard"], { env: env(), stdio: "ignore", timeout: 5000 });
  await waitFor("the seeded clipboard", () => clipboard() === "before", 5000);
  xdo("key", "--window", win, "ctrl+a");
  xdo("key", "--window", win, "ctrl+shift+c");
  await waitFor("the plain text on the X clipboard", () => clipboard() === "Notes\n\n• a link here\n\nhello world", 15000).catch((e) => {
    throw new Error(`${e.message}; clipboard holds ${JSON.stringify(clipboard())}\n${output()}`);
  });
  // Copying changed nothing in the document.
  assert.equal(readText(notes), "# Notes\n\n- a [link](https://example.com) here\n\nhello world");
});
