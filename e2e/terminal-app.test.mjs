// Terminals in the real application under a private Xvfb: WebKitWebDriver starts it with
// `--automation` and calls the page's IPC bridge. A login shell is opened, attached and written to;
// with a job running, a quit asks the page first and the application stays; a confirmed quit ends
// the application and every process of the shell's group.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { appUnderTest } from "./support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { bin, skip: appSkip } = appUnderTest();
const skip = appSkip || (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);

/** Processes as {pid, ppid, pgid, args}. */
function processes() {
  const out = spawnSync("ps", ["-e", "-o", "pid=,ppid=,pgid=,args="], { encoding: "utf8" }).stdout;
  return out
    .split("\n")
    .filter(Boolean)
    .map((l) => {
      const m = l.trim().match(/^(\d+)\s+(\d+)\s+(\d+)\s+(.*)$/);
      return m && { pid: +m[1], ppid: +m[2], pgid: +m[3], args: m[4] };
    })
    .filter(Boolean);
}

const alive = (pid) => processes().some((p) => p.pid === pid && !/<defunct>/.test(p.args));

describe("terminals in the application", { skip }, () => {
  let real;
  let home;
  // Runs `body` (which may await `call(cmd, args)`) in the page and answers its result.
  const page = (body) => real.page(body);

  before(async () => {
    real = await openAppSession({ bin, prefix: "tw-term-e2e-", env: { SHELL: "/bin/bash" } });
    home = real.home;
    // The page's bridge is there and the events and channel bytes it receives are recorded.
    await until("the page's bridge", () =>
      page(`if (!window.webkit?.messageHandlers?.tw) return false;
        if (!window.__twRec) {
          window.__twRec = { events: [], out: "" };
          const ev = window.__twEvent, ch = window.__twChannel;
          window.__twEvent = (name, payload) => {
            window.__twRec.events.push([name, typeof payload === "string" ? JSON.parse(payload || "null") : payload]);
            if (ev) ev(name, payload);
          };
          window.__twChannel = (id, chunk) => {
            if (id === 424242) window.__twRec.out += atob(chunk);
            else if (ch) ch(id, chunk);
          };
        }
        return true;`),
    );
  });

  after(() => real?.close());

  it("runs a shell, asks before quitting while it works, and ends it on a confirmed quit", async () => {
    const meta = await page(`return await call("terminal_open", { home: ${JSON.stringify(home)}, profile: "shell", resume: false });`);
    assert.equal(meta.kind, "shell", JSON.stringify(meta));
    const id = meta.id;
    await page(`await call("terminal_attach", { id: ${id}, output: { __channel: 424242 } }); return true;`);
    await page(`await call("terminal_write", { id: ${id}, data: "echo tw-$((6*7))\\r" }); return true;`);
    await until("tw-42 on the channel", () => page(`return window.__twRec.out.includes("tw-42");`));

    await page(`await call("terminal_write", { id: ${id}, data: "sleep 300\\r" }); return true;`);
    await until("the shell to be busy", () => page(`return (await call("terminal_running")).includes(${id});`));
    const app = processes().find((p) => p.ppid === real.driver.proc.pid && p.args.includes(bin));
    assert.ok(app, "the application runs under the driver");
    const shellProc = processes().find((p) => p.ppid === app.pid && p.pid === p.pgid);
    assert.ok(shellProc, "the session's shell leads its own group");

    await page(`await call("app_quit"); return true;`);
    const confirm = await until("tw:quit-confirm", () =>
      page(`return window.__twRec.events.find(([n]) => n === "tw:quit-confirm")?.[1] ?? null;`),
    );
    assert.deepEqual(confirm, { labels: [meta.fullName], then: "exit" });
    assert.ok(alive(app.pid), "the application waits for the confirmation");

    const t0 = Date.now();
    // The page goes with the application: the call is not answered.
    page(`call("quit_confirmed", { then: "exit" }); return true;`).catch(() => {});
    await until("the application to end", () => !alive(app.pid), 10_000);
    const took = Date.now() - t0;
    assert.ok(took < 5000, `ended after ${took} ms`);
    await until("the shell's group to be gone", () => !processes().some((p) => p.pgid === shellProc.pgid), 5000);
    real.session = null;
  });
});
