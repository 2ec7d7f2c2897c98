// End to end on the real application under a private Xvfb with a temporary HOME: a document is
// opened with `twick open` and typed into; before the autosave has written the typed text, an
// agent's `read_section` through `twick mcp` already returns it (the window answers from its live
// buffer), and a `write_section` lands in the same buffer and then on disk with the user's text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, launchWithDocument, readText, sleep, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";
import { startMcp } from "./support/mcp.mjs";

const { bin, twick, skip } = appUnderTest();

let xvfb;
let display;
let app;
let mcp;
let home;

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
});

after(async () => {
  await endAndRemove({ apps: [mcp, app], homes: [home] });
  xvfb?.kill();
});

const env = () => appEnv(home, display);
const xdo = (...args) => xdotool(env(), ...args);
const read = readText;

test("an agent reads and writes the live, unsaved buffer of the open document", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-bridge-e2e-"));
  const folder = path.join(home, "notes-folder");
  fs.mkdirSync(folder);
  const notes = path.join(folder, "notes.md");
  fs.writeFileSync(notes, "# Notes\n\n## Plan\n\nfirst\n");

  const launched = await launchWithDocument({ bin, twick, home, display, doc: notes });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output: appOutput } = launched;

  const server = startMcp(twick, env(), 15000);
  mcp = server.child;
  await server.init();

  // Typed at the end of the "Plan" section; the autosave writes it 1.5 s after the last key.
  xdo("windowactivate", "--sync", win);
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  xdo("type", "--window", win, "--delay", "20", "typed");
  // The keys reach the page a little after xdotool returns; read until the last one shows (well
  // inside the autosave's 1.5 s) and check the file around that read.
  let onDiskBefore;
  let reading;
  let onDiskAfter;
  for (const end = Date.now() + 1000; ; ) {
    onDiskBefore = read(notes);
    reading = await server.tool("read_section", { path: notes, heading: "Plan" });
    onDiskAfter = read(notes);
    if (reading.isError || /typed$/.test(reading.value.content) || Date.now() > end) break;
    await sleep(50);
  }
  assert.equal(reading.isError, false, JSON.stringify(reading.value));
  assert.match(reading.value.content, /first\ntyped$/, appOutput());
  // The answer came from the window's buffer: the file did not hold the typed text yet.
  assert.doesNotMatch(onDiskBefore, /typed/);
  assert.doesNotMatch(onDiskAfter, /typed/, "the autosave ran before the read answered; nothing was shown");

  const writing = await server.tool("write_section", {
    path: notes,
    heading: "Plan",
    operation: "append",
    content: "from the agent",
  });
  assert.equal(writing.isError, false, JSON.stringify(writing.value));
  await waitFor("the agent's text on disk", () => read(notes).includes("from the agent"), 15000);
  assert.equal(read(notes), "# Notes\n\n## Plan\n\nfirst\ntyped\n\nfrom the agent\n");

  // Another document is not the active one: the native side reads it from disk.
  const other = path.join(folder, "other.md");
  fs.writeFileSync(other, "# Other\n\nbody\n");
  const otherRead = await server.tool("read_section", { path: other, heading: "Other" });
  assert.equal(otherRead.value.content, "# Other\n\nbody\n");
});
