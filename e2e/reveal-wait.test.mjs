// End to end on the real application under a private Xvfb with a temporary HOME: `twick reveal`
// with a heading is answered once the window has looked for it (0 when found, 1 with the error when
// not, in the open document and in a closed one), and `twick --wait` on a file the editor cannot
// load (a named pipe) ends at once as discarded instead of waiting for a tab that never opens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, launchWithDocument, readText, startXvfb, waitFor } from "./support/real_app.mjs";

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

/** Runs twick to its end (at most `limitMs`); resolves to {status, stdout, stderr, ms}. */
function runTwick(args, limitMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(twick, args, { env: appEnv(home, display), stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), limitMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ status: code, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

test("reveal answers found and not found; --wait on a pipe ends as discarded", { timeout: 180_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-reveal-e2e-"));
  const folder = path.join(home, "notes");
  fs.mkdirSync(folder);
  const guide = path.join(folder, "guide.md");
  fs.writeFileSync(guide, "# Guide\n\n## Setup\n\n### Install\n\nsteps\n\n## Usage\n\n### Install\n\nmore\n");
  const other = path.join(folder, "other.md");
  fs.writeFileSync(other, "# Other\n\n## Notes\n\none\n\n## Notes\n\ntwo\n");

  const launched = await launchWithDocument({ bin, twick, home, display, doc: guide });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const appOutput = launched.output;

  // The reveals are answered by the window well before the native side's own 10 s bound, which
  // would answer not found and log it.
  const cases = [
    { name: "a heading path in the open document", file: guide, heading: "Usage::Install", status: 0 },
    { name: "an ordinal in a closed document", file: other, heading: "Notes#2", status: 0 },
    { name: "a missing heading", file: guide, heading: "Nowhere", status: 1 },
  ];
  for (const c of cases) {
    const r = await runTwick(["reveal", c.file, c.heading], 30_000);
    assert.equal(r.status, c.status, `${c.name}: ${JSON.stringify(r)}\n${appOutput()}`);
    assert.ok(r.ms < 9_000, `${c.name}: answered after ${r.ms} ms, not by the window`);
    if (c.status === 1) {
      assert.match(r.stderr, /heading not found: 'Nowhere' \(file opened, viewport unchanged\)/);
    }
  }
  const log = path.join(home, ".local/state/com.fenwold.tarnwick/tarnwick.log");
  assert.doesNotMatch(readText(log), /reveal \d+ had no answer/);

  // A named pipe is no document: the edit session ends as discarded (exit 3) without anyone
  // pressing Done or Discard, and without the application ever blocking on the pipe.
  const pipe = path.join(folder, "message.pipe");
  assert.equal(spawnSync("mkfifo", [pipe]).status, 0);
  const waited = await runTwick(["--wait", "--source", "e2e", pipe], 30_000);
  assert.equal(waited.status, 3, `${JSON.stringify(waited)}\n${appOutput()}`);
  assert.ok(waited.ms < 10_000, `--wait took ${waited.ms} ms`);

  // The application still answers afterwards.
  await waitFor("twick status", () => /"running":true/.test(spawnSync(twick, ["status", "--json"], { env: appEnv(home, display), encoding: "utf8" }).stdout));
});
