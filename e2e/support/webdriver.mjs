// WebKitWebDriver, for the tests and benchmarks that drive the web engine the application ships:
// a free port, the driver started and ready, its protocol, polling until a condition holds, and
// the real application opened in a session of its own.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnv, endAndRemove, instancesOf, readText, startXvfb } from "./real_app.mjs";

export const WEBDRIVER = "/usr/bin/WebKitWebDriver";
/** The key under which WebDriver answers an element reference. */
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
/** The reference of an element as the driver answered it. */
export const elementId = (el) => el[ELEMENT] ?? Object.values(el)[0];

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/**
 * Polls `fn` every 100 ms until it resolves to a truthy value, which it returns. Errors meanwhile
 * count as "not yet"; after `ms` it fails naming `what` and the last error.
 */
export async function until(what, fn, ms = 20_000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Starts WebKitWebDriver with `env` and waits until it is ready. `wd(method, path, body)` sends one
 * command and answers its value (an error answer throws); `stop()` ends the driver.
 */
export async function startWebDriver(env) {
  const port = await freePort();
  const proc = spawn(WEBDRIVER, [`--port=${port}`], { stdio: "ignore", env });
  const wd = async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${port}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`);
    return json.value;
  };
  await until("WebKitWebDriver to be ready", () => wd("GET", "/status").then((v) => v.ready));
  return { proc, port, wd, stop: () => proc.kill() };
}

/**
 * The real application under WebKitWebDriver: a private Xvfb, a temporary HOME (made with the name
 * `prefix`, then handed to `prepare(home)` before anything starts in it), the driver run in that
 * HOME's environment plus `env`, and a session on `bin` started with "--automation".
 *
 * Answers {home, xvfb, driver, wd, session, appEnv, run, page, restart, close}: `run(body)` runs a
 * synchronous script and answers its result; `page(body)` runs an asynchronous one in which
 * `call(cmd, args)` calls the page's IPC bridge; `restart()` ends the session, waits a moment for
 * the application to end (a resident one stays without its window: it is then killed) and starts it
 * again in the same HOME; `close()` (the after-hook) ends the
 * session, the driver, the display and everything left running in the HOME, and removes it. Set
 * `session` to null when the application ended on its own, so that `close()` does not ask for it.
 * A failure while starting ends what was started before it is thrown.
 */
export async function openAppSession({ bin, prefix = "tw-app-e2e-", env = {}, prepare = () => {}, screen } = {}) {
  const s = {
    home: mkdtempSync(join(tmpdir(), prefix)),
    xvfb: null,
    driver: null,
    session: null,
    appEnv: null,
    wd: (...a) => s.driver.wd(...a),
    run: (body) => s.wd("POST", `/session/${s.session}/execute/sync`, { script: body, args: [] }),
    page: (body) =>
      s.wd("POST", `/session/${s.session}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          const call = async (cmd, args) => {
            const reply = await window.webkit.messageHandlers.tw.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
            const r = typeof reply === "string" ? JSON.parse(reply) : reply;
            if (!r.ok) throw new Error(JSON.stringify(r.error));
            return r.bytes !== undefined ? atob(r.bytes) : r.value;
          };
          (async () => { ${body} })().then(done, (e) => done({ failed: String(e && e.message || e) }));`,
        args: [],
      }),
    /** The first element `css` matches, waited for; its reference. */
    find: async (css) =>
      elementId(await until(`${css} on the page`, () => s.wd("POST", `/session/${s.session}/element`, { using: "css selector", value: css }))),
    /** Clicks the element `css` matches, as a pointer would. */
    click: async (css) => s.wd("POST", `/session/${s.session}/element/${await s.find(css)}/click`, {}),
    settingsFile: () => join(s.home, ".config/com.fenwold.tarnwick/settings.json"),
    /** The settings file as stored, or null while it is absent or half written. */
    storedSettings: () => {
      try {
        return JSON.parse(readText(s.settingsFile()));
      } catch {
        return null;
      }
    },
    start: async () => {
      const created = await s.wd("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } } },
      });
      s.session = created.sessionId;
    },
    restart: async () => {
      if (s.session) await s.wd("DELETE", `/session/${s.session}`).catch(() => {});
      s.session = null;
      // One instance per user: a new start would hand itself to one still running, and a resident
      // application stays without its window. What is left of this one is ended.
      await until("the application to end", () => instancesOf(s.home, bin).length === 0, 5_000).catch(() => {
        for (const pid of instancesOf(s.home, bin)) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {
            // Ended meanwhile.
          }
        }
      });
      await until("the application to end", () => instancesOf(s.home, bin).length === 0, 10_000);
      await s.start();
    },
    close: async () => {
      if (s.session && s.driver) await s.wd("DELETE", `/session/${s.session}`).catch(() => {});
      s.session = null;
      s.driver?.stop();
      s.xvfb?.proc.kill();
      await endAndRemove({ homes: [s.home] });
    },
  };
  try {
    await prepare(s.home);
    s.xvfb = await startXvfb(screen);
    s.appEnv = appEnv(s.home, s.xvfb.display);
    s.driver = await startWebDriver({ ...s.appEnv, ...env });
    await s.start();
    return s;
  } catch (e) {
    await s.close();
    throw e;
  }
}
