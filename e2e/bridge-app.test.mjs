// End to end on the real application under a private Xvfb with a temporary HOME: a document is
// opened with `twick open` and typed into; before the autosave has written the typed text, an
// agent's `read_section` through `twick mcp` already returns it (the window answers from its live
// buffer), and a `write_section` lands in the same buffer and then on disk with the user's text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, launchWithDocument, readText, sleep, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";

const { bin, twick, skip } = appUnderTest();

let xvfb;
let display;
let app;
let mcp;
let home;

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
});

after(() => {
  if (mcp && mcp.exitCode === null) mcp.kill("SIGKILL");
  if (app && app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
  xvfb?.kill();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const env = () => appEnv(home, display);
const xdo = (...args) => xdotool(env(), ...args);
const read = readText;

/** A running `twick mcp` with one request at a time; answers are the parsed tool payloads. */
function startMcp() {
  const child = spawn(twick, ["mcp"], { env: env(), stdio: ["pipe", "pipe", "pipe"] });
  let buffer = "";
  const waiting = new Map();
  child.stdout.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.trim() === "") continue;
      const msg = JSON.parse(line);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  let nextId = 1;
  const send = (method, params) => {
    const id = nextId++;
    const answer = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), 15000);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        resolve(msg);
      });
    });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    return answer;
  };
  return {
    child,
    async init() {
      await send("initialize", { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "e2e", version: "0" } });
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
    },
    async tool(name, args) {
      const msg = await send("tools/call", { name, arguments: args });
      assert.ok(msg.result, `tool ${name} failed: ${JSON.stringify(msg)}`);
      return { isError: msg.result.isError === true, value: JSON.parse(msg.result.content[0].text) };
    },
  };
}

test("an agent reads and writes the live, unsaved buffer of the open document", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-bridge-e2e-"));
  const folder = path.join(home, "notes-folder");
  fs.mkdirSync(folder);
  const notes = path.join(folder, "notes.md");
  fs.writeFileSync(notes, "# Notes\n\n## Plan\n\nfirst\n");

  const launched = await launchWithDocument({ bin, twick, home, display, doc: notes });
  app = launched.app;
  if (launched.skip) {
    t.skip(launched.skip);
    return;
  }
  const { win, output: appOutput } = launched;

  const server = startMcp();
  mcp = server.child;
  await server.init();

  // Typed at the end of the "Plan" section; the autosave writes it 1.5 s after the last key.
  xdo("windowactivate", "--sync", win);
  xdo("mousemove", "--window", win, "700", "300", "click", "1");
  xdo("key", "--window", win, "ctrl+End");
  xdo("type", "--window", win, "--delay", "20", "typed");
  // The keys reach the page a little after xdotool returns; read until the last one shows (well
  // inside the autosave's 1.5 s) and check the file around that read.
  let onDiskBefore;
  let reading;
  let onDiskAfter;
  for (const end = Date.now() + 1000; ; ) {
    onDiskBefore = read(notes);
    reading = await server.tool("read_section", { path: notes, heading: "Plan" });
    onDiskAfter = read(notes);
    if (reading.isError || /typed$/.test(reading.value.content) || Date.now() > end) break;
    await sleep(50);
  }
  assert.equal(reading.isError, false, JSON.stringify(reading.value));
  assert.match(reading.value.content, /first\ntyped$/, appOutput());
  // The answer came from the window's buffer: the file did not hold the typed text yet.
  assert.doesNotMatch(onDiskBefore, /typed/);
  assert.doesNotMatch(onDiskAfter, /typed/, "the autosave ran before the read answered; nothing was shown");

  const writing = await server.tool("write_section", {
    path: notes,
    heading: "Plan",
    operation: "append",
    content: "from the agent",
  });
  assert.equal(writing.isError, false, JSON.stringify(writing.value));
  await waitFor("the agent's text on disk", () => read(notes).includes("from the agent"), 15000);
  assert.equal(read(notes), "# Notes\n\n## Plan\n\nfirst\ntyped\n\nfrom the agent\n");

  // Another document is not the active one: the native side reads it from disk.
  const other = path.join(folder, "other.md");
  fs.writeFileSync(other, "# Other\n\nbody\n");
  const otherRead = await server.tool("read_section", { path: other, heading: "Other" });
  assert.equal(otherRead.value.content, "# Other\n\nbody\n");
});
