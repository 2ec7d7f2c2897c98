// Shared pieces of the end-to-end tests that run the real application under a private Xvfb.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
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
  const win = await waitFor(
    "the main window",
    () => xdotool(env, "search", "--onlyvisible", "--name", "Tarnwick").split("\n").filter(Boolean)[0],
    30000,
  );
  const log = `${home}/.local/state/com.fenwold.tarnwick/tarnwick.log`;
  await waitFor("the page's start-up report", () => / perf /.test(readText(log)), 20000);
  if (/ perf placeholder /.test(readText(log))) {
    return { app, skip: "the application embeds the placeholder page instead of the web interface" };
  }
  // `twick` reaches the application only through its socket server, which must be serving by now.
  const status = spawnSync(twick, ["status", "--json"], { env, encoding: "utf8", timeout: 10000 });
  if (!/"running":true/.test(status.stdout)) throw new Error(`twick status: ${status.stdout}${status.stderr}`);
  const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
  if (opened.status !== 0) throw new Error(`twick open failed: ${opened.stdout}${opened.stderr}`);
  await waitShown({ twick, env, doc });
  return { app, win, output: () => output };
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
