// End to end on the real application under a private Xvfb with a temporary HOME: requests that
// reach the application while its window's page is still loading wait for the page instead of
// failing. With the application not running, `twick open` starts it and a `write_section` sent at
// once is answered and lands on disk; the same through `twick mcp`; and a `read_section` sent as
// soon as the socket serves returns the document.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, instancesOf, logPathIn, readText, sleep, startXvfb, waitFor } from "./support/real_app.mjs";
import { connectAgent, socketPathIn } from "./support/agents.mjs";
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

// Ends the applications (started by us or by `twick` for us) with everything else in the homes.
after(async () => {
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

const placeholder = (home) => / perf placeholder /.test(readText(logPathIn(home)));

/** The first answer may wait for the page to load: more time than a request usually takes. */
const ANSWER_MS = 90_000;

/** Sends one request over a connection of its own; resolves to the reply. */
async function ask(home, cmd, fields) {
  const agent = await connectAgent(socketPathIn(home), ANSWER_MS);
  try {
    return await agent.request(cmd, fields);
  } finally {
    agent.close();
  }
}

const APPENDED = "# A\n\nfirst\n\nfrom the agent\n";

test("twick open starts the application and a write_section sent at once is applied", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  const { home, doc, env } = freshHome();
  assert.deepEqual(instancesOf(home, fs.realpathSync(bin)), []);
  const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 30000 });
  assert.equal(opened.status, 0, `twick open: ${opened.stdout}${opened.stderr}`);
  const started = Date.now();
  const reply = await ask(home, "write_section", {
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
  // The request goes out on the first connection the socket accepts.
  let agent = null;
  for (const end = Date.now() + 30000; !(agent = await connectAgent(socketPathIn(home), ANSWER_MS).catch(() => null)); await sleep(5)) {
    if (Date.now() > end) throw new Error("the socket did not serve");
  }
  const started = Date.now();
  const reply = await agent.request("read_section", { path: doc, heading: "A" }).finally(() => agent.close());
  t.diagnostic(`read_section answered ${Date.now() - started} ms after the socket served`);
  if (placeholder(home)) {
    t.skip("the application embeds the placeholder page instead of the web interface");
    return;
  }
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.data.content, "# A\n\nfirst\n");
});
