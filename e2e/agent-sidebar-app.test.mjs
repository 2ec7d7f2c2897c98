// The agent sidebar in the real application under a private Xvfb, with a stand-in agent: a
// `gemini` program (python3) in a folder put first on the login shell's PATH speaks MCP to
// `twick mcp`, posts a greeting, then waits for the user's messages from the sidebar and answers
// "ping" with "pong". It is launched from the sidebar's launcher; the greeting shows in the
// thread, "ping" typed in the composer reaches its wait, and its "pong" shows.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appUnderTest } from "./support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, skip: appSkip } = appUnderTest();
const skip = appSkip || (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);
const artifacts = join(root, "e2e/artifacts");

const FAKE_AGENT = `#!/usr/bin/env python3
import json, os, subprocess, sys
mcp = subprocess.Popen(["twick", "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def send(msg):
    mcp.stdin.write(json.dumps(msg) + "\\n")
    mcp.stdin.flush()
def call(i, method, params):
    send({"jsonrpc": "2.0", "id": i, "method": method, "params": params})
    while True:
        line = mcp.stdout.readline()
        if not line:
            sys.exit(1)
        r = json.loads(line)
        if r.get("id") == i:
            return r
def tool(i, name, args):
    r = call(i, "tools/call", {"name": name, "arguments": args})
    text = r.get("result", {}).get("content", [{}])[0].get("text", "{}")
    print(name, text, flush=True)
    try:
        return json.loads(text)
    except ValueError:
        return {}
call(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "stand-in", "version": "1"}})
send({"jsonrpc": "2.0", "method": "notifications/initialized"})
tool(2, "post_message", {"text": "hello from the stand-in"})
n = 3
while True:
    got = tool(n, "wait_for_change", {"workspace": os.getcwd(), "timeout_seconds": 600})
    n += 1
    for m in got.get("messages", []):
        if m.get("text") == "ping":
            tool(n, "post_message", {"text": "pong"})
            n += 1
`;

describe("agent sidebar in the application", { skip }, () => {
  let real;
  const wd = (...a) => real.wd(...a);
  const run = (body) => real.run(body);
  const keys = (list) => wd("POST", `/session/${real.session}/actions`, { actions: [{ type: "key", id: "keyboard", actions: list }] });

  before(async () => {
    real = await openAppSession({
      bin,
      prefix: "tw-sidebar-e2e-",
      env: { SHELL: "/bin/bash" },
      prepare: (home) => {
        const fakeBin = join(home, "fake-bin");
        mkdirSync(fakeBin);
        writeFileSync(join(fakeBin, "gemini"), FAKE_AGENT);
        chmodSync(join(fakeBin, "gemini"), 0o755);
        writeFileSync(join(home, ".bash_profile"), `export PATH="${fakeBin}:$PATH"\nPS1='$ '\n`);
      },
    });
  });

  after(() => real?.close());

  it("launches the stand-in agent from the launcher, shows its message and carries ping and pong", { timeout: 120_000 }, async () => {
    await until("the interface", () => run(`return document.querySelector(".tw-editor-area")?.dataset.contentVisible === "true";`), 30_000);
    await until("the agent panels", () => run(`return document.querySelector('.tw-panel-switch[data-panel="intercom"]') !== null;`));
    // The switch runs its command once the page knows what the application offers; until the
    // panel shows, the press is repeated.
    await until("the agent panel", () =>
      run(`if (document.querySelector('[data-tw-panel="intercom"]')) return true;
        // A press that is still opening the panel is not undone by a second one.
        if (Date.now() - (window.__twIntercomPress ?? 0) < 2000) return false;
        window.__twIntercomPress = Date.now();
        document.querySelector('.tw-panel-switch[data-panel="intercom"]').click(); return false;`), 30_000);
    const choice = await until(
      "the stand-in among the choices",
      // A wide panel lists the choices; a narrow one shows a split button that starts the first.
      () => run(`const b = [...document.querySelectorAll('[data-tw-panel="intercom"] .tw-panel-empty-choices button, [data-tw-panel="intercom"] .tw-split-main')].find((b) => b.innerText.includes("Gemini CLI") && !b.disabled);
        if (!b) return null; b.click(); return b.innerText;`),
      30_000,
    ).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await run(`return document.querySelector('[data-tw-panel="intercom"]')?.innerText ?? null;`))}`);
    });
    assert.match(choice, /Gemini CLI/);
    await until("the greeting", () => run(`return [...document.querySelectorAll('.tw-message[data-author="agent"]')].some((m) => m.innerText.includes("hello from the stand-in"));`), 60_000).catch(async (e) => {
      const ids = await run(`return window.__twTerminals?.ids() ?? [];`);
      throw new Error(`${e.message}: ${JSON.stringify(await run(`return window.__twTerminals?.text(${ids[0] ?? 0}) ?? null;`))}`);
    });
    await until("the agent listening", () => run(`return document.querySelector(".tw-composer-input") && !document.querySelector(".tw-composer-input").disabled;`));
    await run(`document.querySelector(".tw-composer-input").focus(); return true;`);
    await keys([..."ping"].flatMap((c) => [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]).concat([{ type: "keyDown", value: "\uE007" }, { type: "keyUp", value: "\uE007" }]));
    await until("pong", () => run(`return [...document.querySelectorAll('.tw-message[data-author="agent"]')].some((m) => m.innerText.trim().startsWith("pong"));`), 30_000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await run(`return document.querySelector('[data-tw-panel="intercom"]')?.innerText ?? null;`))}`);
    });
    assert.match(await run(`return document.querySelector('.tw-message[data-author="user"]').innerText;`), /ping[\s\S]*Sent/);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "agent-sidebar-app.png"), Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));
  });
});
