// Agent setup in the real application under a private Xvfb, with Codex's own program (pinned in
// e2e/agent-clis) on the login PATH of a throw-away HOME: the profile list says its connection is
// missing; a Codex session opened with the install step shows the command it runs, and the list
// then says ready.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appUnderTest } from "./support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { bin, skip: appSkip } = appUnderTest();
const cliBin = join(import.meta.dirname, "agent-clis/node_modules/.bin");
const skip =
  appSkip ||
  (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false) ||
  (!existsSync(join(cliBin, "codex")) ? `missing ${cliBin}/codex (run scripts/setup.sh)` : false);

describe("agent setup in the application", { skip }, () => {
  let real;
  let home;
  const page = (body) => real.page(body);
  const codexSetup = async () => {
    const list = await page(`return await call("agent_profiles");`);
    assert.ok(Array.isArray(list), JSON.stringify(list));
    return list.find((p) => p.id === "codex").setup;
  };

  before(async () => {
    real = await openAppSession({
      bin,
      prefix: "tw-agent-setup-e2e-",
      env: { SHELL: "/bin/bash" },
      prepare: (h) => writeFileSync(join(h, ".bash_profile"), `export PATH="${cliBin}:$PATH"\n`),
    });
    home = real.home;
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

  after(() => real?.close());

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
