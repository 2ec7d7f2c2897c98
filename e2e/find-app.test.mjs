// End to end on the real application under a private Xvfb with a temporary HOME: Ctrl+F opens the
// find panel while the focus is on the tab bar, and a file with a lone CR keeps it through an
// autosave, with the same section hash whether an agent reads the live buffer or the file on disk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  appEnv,
  appStatus,
  appUnderTest,
  endAndRemove,
  launchWithDocument,
  readText,
  startXvfb,
  waitFor,
  waitShown,
  xdotool,
} from "./support/real_app.mjs";
import { startMcp } from "./support/mcp.mjs";

const { bin, twick, skip } = appUnderTest();

let xvfb;
let display;
let app;
let mcp;
let home;
let win;
let appOutput = () => "";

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

/** The section engines' content hash: 64-bit FNV-1a over the UTF-8 bytes, 16 hex digits. */
function fnv(text) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, "utf8")) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, "0");
}

let folder;

test("Ctrl+F after a click on the tab bar opens the find panel", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-find-e2e-"));
  folder = path.join(home, "notes-folder");
  fs.mkdirSync(folder);
  const hay = path.join(folder, "hay.md");
  fs.writeFileSync(hay, "# Hay\n\nneedle one\nneedle two\n");
  const launched = await launchWithDocument({ bin, twick, home, display, doc: hay });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  win = launched.win;
  appOutput = launched.output;

  xdo("windowactivate", "--sync", win);
  // The editor first, then the empty part of the tab bar beside the tab: the focus leaves the editor.
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("mousemove", "--window", win, "450", "20", "click", "1");
  // Ctrl+F opens the panel with the focus in its find field; Enter selects a match; Escape closes
  // the panel and gives the editor the focus, so the next key replaces the selected match. Without
  // the panel none of these keys would reach the document.
  xdo("key", "--window", win, "ctrl+f");
  xdo("type", "--window", win, "--delay", "40", "needle");
  xdo("key", "--window", win, "Return");
  xdo("key", "--window", win, "Escape");
  xdo("type", "--window", win, "--delay", "40", "X");
  await waitFor("the replaced match on disk", () => read(hay).includes("X"), 15000);
  assert.ok(
    ["# Hay\n\nX one\nneedle two\n", "# Hay\n\nneedle one\nX two\n"].includes(read(hay)),
    `${JSON.stringify(read(hay))}\n${appOutput()}`,
  );
});

test("a lone CR survives an autosave, and the live buffer and the file give one hash", { timeout: 120_000 }, async (t) => {
  if (skip || !win) {
    t.skip(skip ?? "the application did not start");
    return;
  }
  const cr = path.join(folder, "cr.md");
  fs.writeFileSync(cr, "a\r# B\nbody\n");
  const opened = spawnSync(twick, ["open", cr], { env: env(), encoding: "utf8", timeout: 20000 });
  assert.equal(opened.status, 0, `${opened.stdout}${opened.stderr}`);
  await waitShown({ twick, env: env(), doc: cr });

  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  xdo("type", "--window", win, "--delay", "40", "typed");
  await waitFor("the typed text on disk", () => read(cr).includes("typed"), 15000);
  const text = "a\r# B\nbody\ntyped";
  assert.equal(read(cr), text, appOutput());

  const server = startMcp(twick, env(), 15000);
  mcp = server.child;
  await server.init();

  // The document is the active one: the window answers from its live buffer.
  assert.equal(appStatus({ twick, env: env() })?.active, cr);
  const live = await server.tool("read_section", { path: cr });
  assert.equal(live.isError, false, JSON.stringify(live.value));
  assert.equal(live.value.content, text);
  assert.deepEqual(live.value.outline, []);
  assert.equal(live.value.baseHash, fnv(text));
  const liveB = await server.tool("read_section", { path: cr, heading: "B" });
  assert.equal(liveB.isError, true, JSON.stringify(liveB.value));

  // Closed: the native side reads the file.
  xdo("key", "--window", win, "ctrl+w");
  await waitFor("the tab closed", () => {
    const s = appStatus({ twick, env: env() });
    return s !== null && s.active !== cr && !JSON.stringify(s.tabs ?? []).includes(cr);
  }, 15000);
  const disk = await server.tool("read_section", { path: cr });
  assert.equal(disk.isError, false, JSON.stringify(disk.value));
  assert.equal(disk.value.baseHash, live.value.baseHash);
  assert.deepEqual(disk.value.outline, live.value.outline);
  assert.equal(read(cr), text);
});
