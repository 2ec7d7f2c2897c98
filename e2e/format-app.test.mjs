// End to end on the real application under a private Xvfb with a temporary HOME: Ctrl+B bolds the
// word selected with the keyboard (the autosave writes the markers to disk), Ctrl+B again takes them
// away, and Ctrl+Shift+C puts the selection on the X clipboard as plain text (read back with xclip).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, have, openXdoSession, readText, waitFor } from "./support/real_app.mjs";

const { skip: appSkip } = appUnderTest();
const skip = appSkip || (have("xclip") ? false : "xclip is not installed (scripts/setup.sh installs it)");

let s;

after(async () => {
  await s?.close();
});

const clipboard = () => spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: s.env, encoding: "utf8", timeout: 5000 }).stdout ?? "";

test("Ctrl+B toggles bold on the selection and Ctrl+Shift+C copies it as plain text", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-format-e2e-" });
  const folder = path.join(s.home, "notes");
  fs.mkdirSync(folder);
  const notes = path.join(folder, "format.md");
  fs.writeFileSync(notes, "# Notes\n\n- a [link](https://example.com) here\n\nhello world");

  await s.launch(notes);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }
  s.click(700, 300);
  s.key("ctrl+End");
  s.key("ctrl+shift+Left");
  s.key("ctrl+b");
  await waitFor("the bold word on disk", () => readText(notes).endsWith("hello **world**"), 15000);
  assert.equal(readText(notes), "# Notes\n\n- a [link](https://example.com) here\n\nhello **world**", s.output());

  // The selection stays on the word inside its markers: a second Ctrl+B takes them away.
  s.key("ctrl+b");
  await waitFor("the markers gone from disk", () => readText(notes).endsWith("hello world"), 15000);

  // A clipboard holding something else first, so that the copy is seen to replace it.
  spawnSync("sh", ["-c", "printf before | xclip -selection clipboard"], { env: s.env, stdio: "ignore", timeout: 5000 });
  await waitFor("the seeded clipboard", () => clipboard() === "before", 5000);
  s.key("ctrl+a");
  s.key("ctrl+shift+c");
  await waitFor("the plain text on the X clipboard", () => clipboard() === "Notes\n\n• a link here\n\nhello world", 15000).catch((e) => {
    throw new Error(`${e.message}; clipboard holds ${JSON.stringify(clipboard())}\n${s.output()}`);
  });
  // Copying changed nothing in the document.
  assert.equal(readText(notes), "# Notes\n\n- a [link](https://example.com) here\n\nhello world");
});
