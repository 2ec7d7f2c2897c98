// End to end on the real application under a private Xvfb with a temporary HOME: the answers that
// the page gives to socket clients (relayed through `bridge_response`) keep their members in the
// order the page wrote them, for the context and for reads and writes of the open document.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appUnderTest, endAndRemove, launchWithDocument, startXvfb } from "./support/real_app.mjs";
import { connectAgent, socketPathIn } from "./support/agents.mjs";

const { bin, twick, skip } = appUnderTest();

let xvfb;
let display;
let app;
let client;
let home;

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
});

after(async () => {
  client?.close();
  await endAndRemove({ apps: [app], homes: [home] });
  xvfb?.kill();
});

test("live answers reach a socket client with their members in the page's order", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-ipc-order-e2e-"));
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
  client = await connectAgent(socketPathIn(home));

  // Only the page knows the available commands, so this context is its answer; the document is
  // its active one, so the section requests below are answered from its buffer as well.
  const context = await client.request("get_context");
  assert.equal(context.ok, true, JSON.stringify(context));
  assert.ok(Array.isArray(context.data.availableCommands), JSON.stringify(context.data));
  assert.equal(context.data.active, notes);
  const contextKeys = Object.keys(context.data);
  assert.deepEqual(contextKeys.slice(0, 4), ["folder", "tabs", "active", "availableCommands"], contextKeys.join());
  assert.equal(contextKeys.at(-1), "running", contextKeys.join());
  assert.deepEqual(Object.keys(context.data.tabs[0]).slice(0, 2), ["path", "mode"]);

  const cases = [
    {
      cmd: "read_section",
      fields: { path: notes, heading: "Plan" },
      keys: ["content", "baseHash", "range"],
      nested: { range: ["fromLine", "toLine"] },
    },
    {
      cmd: "write_section",
      fields: { path: notes, heading: "Plan", operation: "append", content: "from the agent" },
      keys: ["applied", "baseHash"],
      nested: {},
    },
  ];
  for (const c of cases) {
    const reply = await client.request(c.cmd, c.fields);
    assert.equal(reply.ok, true, `${c.cmd}: ${JSON.stringify(reply)}`);
    assert.deepEqual(Object.keys(reply.data), c.keys, `${c.cmd}: ${JSON.stringify(reply.data)}`);
    for (const [key, inner] of Object.entries(c.nested)) {
      assert.deepEqual(Object.keys(reply.data[key]), inner, `${c.cmd}.${key}: ${JSON.stringify(reply.data[key])}`);
    }
  }
});
