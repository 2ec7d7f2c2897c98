// End to end on the real application under a private Xvfb with a temporary HOME: requests that
// reach the application while its window's page is still loading wait for the page instead of
// failing. With the application not running, `twick open` starts it and a `write_section` sent at
// once is answered and lands on disk; the same through `twick mcp`; and a `read_section` sent as
// soon as the socket serves returns the document.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, readText, sleep, startXvfb, waitFor } from "./support/real_app.mjs";
import { startMcp } from "./support/mcp.mjs";

const { bin, twick, skip } = appUnderTest();

let xvfb;
let display;
const homes = [];
const children = [];

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
});

after(async () => {
  for (const home of homes) await stopApp(home);
  await endAndRemove({ apps: children, homes });
  xvfb?.kill();
});

/** A fresh HOME with a notes folder holding `a.md`. */
function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-launch-e2e-"));
  homes.push(home);
  const doc = path.join(home, "notes", "a.md");
  fs.mkdirSync(path.dirname(doc));
  fs.writeFileSync(doc, "# A\n\nfirst\n");
  return { home, doc, env: appEnv(home, display) };
}

const socketPath = (home) => path.join(home, ".config", "com.fenwold.tarnwick", "twick.sock");
const logPath = (home) => path.join(home, ".local", "state", "com.fenwold.tarnwick", "tarnwick.log");
const placeholder = (home) => / perf placeholder /.test(readText(logPath(home)));

/** The application process serving `home` (started by us or by `twick` for us), or null. */
function appPid(home) {
  const exe = fs.realpathSync(bin);
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return Number(entry);
    } catch {
      // The process ended meanwhile, or is not ours to read.
    }
  }
  return null;
}

async function stopApp(home) {
  const pid = appPid(home);
  if (pid === null) return;
  process.kill(pid, "SIGKILL");
  await waitFor("the application to end", () => appPid(home) === null, 10000);
}

/** Sends one request line over the socket; resolves to the parsed reply line. */
function ask(home, request) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(socketPath(home));
    let buffer = "";
    sock.setEncoding("utf8");
    sock.on("connect", () => sock.write(JSON.stringify(request) + "\n"));
    sock.on("data", (d) => {
      buffer += d;
      const nl = buffer.indexOf("\n");
      if (nl < 0) return;
      sock.destroy();
      resolve(JSON.parse(buffer.slice(0, nl)));
    });
    sock.on("error", reject);
    sock.on("close", () => reject(new Error(`no reply to ${request.cmd}`)));
  });
}

/** True once a connection to the socket succeeds. */
function connects(home) {
  return new Promise((resolve) => {
    const sock = net.createConnection(socketPath(home));
    sock.on("connect", () => {
      sock.destroy();
      resolve(true);
    });
    sock.on("error", () => resolve(false));
  });
}

const APPENDED = "# A\n\nfirst\n\nfrom the agent\n";

test("twick open starts the application and a write_section sent at once is applied", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  const { home, doc, env } = freshHome();
  assert.equal(appPid(home), null);
  const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 30000 });
  assert.equal(opened.status, 0, `twick open: ${opened.stdout}${opened.stderr}`);
  const started = Date.now();
  const reply = await ask(home, {
    id: 1,
    proto: 1,
    cmd: "write_section",
    path: doc,
    heading: "A",
    operation: "append",
    content: "from the agent",
  });
  t.diagnostic(`write_section answered ${Date.now() - started} ms after twick open returned`);
  if (placeholder(home)) {
    t.skip("the application embeds the placeholder page instead of the web interface");
    return;
  }
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.data.applied, true, JSON.stringify(reply));
  await waitFor("the agent's text on disk", () => readText(doc) === APPENDED, 15000);
});

test("through twick mcp: open_file, then write_section at once", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  const { home, doc, env } = freshHome();
  const server = startMcp(twick, env);
  children.push(server.child);
  await server.init();
  const opened = await server.tool("open_file", { path: doc });
  assert.equal(opened.isError, false, JSON.stringify(opened.value));
  const started = Date.now();
  const writing = await server.tool("write_section", {
    path: doc,
    heading: "A",
    operation: "append",
    content: "from the agent",
  });
  t.diagnostic(`write_section answered ${Date.now() - started} ms after open_file`);
  if (placeholder(home)) {
    t.skip("the application embeds the placeholder page instead of the web interface");
    return;
  }
  assert.equal(writing.isError, false, JSON.stringify(writing.value));
  assert.equal(writing.value.applied, true, JSON.stringify(writing.value));
  await waitFor("the agent's text on disk", () => readText(doc) === APPENDED, 15000);
});

test("a read_section sent as soon as the socket serves returns the document", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  const { home, doc, env } = freshHome();
  const app = spawn(bin, [], { cwd: home, env, stdio: "ignore" });
  children.push(app);
  for (const end = Date.now() + 30000; !(await connects(home)); await sleep(5)) {
    if (Date.now() > end) throw new Error("the socket did not serve");
  }
  const started = Date.now();
  const reply = await ask(home, { id: 1, proto: 1, cmd: "read_section", path: doc, heading: "A" });
  t.diagnostic(`read_section answered ${Date.now() - started} ms after the socket served`);
  if (placeholder(home)) {
    t.skip("the application embeds the placeholder page instead of the web interface");
    return;
  }
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.data.content, "# A\n\nfirst\n");
});
