// Agent setup in the real application under a private Xvfb, with Codex's own program (pinned in
// e2e/agent-clis) on the login PATH of a throw-away HOME: the profile list says its connection is
// missing; a Codex session opened with the install step shows the command it runs, and the list
// then says ready.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnv, appUnderTest, endAndRemove, startXvfb } from "./support/real_app.mjs";
import { startWebDriver, until, WEBDRIVER } from "./support/webdriver.mjs";

const { bin, skip: appSkip } = appUnderTest();
const cliBin = join(import.meta.dirname, "agent-clis/node_modules/.bin");
const skip =
  appSkip ||
  (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false) ||
  (!existsSync(join(cliBin, "codex")) ? `missing ${cliBin}/codex (run scripts/setup.sh)` : false);

describe("agent setup in the application", { skip }, () => {
  let xvfb;
  let driver;
  let session;
  let home;

  const wd = (...a) => driver.wd(...a);
  const page = (body) =>
    wd("POST", `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const call = async (cmd, args) => {
          const reply = await window.webkit.messageHandlers.tw.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
          const r = typeof reply === "string" ? JSON.parse(reply) : reply;
          if (!r.ok) throw new Error(JSON.stringify(r.error));
          return r.bytes !== undefined ? atob(r.bytes) : r.value;
        };
        (async () => { ${body} })().then(done, (e) => done({ failed: String(e && e.message || e) }));`,
      args: [],
    });
  const codexSetup = async () => {
    const list = await page(`return await call("agent_profiles");`);
    assert.ok(Array.isArray(list), JSON.stringify(list));
    return list.find((p) => p.id === "codex").setup;
  };

  before(async () => {
    xvfb = await startXvfb();
    home = mkdtempSync(join(tmpdir(), "tw-agent-setup-e2e-"));
    writeFileSync(join(home, ".bash_profile"), `export PATH="${cliBin}:$PATH"\n`);
    driver = await startWebDriver({ ...appEnv(home, xvfb.display), SHELL: "/bin/bash" });
    const created = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } } },
    });
    session = created.sessionId;
    await until("the page's bridge", () =>
      page(`if (!window.webkit?.messageHandlers?.tw) return false;
        if (!window.__twRec) {
          window.__twRec = { out: "" };
          const ch = window.__twChannel;
          window.__twChannel = (id, chunk) => {
            if (id === 515151) window.__twRec.out += atob(chunk);
            else if (ch) ch(id, chunk);
          };
        }
        return true;`),
    );
  });

  after(async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver?.stop();
    xvfb?.proc.kill();
    await endAndRemove({ homes: [home] });
  });

  it("installs Codex's connection in a session that shows the command first", async () => {
    const before = await codexSetup();
    assert.deepEqual(before, {
      state: "missing",
      commands: ["codex mcp add twick -- twick mcp"],
      undo: "codex mcp remove twick",
      via: "mcpServer",
    });
    const meta = await page(
      `return await call("terminal_open", { home: ${JSON.stringify(home)}, profile: "codex", resume: false, setup: "install" });`,
    );
    assert.equal(meta.kind, "agent", JSON.stringify(meta));
    // The scroll-back so far comes as the answer, later output on the channel.
    await page(`const back = await call("terminal_attach", { id: ${meta.id}, output: { __channel: 515151 } });
      window.__twRec.out = back + window.__twRec.out; return true;`);
    await until("the announced install command", () =>
      page(`return window.__twRec.out.includes("$ codex mcp add twick -- twick mcp");`),
    );
    await until("Codex to report its connection ready", async () => (await codexSetup()).state === "ready", 30_000);
    await page(`await call("terminal_close", { id: ${meta.id}, reason: "userClose" }); return true;`);
  });
});
