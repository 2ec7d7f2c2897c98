// Browser tests of the settings panel and the shortcut cheat sheet: the gear opens the panel, a
// preference reaches the settings the shell keeps, the integration rows follow their statuses, and
// the cheat sheet filters its rows. The built UI runs in headless Chromium against the IPC double.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";

const ui = useBuiltUi();
const artifacts = join(root, "e2e", "artifacts");

const STATUSES = {
  app_version: "0.15.10",
  capabilities: { agentBridge: true, spellCheck: true, defaultApp: true },
  cli_status: { installed: false, paths: [], target: "/home/u/.local/bin/twick" },
  visual_status: { state: "not_configured", paths: [], targets: ["/home/u/.bashrc"] },
  agent_editor_status: [{ id: "claude", state: "not_configured" }],
  default_app_status: { is_default: true, has_previous: false },
  resolve_language: "ja",
};

async function openPanel(double = {}) {
  const opened = await ui.open({ double: { ...double, responses: { ...STATUSES, ...(double.responses ?? {}) } } });
  const { page } = opened;
  await page.setViewportSize({ width: 1100, height: 900 });
  await page.click(".tw-settings-gear");
  await page.locator('.tw-settings[data-known="true"]').waitFor();
  await page.locator('.tw-settings-row[data-row="cli"][data-state="available"]').waitFor();
  return opened;
}

const line = (page, row) => page.textContent(`.tw-settings-row[data-row="${row}"] .tw-settings-line`);
const shot = async (page, name) => {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name) });
};

describe("settings panel", () => {
  it("opens from the gear, writes a theme to the shell's settings and closes with Escape", async () => {
    const { page, context, errors } = await openPanel();
    try {
      await shot(page, "settings-light.png");
      await page.click('[data-theme-choice="dark"]');
      await page.waitForFunction(() => window.__twDouble.callsOf("patch_settings").some((c) => c.args.patch.theme === "dark"));
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      assert.equal(await page.getAttribute('[data-theme-choice="dark"]', "aria-pressed"), "true");
      await shot(page, "settings-dark.png");
      await page.click('.tw-settings-row[data-row="resident"] [role="switch"]');
      await page.waitForFunction(() => window.__twDouble.callsOf("patch_settings").some((c) => c.args.patch.resident === false));
      await page.keyboard.press("Escape");
      await page.locator(".tw-settings").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("shows every disabled control with its reason, and VISUAL becomes available once the CLI is installed", async () => {
    const { page, context } = await openPanel();
    try {
      assert.equal(await line(page, "visual"), "Install the command-line tool first");
      assert.equal(await page.isDisabled('.tw-settings-row[data-row="visual"] [role="switch"]'), true);
      assert.equal(await line(page, "defaultApp"), "Already the default, with no previous handler to hand back to");
      assert.match(await line(page, "cli"), /Install to: \/home\/u\/\.local\/bin\/twick$/);
      assert.equal(await line(page, "agentEditor"), "Will set Claude Code");
      // Installing: the native side answers with the hint, then reports the link.
      await page.evaluate(() => {
        window.__twDouble.respond("install_cli", { needs_path_hint: true });
        window.__twDouble.respond("cli_status", { installed: true, paths: ["/home/u/.local/bin/twick"] });
      });
      await page.click('.tw-settings-row[data-row="cli"] [role="switch"]');
      await page.locator('.tw-settings-row[data-row="visual"][data-state="available"]').waitFor();
      assert.equal(await line(page, "cli"), " (if not on PATH, add ~/.local/bin to PATH)");
      assert.equal(await line(page, "visual"), "Writes to /home/u/.bashrc");
      // A failed uninstall is the row's text, not a notice.
      const before = await page.evaluate(() => window.__twTest.notices().length);
      await page.evaluate(() => window.__twDouble.fail("uninstall_cli", { code: "unknown", params: { detail: "busy" } }));
      await page.click('.tw-settings-row[data-row="cli"] [role="switch"]');
      await page.waitForFunction(() => /busy/.test(document.querySelector('[data-row="cli"] .tw-settings-line')?.textContent ?? ""));
      assert.equal(await page.evaluate(() => window.__twTest.notices().length), before);
    } finally {
      await context.close();
    }
  });

  it("offers the relaunch only for a language other than the current one, and draws Japanese", async () => {
    const { page, context } = await openPanel();
    try {
      assert.equal(await page.locator(".tw-settings-relaunch").count(), 0);
      await page.selectOption(".tw-settings-language", "ja");
      await page.locator(".tw-settings-relaunch").waitFor();
      assert.equal(await page.evaluate(() => window.__twDouble.callsOf("resolve_language").at(-1).args.pref), "ja");
      await page.evaluate(() => window.__twDouble.respond("resolve_language", "en"));
      await page.selectOption(".tw-settings-language", "en");
      await page.locator(".tw-settings-relaunch").waitFor({ state: "detached" });
    } finally {
      await context.close();
    }
    const ja = await ui.open({ double: { language: "ja" } });
    try {
      await ja.page.evaluate((r) => {
        for (const [cmd, v] of Object.entries(r)) window.__twDouble.respond(cmd, v);
      }, STATUSES);
      await ja.page.setViewportSize({ width: 1100, height: 900 });
      await ja.page.evaluate(() => window.__twTest.runCommand("app.openSettings"));
      await ja.page.locator('.tw-settings-row[data-row="cli"][data-state="available"]').waitFor();
      assert.equal(await ja.page.textContent(".tw-settings h2"), "設定");
      await shot(ja.page, "settings-ja.png");
    } finally {
      await ja.context.close();
    }
  });
});

describe("shortcut cheat sheet", () => {
  it("opens with mod+/, filters by the search, shows No results and restores every group", async () => {
    const { page, context, errors } = await ui.open();
    try {
      await page.setViewportSize({ width: 1100, height: 800 });
      await page.keyboard.press("Control+/");
      await page.locator(".tw-cheatsheet-search:focus").waitFor();
      const groups = () => page.$$eval(".tw-cheatsheet-group", (gs) => gs.map((g) => g.dataset.group));
      assert.deepEqual(await groups(), ["navigation", "editing", "file", "view", "app"]);
      const all = await page.locator(".tw-cheatsheet-row").count();
      await shot(page, "cheatsheet.png");
      assert.match(await page.textContent(".tw-cheatsheet-group[data-group=app]"), /Full screenF11/);
      await page.fill(".tw-cheatsheet-search", "zoom");
      await page.waitForFunction(() => document.querySelectorAll(".tw-cheatsheet-row").length === 3);
      assert.deepEqual(await groups(), ["view"]);
      await page.fill(".tw-cheatsheet-search", "qqqqzz");
      await page.locator(".tw-cheatsheet-empty", { hasText: "No results" }).waitFor();
      await page.fill(".tw-cheatsheet-search", "");
      await page.waitForFunction((n) => document.querySelectorAll(".tw-cheatsheet-row").length === n, all);
      await page.keyboard.press("Escape");
      await page.locator(".tw-cheatsheet").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("announcement cards", () => {
  const firstStart = {
    settings: { last_seen_version: null, setup_card_rev: 0 },
    responses: {
      capabilities: { agentBridge: true, defaultApp: true },
      default_app_status: { is_default: false, has_previous: false },
      cli_status: { installed: false, paths: [] },
      agent_editor_status: [{ id: "claude", state: "not_configured" }],
      set_default_app: { is_default: true, has_previous: true },
      agent_editor_enable: [{ id: "claude", state: "configured" }],
    },
  };
  const patched = (page, key) =>
    page.evaluate((k) => window.__twDouble.callsOf("patch_settings").map((c) => c.args.patch).filter((p) => k in p), key);

  it("first start: What's New, then the setup card; Got it records the version, OK without the CLI runs the other two", async () => {
    const { page, context, errors } = await ui.open({ double: firstStart });
    try {
      await page.setViewportSize({ width: 1100, height: 800 });
      await page.locator('.tw-card[data-card="whatsNew"]').waitFor();
      assert.equal(await page.textContent(".tw-card-title"), "The window comes to the desktop you're on");
      assert.equal(await page.textContent(".tw-card-eyebrow"), "Tarnwick v0.15.6");
      assert.equal(await page.locator(".tw-card-body li").count(), 4);
      // The notes name keys as this platform writes them.
      const notes = await page.textContent(".tw-card-body");
      assert.match(notes, /Ctrl\+Alt\+M shrinks the window/);
      assert.match(notes, /agent prompts with Ctrl\+G/);
      assert.doesNotMatch(notes, /[⌃⌥⌘]/);
      await shot(page, "card-whatsnew.png");
      await page.click(".tw-card-dismiss");
      await page.locator('.tw-card[data-card="setup"]').waitFor();
      assert.deepEqual(await patched(page, "last_seen_version"), [{ last_seen_version: "0.15.6" }]);
      assert.deepEqual(await page.$$eval(".tw-setup-step", (s) => s.map((e) => e.dataset.step)), ["defaultApp", "cli", "agentEditor"]);
      assert.match(await page.textContent('.tw-setup-step[data-step="agentEditor"]'), /^Press Ctrl\+G to write prompts in Tarnwick/);
      await shot(page, "card-setup.png");
      await page.click('.tw-setup-step[data-step="cli"] [role="switch"]');
      await page.click(".tw-card-ok");
      await page.locator(".tw-card").waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__twDouble.callsOf("patch_settings").some((c) => c.args.patch.setup_card_rev === 1));
      const ran = await page.evaluate(() => ["set_default_app", "install_cli", "agent_editor_enable"].map((c) => window.__twDouble.callsOf(c).length));
      assert.deepEqual(ran, [1, 0, 1]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("opened from its command, What's New records nothing when dismissed", async () => {
    const { page, context } = await ui.open();
    try {
      await page.evaluate(() => window.__twTest.runCommand("app.whatsNew"));
      await page.locator('.tw-card[data-card="whatsNew"]').waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".tw-card").waitFor({ state: "detached" });
      assert.deepEqual(await patched(page, "last_seen_version"), []);
    } finally {
      await context.close();
    }
  });
});
