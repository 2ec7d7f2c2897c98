// Browser tests of the terminal panel and the agent sidebar against the IPC double: a shell opened
// with Ctrl+` in the panel, typed into and answered (a small fake shell behind the double echoes
// and runs "echo"), the keys a focused terminal keeps and those it hands to the application, the
// panel in light and dark; the agent sidebar's agent list, a launch from it and a message exchange.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";
import { STARTUP_RESPONSES } from "./support/workspace.mjs";

const ui = useBuiltUi();
const artifacts = join(root, "e2e", "artifacts");
mkdirSync(artifacts, { recursive: true });

const PROFILES = [
  {
    id: "claude",
    name: "Claude Code",
    kind: "agent",
    installed: true,
    resumable: true,
    command: "claude",
    setup: { state: "missing", commands: ["claude plugin install tarnwick"], undo: "claude plugin remove tarnwick", via: "plugin" },
  },
  { id: "codex", name: "Codex", kind: "agent", installed: true, resumable: true, command: "codex", setup: null },
  { id: "gemini", name: "Gemini CLI", kind: "agent", installed: false, resumable: false, command: "gemini", setup: null },
  { id: "shell", name: "Shell", kind: "shell", installed: true, resumable: false, command: "", setup: null },
];

const RESPONSES = {
  ...STARTUP_RESPONSES,
  bundled_cli_status: { installed: true },
  agent_profiles: PROFILES,
  agent_states: [],
  terminal_list: [],
  session_attention: { version: 0, rows: [] },
  terminal_attach: [],
  terminal_resize: null,
  terminal_close: null,
  terminal_running: [],
  sidebar_send: 1,
};

/** Opens the interface with a fake shell behind the double: typed text is echoed, "echo x" prints x. */
async function openWithFakeShell() {
  const opened = await ui.open({ double: { responses: RESPONSES } });
  const { page } = opened;
  await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered === true);
  await page.evaluate(() => {
    const d = window.__twDouble;
    const enc = new TextEncoder();
    let next = 1;
    const lines = new Map();
    window.__twWritten = [];
    d.respond("terminal_open", (a) => {
      const id = next++;
      const name = a.profile === "shell" ? `otter${id}` : `heron${id}`;
      return { id, home: a.home, profile: a.profile, kind: a.profile === "shell" ? "shell" : "agent", name, fullName: `${name} · ${a.profile}`, alive: true, exitCode: null };
    });
    d.respond("terminal_write", (a) => {
      window.__twWritten.push(a.data);
      const attach = d.callsOf("terminal_attach").filter((c) => c.args.id === a.id).at(-1);
      if (!attach) return null;
      const ch = attach.args.output.__channel;
      let line = lines.get(a.id) ?? "";
      let out = "";
      for (const c of a.data) {
        if (c === "\r") {
          out += "\r\n" + (line.startsWith("echo ") ? line.slice(5) + "\r\n" : "") + "$ ";
          line = "";
        } else if (c >= " ") {
          line += c;
          out += c;
        }
      }
      lines.set(a.id, line);
      setTimeout(() => d.push(ch, enc.encode(out)), 0);
      return null;
    });
  });
  return opened;
}

describe("terminal panel", () => {
  it("opens a shell with Ctrl+`, shows what it prints, keeps Ctrl+C and closes the session with Ctrl+Shift+W", async () => {
    const { page, context, errors } = await openWithFakeShell();
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await page.locator("body").click();
      await page.keyboard.press("Control+Backquote");
      await page.locator('[data-tw-panel="terminal"] .tw-terminal-host .xterm').waitFor();
      const opens = await page.evaluate(() => window.__twDouble.callsOf("terminal_open").map((c) => c.args));
      assert.equal(opens.length, 1);
      assert.deepEqual({ ...opens[0], home: undefined }, { home: undefined, profile: "shell", resume: false, setup: null, name: null });
      // The view takes the focus, sends its size, and typing reaches the session.
      await page.waitForFunction(() => document.activeElement?.closest("[data-tw-terminal-session]") !== null);
      await page.waitForFunction(() => window.__twDouble.callsOf("terminal_resize").some((c) => c.args.cols > 2));
      await page.keyboard.type("echo hi");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => /^hi$/m.test(window.__twTerminals.text(1) ?? ""));
      assert.match(await page.evaluate(() => window.__twTerminals.text(1)), /echo hi\nhi\n\$ /);
      await page.locator('[data-tw-panel="terminal"] .tw-terminal-tab', { hasText: "otter1" }).waitFor();
      await page.screenshot({ path: join(artifacts, "terminal-panel-light.png") });

      // Dark: every view takes the new colours.
      await page.evaluate(() => window.__twDouble.setWindowTheme("dark"));
      await page.waitForFunction(() => window.__twTerminals.background(1) === "#151618");
      await page.screenshot({ path: join(artifacts, "terminal-panel-dark.png") });

      // Ctrl+C goes to the program; Ctrl+Shift+W closes the session (idle: no question) and the panel.
      await page.keyboard.press("Control+c");
      await page.waitForFunction(() => window.__twWritten.includes("\x03"));
      await page.keyboard.press("Control+Shift+W");
      await page.waitForFunction(() => window.__twDouble.callsOf("terminal_close").length === 1);
      assert.deepEqual(await page.evaluate(() => window.__twDouble.callsOf("terminal_close")[0].args), { id: 1, reason: "userClose" });
      await page.waitForFunction(() => !window.__twWorkspace.ws.state.regions.right.open.includes("terminal"));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("asks before closing a busy session and keeps it on Escape", async () => {
    const { page, context } = await openWithFakeShell();
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await page.evaluate(() => window.__twWorkspace.runCommand("panel.toggle.terminal"));
      await page.waitForFunction(() => document.activeElement?.closest("[data-tw-terminal-session]") !== null);
      await page.evaluate(() => window.__twDouble.respond("terminal_running", [1]));
      await page.keyboard.press("Control+Shift+W");
      const dialog = page.locator(".tw-confirm-danger");
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /“otter1 · shell” is running\. End it\?/);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => window.__twDouble.callsOf("terminal_close").length), 0);
      await page.locator('[data-tw-panel="terminal"] .tw-terminal-tab', { hasText: "otter1" }).waitFor();
    } finally {
      await context.close();
    }
  });
});

describe("agent sidebar", () => {
  it("lists the agents, starts one from the launcher and exchanges messages with it", async () => {
    const { page, context, errors } = await openWithFakeShell();
    try {
      await page.setViewportSize({ width: 1200, height: 760 });
      await page.locator("body").click();
      await page.keyboard.press("Control+Shift+A");
      const sidebar = page.locator('[data-tw-panel="intercom"]');
      await sidebar.locator(".tw-panel-empty-title", { hasText: "No agent yet" }).waitFor();
      const choices = sidebar.locator(".tw-panel-empty-choices button");
      await choices.first().waitFor();
      // Installed agents only, the default (claude) first; gemini is named as not installed.
      assert.deepEqual(await choices.evaluateAll((bs) => bs.map((b) => b.innerText.split("\n")[0])), ["Claude Code", "Codex"]);
      assert.match(await sidebar.innerText(), /Not installed: Gemini CLI/);
      assert.match(await sidebar.innerText(), /Connects first/);
      await page.screenshot({ path: join(artifacts, "agent-sidebar-launcher.png") });

      await choices.nth(1).click();
      await page.waitForFunction(() => window.__twDouble.callsOf("terminal_open").length === 1);
      const open = await page.evaluate(() => window.__twDouble.callsOf("terminal_open")[0].args);
      assert.equal(open.profile, "codex");
      assert.equal(open.setup, null);
      await sidebar.locator(".tw-sidebar-picker", { hasText: "heron1" }).waitFor();

      // Busy: the message is queued; listening: it goes out and reads "Sent".
      const home = open.home;
      await page.evaluate((home) => window.__twDouble.emit("tw:agent-state", { seq: 1, terminal: 1, home, state: "busy", exitCode: null, fullName: "heron1 · Codex" }), home);
      const box = sidebar.locator(".tw-composer-input");
      await box.fill("ping");
      await box.press("Enter");
      await sidebar.locator('.tw-message[data-delivery="pending"]', { hasText: "ping" }).waitFor();
      assert.equal(await page.evaluate(() => window.__twDouble.callsOf("sidebar_send").length), 0);
      await page.evaluate((home) => window.__twDouble.emit("tw:agent-state", { seq: 2, terminal: 1, home, state: "listening", exitCode: null, fullName: "heron1 · Codex" }), home);
      await sidebar.locator('.tw-message[data-delivery="sent"]', { hasText: "ping" }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__twDouble.callsOf("sidebar_send")[0].args), {
        terminal: 1,
        messages: [{ text: "ping", context: null }],
      });

      // The agent's answer shows as text, its backtick run as code, markup left as it is.
      await page.evaluate((home) => window.__twDouble.emit("tw:agent-message", { text: "pong `ok` <b>x</b>", home, terminal: 1 }), home);
      const reply = sidebar.locator('.tw-message[data-author="agent"]');
      await reply.waitFor();
      assert.equal(await reply.locator("code").innerText(), "ok");
      assert.equal(await reply.locator("b").count(), 0);
      assert.match(await reply.innerText(), /pong ok <b>x<\/b>/);
      // A message for a terminal the sidebar does not know is dropped.
      await page.evaluate((home) => window.__twDouble.emit("tw:agent-message", { text: "stray", home, terminal: 99 }), home);
      await page.screenshot({ path: join(artifacts, "agent-sidebar-thread.png") });
      assert.equal(await sidebar.locator(".tw-message", { hasText: "stray" }).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
