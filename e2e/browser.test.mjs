// Browser tests of the web interface frame: the built UI in headless Chromium against the IPC
// test double.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";

const ui = useBuiltUi();

const writeFailed = { code: "WRITE_FAILED", params: { path: "/cfg/settings.json", detail: "disk full" } };

describe("boot", () => {
  it("renders Japanese with data-ui-lang when the native side answers ja", async () => {
    const { page, context, errors } = await ui.open({
      double: { language: "ja", errors: { patch_settings: writeFailed } },
    });
    try {
      assert.equal(await page.getAttribute("html", "data-ui-lang"), "ja");
      // A failing command shows its error in the chosen language.
      await page.evaluate(() => window.__twDouble.emit("tw:menu-command", { id: "view.toggleTheme" }));
      const toast = page.locator(".tw-toast-msg");
      await toast.waitFor();
      assert.equal(await toast.textContent(), "/cfg/settings.json に書き込めませんでした：disk full");
      assert.equal(await page.getAttribute(".tw-notice-close", "aria-label"), "閉じる");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("falls back to the navigator's language when the native side has none", async () => {
    const { page, context } = await ui.open({ double: { language: null } });
    try {
      const nav = await page.evaluate(() => navigator.language);
      const want = /^(zh|ja|ko)(-|$)/i.test(nav) ? nav.slice(0, 2).toLowerCase() : "en";
      assert.equal(await page.getAttribute("html", "data-ui-lang"), want);
    } finally {
      await context.close();
    }
  });

  it("paints a stored dark theme on the first frame, then follows the window's theme", async () => {
    const { page, context } = await ui.open({
      double: { windowTheme: "light" },
      storage: { "tw.theme.effective": "dark" },
      initScript: () => {
        // Runs before any page script: the first animation frame comes before the first paint.
        requestAnimationFrame(() => {
          window.__firstFrame = {
            dark: document.documentElement.classList.contains("dark"),
            background: getComputedStyle(document.documentElement).backgroundColor,
          };
        });
      },
    });
    try {
      await page.waitForFunction(() => window.__firstFrame !== undefined);
      const first = await page.evaluate(() => window.__firstFrame);
      assert.equal(first.dark, true);
      assert.equal(first.background, "rgb(23, 23, 26)");
      // The window reports light: the class goes and the mirror is rewritten.
      await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
      assert.equal(await page.evaluate(() => localStorage.getItem("tw.theme.effective")), "light");
    } finally {
      await context.close();
    }
  });

  it("sends the start-up report through perf_log", async () => {
    const { page, context } = await ui.open({ double: { elapsedMs: 250 } });
    try {
      await page.waitForFunction(() => window.__twDouble.perfLines.length >= 2);
      const lines = await page.evaluate(() => window.__twDouble.perfLines);
      assert.match(lines[0], /^\[perf\.startup\] COLD — webview navigation began \d+ ms after process start$/);
      assert.match(lines[1], /^\[perf\.startup\] \(ms since process start\) /);
      for (const mark of ["main-start", "react-render-called", "app-mounted", "content-visible"]) {
        assert.match(lines[1], new RegExp(` ?${mark}=\\d+`));
      }
    } finally {
      await context.close();
    }
  });

  it("applies a stored zoom of 2.34 as 2.0", async () => {
    const { page, context } = await ui.open({ storage: { "tw.ui.zoom": "2.34" } });
    try {
      assert.equal(await page.evaluate(() => window.__twTest.contentZoom()), 2);
      const prop = await page.evaluate(() => document.documentElement.style.getPropertyValue("--tw-content-zoom"));
      assert.equal(prop, "2");
      assert.equal(await page.evaluate(() => localStorage.getItem("tw.ui.zoom")), "2");
    } finally {
      await context.close();
    }
  });
});

describe("notices", () => {
  it("shows three identical errors as one toast with ×3", async () => {
    const { page, context } = await ui.open({
      double: { language: "en", errors: { patch_settings: writeFailed } },
    });
    try {
      for (let i = 0; i < 3; i++) {
        await page.evaluate(() => window.__twDouble.emit("tw:menu-command", { id: "view.toggleTheme" }));
        await page.waitForFunction((n) => window.__twDouble.callsOf("patch_settings").length === n, i + 1);
      }
      await page.waitForFunction(() => document.querySelector(".tw-toast-count")?.textContent === "×3");
      assert.equal(await page.locator(".tw-toast").count(), 1);
      assert.equal(await page.textContent(".tw-toast-msg"), "Failed to write /cfg/settings.json: disk full");
    } finally {
      await context.close();
    }
  });
});

describe("commands and keys", () => {
  it("runs the command a native menu item sends", async () => {
    const { page, context } = await ui.open({ double: { windowTheme: "light" } });
    try {
      await page.evaluate(() => window.__twDouble.emit("tw:menu-command", { id: "view.toggleTheme" }));
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      const patches = await page.evaluate(() => window.__twDouble.callsOf("patch_settings").map((c) => c.args));
      assert.deepEqual(patches, [{ patch: { theme: "dark" } }]);
      // An unknown id from the menu runs nothing and shows nothing.
      await page.evaluate(() => window.__twDouble.emit("tw:menu-command", { id: "no.such" }));
      assert.equal(await page.locator(".tw-toast").count(), 0);
    } finally {
      await context.close();
    }
  });

  it("with a modal layer open, a blocked shortcut does nothing while an allowed one runs", async () => {
    const { page, context } = await ui.open();
    try {
      await page.evaluate(() => {
        window.__ran = [];
        const t = window.__twTest;
        t.registerCommands([
          { id: "test.plain", agent: t.AGENT.chrome, title: () => "plain", group: "view", keys: ["mod+j"], run: () => window.__ran.push("plain") },
        ]);
        window.__popLayer = t.pushLayer({ modal: true, dismiss: () => window.__popLayer() });
      });
      await page.keyboard.press("Control+j");
      await page.keyboard.press("Control+Equal");
      await page.waitForFunction(() => window.__twTest.contentZoom() === 1.1);
      assert.deepEqual(await page.evaluate(() => window.__ran), []);
      // Escape dismisses the layer; the same shortcut then runs.
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => window.__twTest.anyModalOpen()), false);
      await page.keyboard.press("Control+j");
      await page.waitForFunction(() => window.__ran.length === 1);
    } finally {
      await context.close();
    }
  });
});
