// Shared pieces of the end-to-end tests that run the real application under a private Xvfb.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

/** True when `cmd` is on the PATH. */
export const have = (cmd) => spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;

/**
 * The repository root, the application binary (TW_APP_BIN, else build/bin/tarnwick) and twick
 * beside it, and why a test driving them with xdotool must be skipped here (false when it can run).
 */
export function appUnderTest() {
  const root = process.env.TW_ROOT ?? path.resolve(import.meta.dirname, "../..");
  const bin = process.env.TW_APP_BIN ?? path.join(root, "build/bin/tarnwick");
  const twick = path.join(path.dirname(bin), "twick");
  const skip = !fs.existsSync(bin)
    ? `no application binary at ${bin}`
    : !fs.existsSync(twick)
      ? `no twick beside ${bin}`
      : !have("Xvfb") || !have("xdotool")
        ? "Xvfb or xdotool is not installed"
        : false;
  return { root, bin, twick, skip };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` every 100 ms until it returns something truthy, which is returned. */
export async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** A file's text, or "" while it cannot be read. */
export function readText(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

/** Starts Xvfb on a free display; resolves to {proc, display} (display as ":N"). */
export async function startXvfb(screen = "1280x800x24") {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    proc.on("exit", () => reject(new Error("Xvfb ended")));
  });
  return { proc, display };
}

/** The environment of an application run in a temporary HOME on `display`: no inherited XDG
 * folders or session bus, so nothing reaches the real user's files. */
export function appEnv(home, display) {
  markCardsSeen(home);
  const env = { ...process.env, HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1" };
  for (const k of ["XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"]) {
    delete env[k];
  }
  return env;
}

/**
 * Records the announcement cards of a first start as seen in the settings file of `home` (keeping
 * what a test wrote there), so that no card covers the window; tests of the cards write their own.
 */
export function markCardsSeen(home) {
  const file = `${home}/.config/com.fenwold.tarnwick/settings.json`;
  let stored = {};
  try {
    stored = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    // No file yet (or one a test made unreadable on purpose: left alone below).
    if (fs.existsSync(file)) return;
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return;
  if ("last_seen_version" in stored && "setup_card_rev" in stored) return;
  fs.mkdirSync(`${home}/.config/com.fenwold.tarnwick`, { recursive: true });
  fs.writeFileSync(file, JSON.stringify({ last_seen_version: "0.15.6", setup_card_rev: 1, ...stored }));
}

/** Runs xdotool with `env` and returns what it printed. */
export const xdotool = (env, ...args) => spawnSync("xdotool", args, { env }).stdout.toString();

/**
 * xdotool bound to the window `win` on the display of `env`: `key(...names)` presses keys (each
 * name as xdotool's `key` takes it; options such as "--delay", "80" may lead), `type(text)` types
 * text at 40 ms a character, `click(x, y, button)` presses a mouse button at a point of the window.
 */
export function xdoWindow(env, win) {
  const xdo = (...args) => xdotool(env, ...args);
  return {
    key: (...names) => xdo("key", "--window", win, ...names),
    type: (text) => xdo("type", "--window", win, "--delay", "40", text),
    click: (x, y, button = 1) => xdo("mousemove", "--window", win, String(x), String(y), "click", String(button)),
  };
}

/** The application's log in `home` (no XDG variables: appEnv removes them). */
export const logPathIn = (home) => `${home}/.local/state/com.fenwold.tarnwick/tarnwick.log`;

/**
 * Waits for the application's main window on the display of `env` (that of the process `pid` when
 * given, for a display shared with other instances) and for the page's start-up report in the log
 * of `home`. Resolves to {win, skip}: `skip` is why a test must be skipped (the build embeds the
 * placeholder page instead of the web interface), else false.
 */
async function waitForPage({ env, home, pid }) {
  const search = ["search", "--onlyvisible", ...(pid === undefined ? [] : ["--pid", String(pid)]), "--name", "Tarnwick"];
  const win = await waitFor("the main window", () => xdotool(env, ...search).split("\n").filter(Boolean)[0], 30000);
  const log = logPathIn(home);
  await waitFor("the page's start-up report", () => / perf /.test(readText(log)), 20000);
  const skip = / perf placeholder /.test(readText(log))
    ? "the application embeds the placeholder page instead of the web interface"
    : false;
  return { win, skip };
}

/** Checks that `twick` reaches the running application, opens `doc` with `twick open` and waits
 * until the page shows it. */
async function openThroughTwick({ twick, env, doc }) {
  // `twick` reaches the application only through its socket server, which must be serving by now.
  const status = spawnSync(twick, ["status", "--json"], { env, encoding: "utf8", timeout: 10000 });
  if (!/"running":true/.test(status.stdout)) throw new Error(`twick status: ${status.stdout}${status.stderr}`);
  await openShown({ twick, env, doc });
}

/** `twick open doc`, which must succeed, then waits until the page shows `doc`. */
async function openShown({ twick, env, doc }) {
  const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
  if (opened.status !== 0) throw new Error(`twick open failed: ${opened.stdout}${opened.stderr}`);
  await waitShown({ twick, env, doc });
}

/**
 * Starts the application in `home` on `display`, waits for its window and for the page's start-up
 * report, checks that `twick` reaches it, and opens `doc` with `twick open`. Resolves to
 * {app, win, output()} — or to {skip} when the build embeds the placeholder page instead of the web
 * interface. The caller owns `app` and kills it.
 */
export async function launchWithDocument({ bin, twick, home, display, doc }) {
  const env = appEnv(home, display);
  const app = spawn(bin, [], { cwd: home, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  app.stdout.on("data", (d) => (output += d));
  app.stderr.on("data", (d) => (output += d));
  const { win, skip } = await waitForPage({ env, home });
  if (skip) return { app, skip };
  await openThroughTwick({ twick, env, doc });
  return { app, win, output: () => output };
}

/**
 * The real application driven through X with xdotool. Makes a temporary HOME (named with
 * `prefix`) and starts a private Xvfb — or uses `display`, one the caller shares between sessions
 * and ends itself. The test fills the HOME, then:
 *
 * - `launch(doc)` starts the application there, waits for its window and the page's start-up
 *   report, and opens `doc` with `twick open`, shown; `start()` then `ready()` do the first two
 *   steps apart, for a test that acts while the application starts. `skip` is then why the test
 *   must be skipped (the build embeds the placeholder page), else false;
 * - `app` is the process, `exited` a promise of its {code, signal}, `output()` what it printed;
 *   `win` is its main window (activated once ready);
 * - `env` is the application's environment; `xdo(...args)` runs xdotool with it; `key(...names)`,
 *   `type(text)` and `click(x, y, button)` act on the window; `shot(name)` keeps a picture of the
 *   display in e2e/artifacts;
 * - `status()` is what `twick status` reports; `open(doc)` opens another document with `twick open`
 *   and waits until it is shown;
 * - `adopt(child)` has `close()` end a process the test started;
 * - `close()` (the after-hook) ends the application, the adopted processes and everything else
 *   running in the HOME, removes the HOME and ends the Xvfb the session started.
 */
export async function openXdoSession({ prefix = "tw-xdo-e2e-", display, screen } = {}) {
  const { root, bin, twick } = appUnderTest();
  const xvfb = display ? null : await startXvfb(screen);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const children = [];
  let env = null;
  let output = "";
  const s = {
    home,
    display: display ?? xvfb.display,
    app: null,
    exited: null,
    win: null,
    skip: false,
    // Made when first needed, so that settings a test writes before the start are kept (the
    // announcement cards are then marked as seen in them).
    get env() {
      return env ?? appEnv(home, s.display);
    },
    output: () => output,
    xdo: (...args) => xdotool(s.env, ...args),
    key: (...names) => xdoWindow(s.env, s.win).key(...names),
    type: (text) => xdoWindow(s.env, s.win).type(text),
    click: (x, y, button) => xdoWindow(s.env, s.win).click(x, y, button),
    shot: (name) => {
      const dir = path.join(root, "e2e/artifacts");
      fs.mkdirSync(dir, { recursive: true });
      spawnSync("import", ["-window", "root", path.join(dir, name)], { env: s.env });
    },
    status: () => appStatus({ twick, env: s.env }),
    open: (doc) => openShown({ twick, env: s.env, doc }),
    adopt: (child) => {
      children.push(child);
      return child;
    },
    start: () => {
      env = appEnv(home, s.display);
      s.app = spawn(bin, [], { cwd: home, env, stdio: ["ignore", "pipe", "pipe"] });
      s.app.stdout.on("data", (d) => (output += d));
      s.app.stderr.on("data", (d) => (output += d));
      s.exited = new Promise((resolve) => s.app.on("exit", (code, signal) => resolve({ code, signal })));
      return s.app;
    },
    ready: async () => {
      try {
        ({ win: s.win, skip: s.skip } = await waitForPage({ env: s.env, home, pid: s.app.pid }));
      } catch (e) {
        // What the application printed (a crash report among it) says why it never got there.
        const exit = s.app.exitCode ?? s.app.signalCode ?? "running";
        e.message += `\napplication (${exit}) printed:\n${output.slice(-6000)}\nlog:\n${readText(logPathIn(home)).slice(-4000)}`;
        throw e;
      }
      if (!s.skip) s.xdo("windowactivate", "--sync", s.win);
      return s;
    },
    launch: async (doc) => {
      s.start();
      await s.ready();
      if (!s.skip) await openThroughTwick({ twick, env: s.env, doc });
      return s;
    },
    close: async () => {
      await endAndRemove({ apps: [s.app, ...children], homes: [home] });
      xvfb?.proc.kill();
    },
  };
  return s;
}

/** What `twick status --json` reports of the running application (its folder, tabs and active document). */
export function appStatus({ twick, env }) {
  const status = spawnSync(twick, ["status", "--json"], { env, encoding: "utf8", timeout: 10000 });
  try {
    return JSON.parse(status.stdout).data ?? null;
  } catch {
    return null;
  }
}

/** Waits until the page reports `doc` as the document it shows. */
export async function waitShown({ twick, env, doc }, ms = 20000) {
  await waitFor(`${path.basename(doc)} shown`, () => appStatus({ twick, env })?.active === doc, ms);
}

/** Processes running with `home` as their HOME (the application and what it started). */
export function processesOf(home) {
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) pids.push(Number(entry));
    } catch {
      // Ended meanwhile, or not ours to read.
    }
  }
  return pids;
}

/**
 * Ends `apps` (child processes this test started) and everything else still running in the
 * temporary `homes` — the web view's helpers and a session bus started on demand live there too
 * and go on writing caches after the application is killed — then removes those homes.
 */
export async function endAndRemove({ apps = [], homes = [] }) {
  for (const app of apps) {
    if (!app || app.exitCode !== null || app.signalCode !== null) continue;
    const ended = new Promise((r) => app.once("exit", r));
    app.kill("SIGKILL");
    await ended;
  }
  for (const home of homes) {
    if (!home) continue;
    await endProcessesOf(home);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }
}

/**
 * Kills everything running with `home` as its HOME and waits until it has ended: tests that share
 * one display end each application this way, so that nothing of one test (the web view's helpers,
 * an instance that `twick`'s activation started) is left on the display for the next.
 */
export async function endProcessesOf(home) {
  for (const pid of processesOf(home)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
  await waitFor("the application's helpers to end", () => processesOf(home).length === 0, 10000);
}

/** The running instances of the program `bin` with `home` as their HOME. */
export function instancesOf(home, bin) {
  return processesOf(home).filter((pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`) === bin;
    } catch {
      return false;
    }
  });
}
