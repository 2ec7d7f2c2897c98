// WebKitWebDriver, for the tests and benchmarks that drive the web engine the application ships:
// a free port, the driver started and ready, its protocol, and polling until a condition holds.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export const WEBDRIVER = "/usr/bin/WebKitWebDriver";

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
