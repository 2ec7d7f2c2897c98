// End-to-end tests of the real application under a private Xvfb, each run in a temporary HOME:
// the window and the page's IPC round trip, the first launch's file arguments, the second launch's
// hand-over, the orphan sweep at start, and what closing the window does with `resident` on and off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, endAndRemove, have, sleep, startXvfb, waitFor } from "./support/real_app.mjs";

const root = process.env.TW_ROOT ?? path.resolve(import.meta.dirname, "..");
const bin = process.env.TW_APP_BIN ?? path.join(root, "build/bin/tarnwick");
const closeWindow = path.join(root, "e2e/support/close_window.py");
const artifacts = process.env.TW_E2E_ARTIFACTS ?? path.join(os.tmpdir(), "tw-e2e-artifacts");
const haveXvfb = have("Xvfb");
const skip = !fs.existsSync(bin) ? `no application binary at ${bin}` : !haveXvfb ? "Xvfb is not installed" : false;

let xvfb;
let display;
const started = [];
const homes = [];

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb("1400x900x24"));
});

after(async () => {
  await endAndRemove({ apps: started, homes });
  xvfb?.kill();
});

function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-e2e-"));
  homes.push(home);
  return home;
}

const env = (home) => appEnv(home, display);

function launch(home, cwd, args = []) {
  const proc = spawn(bin, args, { cwd, env: env(home), stdio: ["ignore", "pipe", "pipe"] });
  started.push(proc);
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  return { proc, exited, output: () => output };
}

const logFile = (home) => path.join(home, ".local/state/com.fenwold.tarnwick/tarnwick.log");
const logText = (home) => {
  try {
    return fs.readFileSync(logFile(home), "utf8");
  } catch {
    return "";
  }
};



// The reports of the embedded placeholder page ("perf placeholder <what> <json>"), if that page is
// the one built in.
function placeholderReports(home, what) {
  const out = [];
  for (const line of logText(home).split("\n")) {
    const m = line.match(/ perf placeholder (\S+) (.*)$/);
    if (m && m[1] === what) out.push(JSON.parse(m[2]));
  }
  return out;
}

async function waitReady(home, app) {
  try {
    const m = await waitFor("the setup log line", () => logText(home).match(/startup: builder setup reached at (\d+) ms/));
    // The page has called back through the bridge: a timing line arrived through perf_log.
    await waitFor("a perf line from the page", () => / perf /.test(logText(home)));
    return Number(m[1]);
  } catch (e) {
    // What the application printed (a sanitizer's report among it) says why it never got there.
    const exit = app.proc.exitCode ?? app.proc.signalCode ?? "running";
    e.message += `\napplication (${exit}) printed:\n${app.output().slice(-6000)}`;
    throw e;
  }
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

function mainWindows() {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Tarnwick$"], { env: { ...process.env, DISPLAY: display } });
  return r.stdout.toString().split("\n").filter(Boolean);
}

async function terminate(app) {
  app.proc.kill("SIGTERM");
  return app.exited;
}

test("the window opens, the page talks to the native side, and the first launch queues its file", { skip }, async (t) => {
  const home = tempHome();
  const f = path.join(home, "F");
  fs.mkdirSync(f);
  const app = launch(home, f, ["a.md"]);
  const ms = await waitReady(home, app);
  assert.ok(ms >= 0);
  await waitFor("the window", () => mainWindows().length > 0);
  const ready = placeholderReports(home, "ready");
  if (ready.length) {
    assert.deepEqual(ready[0].pending, [{ path: path.join(f, "a.md") }]);
    assert.equal(ready[0].notFound, "Command Read_file not found");
    // A build tree is not an installation that updates itself.
    assert.deepEqual(ready[0].identity, { channel: "release", productName: "Tarnwick", updates: false });
    assert.equal(ready[0].kind, "cold");
    // Queued without an event: no pending-open report followed.
    assert.equal(placeholderReports(home, "pending-open").length, 0);
    // The page's frame from another origin never got to call the native side: its load was refused.
    await waitFor("the frame's load refused", () => /refused a navigation to a data: address/.test(logText(home)));
    assert.equal(placeholderReports(home, "frame-call").length, 0);
  }
  // Nothing is created for the first launch's own arguments.
  assert.equal(fs.existsSync(path.join(f, "a.md")), false);
  fs.mkdirSync(artifacts, { recursive: true });
  // The window is drawn some time after it is mapped: take screenshots until one shows painted
  // content (text and its anti-aliasing give many colours; an unpainted screen has one or two).
  const shot = path.join(artifacts, "app-window.png");
  const colours = () => {
    const r = spawnSync("import", ["-display", display, "-window", "root", shot]);
    assert.equal(r.status, 0, r.stderr?.toString());
    return Number(spawnSync("identify", ["-format", "%k", shot]).stdout.toString().trim());
  };
  await waitFor("painted content in the window", () => colours() > 8);
  t.diagnostic(`screenshot: ${shot}`);
  const { code } = await terminate(app);
  assert.equal(code, 0);
});

test("the asset scheme serves only granted images, after resolving the path", { skip }, async (t) => {
  const home = tempHome();
  const f = path.join(home, "F");
  fs.mkdirSync(path.join(f, ".hidden"), { recursive: true });
  fs.mkdirSync(path.join(f, "sub"));
  // A 1x1 PNG.
  const png = Buffer.from(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
      "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a5e1d6e10000000049454e44ae426082",
    "hex",
  );
  for (const p of ["pic.png", ".hidden/p.png", "sub/q.png"]) fs.writeFileSync(path.join(f, p), png);
  fs.writeFileSync(path.join(home, "outside.png"), png);
  fs.writeFileSync(path.join(f, "fake.png.md"), "not an image");
  fs.symlinkSync(path.join(home, "outside.png"), path.join(f, "link.png"));
  fs.writeFileSync(
    path.join(f, "a.md"),
    ["pic.png", "sub/../pic.png", "sub/q.png", "../outside.png", ".hidden/p.png", "link.png", "fake.png.md", "missing.png"]
      .map((p) => `![x](${p})`)
      .join("\n"),
  );
  const app = launch(home, f, ["a.md"]);
  await waitReady(home, app);
  if (!placeholderReports(home, "ready").length) {
    // The built interface shows documents its own way; this check needs the placeholder page.
    t.skip("needs the placeholder page (a -DTW_BUILD_WEB=OFF build)");
    await terminate(app);
    return;
  }
  const images = await waitFor("the image report", () => placeholderReports(home, "images")[0]);
  assert.deepEqual(images, {
    "pic.png": true,
    "sub/../pic.png": true,
    "sub/q.png": true,
    "../outside.png": false,
    ".hidden/p.png": false,
    "link.png": false,
    "fake.png.md": false,
    "missing.png": false,
  });
  const retried = placeholderReports(home, "images-retried")[0];
  if (retried) t.diagnostic(`loaded only when asked again: ${JSON.stringify(retried)}`);
  assert.equal((await terminate(app)).code, 0);
});

test("a second launch hands over its files and working folder and ends with 0", { skip }, async () => {
  const home = tempHome();
  const f = path.join(home, "F");
  const g = path.join(home, "G");
  fs.mkdirSync(f);
  fs.mkdirSync(g);
  const first = launch(home, f);
  await waitReady(home, first);
  const second = launch(home, g, ["b.md"]);
  assert.equal((await second.exited).code, 0);
  await waitFor("the open request", () => logText(home).includes(`open request: ${path.join(g, "b.md")}`));
  // The request is logged first, then the missing document is created empty.
  await waitFor("b.md to be created", () => fs.existsSync(path.join(g, "b.md")), 5000);
  if (placeholderReports(home, "ready").length) {
    const reports = await waitFor("the pending-open report", () => placeholderReports(home, "pending-open")[0]);
    assert.deepEqual(reports, [{ path: path.join(g, "b.md") }]);
  }
  // Odd arguments: options dropped, a file URL with another host names nothing; nothing changes on disk.
  const odd = launch(home, g, ["--wait", "-x", "file://otherhost/x.md", "-"]);
  assert.equal((await odd.exited).code, 0);
  // Hand-overs are handled in order: once a later one is, the odd one has been handled too.
  const later = launch(home, g, ["c.md"]);
  assert.equal((await later.exited).code, 0);
  await waitFor("c.md to be created", () => fs.existsSync(path.join(g, "c.md")));
  assert.deepEqual(fs.readdirSync(g).sort(), ["b.md", "c.md"]);
  assert.equal(first.proc.exitCode, null, "the running instance keeps running");
  assert.equal((await terminate(first)).code, 0);
});

test("a left-behind twick mcp serving this installation is ended at start, and nothing else", { skip }, async () => {
  const home = tempHome();
  const other = tempHome();
  const d = path.join(home, "bin");
  fs.mkdirSync(d);
  const hold = "sleep 120";
  // An orphan (its parent exits at once, so process 1 adopts it) whose program is .../twick and
  // whose environment names the socket of the HOME it serves.
  const orphanOf = (name, servedHome = home) => {
    const r = spawnSync("bash", ["-c", `(exec -a "$0" perl -e '${hold}' mcp) </dev/null >/dev/null 2>&1 & echo $!`, path.join(d, name)], {
      env: env(servedHome),
    });
    return Number(r.stdout.toString().trim());
  };
  const orphan = orphanOf("twick");
  const lookalike = orphanOf("mytwick");
  // Another installation's (another HOME's) server is not ours to end.
  const foreign = orphanOf("twick", other);
  // A twick mcp whose parent is alive (this test) is not an orphan.
  const child = spawn("bash", ["-c", `exec -a "$0" perl -e '${hold}' mcp`, path.join(d, "twick")], { stdio: "ignore", env: env(home) });
  started.push(child);
  await waitFor("the test processes", () => alive(orphan) && alive(lookalike) && alive(foreign) && alive(child.pid));
  const ppid = (pid) => Number(fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[1]);
  assert.equal(ppid(orphan), 1);
  assert.equal(ppid(foreign), 1);
  const app = launch(home, home);
  try {
    await waitReady(home, app);
    await waitFor("the orphan to end", () => !alive(orphan), 5000);
    assert.ok(alive(lookalike), "a program named otherwise is left alone");
    assert.ok(alive(foreign), "a twick mcp serving another HOME is left alone");
    assert.ok(alive(child.pid), "a twick mcp with a living parent is left alone");
  } finally {
    for (const pid of [orphan, lookalike, foreign]) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    child.kill("SIGKILL");
  }
  assert.equal((await terminate(app)).code, 0);
});

test("with resident on and no tray, closing the window keeps the application running and its window reachable", { skip }, async () => {
  const home = tempHome();
  const app = launch(home, home);
  await waitReady(home, app);
  const windows = await waitFor("the window", () => mainWindows().length && mainWindows());
  for (const w of windows) spawnSync("python3", [closeWindow, w], { env: { ...process.env, DISPLAY: display } });
  // With no tray item to come back through, the window goes to the task bar instead of away.
  await waitFor("the window to be iconified", () => logText(home).includes("no tray item is shown: the main window goes to the task bar"));
  assert.equal(app.proc.exitCode, null);
  assert.deepEqual(mainWindows(), windows);
  // A second launch without files brings the window to the front and ends.
  const again = launch(home, home);
  assert.equal((await again.exited).code, 0);
  assert.equal(app.proc.exitCode, null);
  assert.ok(mainWindows().length > 0);
  assert.equal((await terminate(app)).code, 0);
});

test("with resident off, closing the window quits, and with no sessions the exit status is 0", { skip }, async () => {
  const home = tempHome();
  const settings = path.join(home, ".config/com.fenwold.tarnwick/settings.json");
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ resident: false }));
  const app = launch(home, home);
  await waitReady(home, app);
  const windows = await waitFor("the window", () => mainWindows().length && mainWindows());
  for (const w of windows) spawnSync("python3", [closeWindow, w], { env: { ...process.env, DISPLAY: display } });
  const { code } = await Promise.race([app.exited, sleep(10000).then(() => ({ code: "still running" }))]);
  assert.equal(code, 0);
});
