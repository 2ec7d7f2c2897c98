// Browser tests of the tab bar: the built UI in headless Chromium against the IPC double, with an
// in-memory disk behind it (installed through the page's workspace test hook).

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";
import { openDocument as open, openWorkspace as openWorkspaceIn } from "./support/workspace.mjs";

const ui = useBuiltUi();
const openWorkspace = (files) => openWorkspaceIn(ui, files);


const tab = (name) => `.tw-tab[data-path="/w/proj/${name}.md"]`;
const labels = (page) => page.locator(".tw-tab-label").allTextContents();
const activePath = (page) => page.evaluate(() => window.__twWorkspace.editor()?.docPath() ?? null);

const three = { "/w/proj/a.md": "A\n", "/w/proj/b.md": "B\n", "/w/proj/c.md": "C\n" };

describe("tab bar", () => {
  it("activates a tab clicked after a drag that was released away from the strip", async () => {
    const { page, context, errors } = await openWorkspace(three);
    try {
      for (const n of ["a", "b", "c"]) await open(page, `/w/proj/${n}.md`, true);
      const a = await page.locator(tab("a")).boundingBox();
      await page.mouse.move(a.x + 10, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + 40, a.y + a.height / 2, { steps: 3 });
      await page.mouse.move(a.x + 120, a.y + a.height + 60, { steps: 5 });
      await page.mouse.up();
      assert.deepEqual(await labels(page), ["a.md", "b.md", "c.md"]);
      assert.equal(await activePath(page), "/w/proj/c.md");
      await page.click(tab("b"));
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/b.md", null, { timeout: 3000 });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("does not activate the dragged tab on the release that ends a drag", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      for (const n of ["a", "b", "c"]) await open(page, `/w/proj/${n}.md`, true);
      const a = await page.locator(tab("a")).boundingBox();
      const b = await page.locator(tab("b")).boundingBox();
      await page.mouse.move(a.x + 10, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + 30, a.y + a.height / 2, { steps: 3 });
      await page.mouse.move(b.x + b.width - 2, b.y + b.height / 2, { steps: 5 });
      await page.mouse.up();
      assert.deepEqual(await labels(page), ["b.md", "a.md", "c.md"]);
      // Give a stray activation the time to show.
      await page.waitForTimeout(200);
      assert.equal(await activePath(page), "/w/proj/c.md");
    } finally {
      await context.close();
    }
  });

  it("shows the agent dot while agents wait on a tab's file", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      await open(page, "/w/proj/a.md", true);
      await open(page, "/w/proj/b.md", true);
      const dots = () => page.locator(".tw-tab:has(.tw-agent-dot)").evaluateAll((els) => els.map((e) => e.dataset.path));
      assert.deepEqual(await dots(), []);
      await page.evaluate(() => window.__twDouble.emit("tw:watch-presence", { path: "/w/proj/a.md", count: 1 }));
      await page.locator(`${tab("a")} .tw-agent-dot`).waitFor();
      assert.deepEqual(await dots(), ["/w/proj/a.md"]);
      const dot = await page.locator(`${tab("a")} .tw-agent-dot`).boundingBox();
      const label = await page.locator(`${tab("a")} .tw-tab-label`).boundingBox();
      assert.ok(dot.width > 0 && dot.x + dot.width <= label.x, "the dot stands before the label");
      await page.evaluate(() => window.__twDouble.emit("tw:watch-presence", { path: "/w/proj/a.md", count: 0 }));
      await page.locator(`${tab("a")} .tw-agent-dot`).waitFor({ state: "detached" });
    } finally {
      await context.close();
    }
  });

  it("draws the tab menu above the editor's find panel", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      // A short window, so that the menu reaches down to the find panel at the editor's foot.
      await page.setViewportSize({ width: 700, height: 200 });
      for (const n of ["a", "b", "c"]) await open(page, `/w/proj/${n}.md`, true);
      await page.click(".cm-content");
      await page.keyboard.press("Control+f");
      await page.locator(".cm-panels .tw-find").waitFor();
      await page.click(tab("a"), { button: "right" });
      const items = page.locator(".tw-context-menu [role=menuitem]");
      await items.first().waitFor();
      const hidden = await page.evaluate(() =>
        [...document.querySelectorAll(".tw-context-menu [role=menuitem]")]
          .filter((el) => {
            const r = el.getBoundingClientRect();
            const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !el.contains(top);
          })
          .map((el) => el.textContent),
      );
      assert.ok((await page.locator(".cm-panels").boundingBox()).y < 200, "the find panel is on screen");
      assert.deepEqual(hidden, []);
    } finally {
      await context.close();
    }
  });

  it("runs the tab menu's choices on the tab that was right-clicked", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      for (const n of ["a", "b"]) await open(page, `/w/proj/${n}.md`, true);
      await open(page, "/w/proj/c.md");
      await page.click(tab("c"), { button: "right" });
      const items = page.locator(".tw-context-menu [role=menuitem]");
      await items.first().waitFor();
      const texts = await items.allTextContents();
      assert.deepEqual(texts.slice(-3), ["Pin", "Close", "Close others"]);
      await items.filter({ hasText: "Pin" }).click();
      await page.waitForFunction(() => document.querySelector('.tw-tab[data-path="/w/proj/c.md"]').dataset.pinned === "true");

      await page.click(tab("a"), { button: "right" });
      await items.filter({ hasText: "Close others" }).click();
      await page.waitForFunction(() => document.querySelectorAll(".tw-tab").length === 1);
      assert.deepEqual(await labels(page), ["a.md"]);
      assert.equal(await activePath(page), "/w/proj/a.md");
    } finally {
      await context.close();
    }
  });

  it("closes a tab on a middle click, leaving the active one", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      for (const n of ["a", "b", "c"]) await open(page, `/w/proj/${n}.md`, true);
      await page.click(tab("a"), { button: "middle" });
      await page.waitForFunction(() => document.querySelectorAll(".tw-tab").length === 2);
      assert.deepEqual(await labels(page), ["b.md", "c.md"]);
      assert.equal(await activePath(page), "/w/proj/c.md");
    } finally {
      await context.close();
    }
  });

  it("shows the dirty dot in place of the close button until the pointer is over the tab", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      await open(page, "/w/proj/a.md", true);
      await open(page, "/w/proj/b.md", true);
      await page.evaluate(() => window.__twDouble.fail("write_file", { code: "WRITE_FAILED", params: { path: "/w/proj/b.md", detail: "held" } }));
      await page.click(".cm-content");
      await page.keyboard.type("x");
      await page.locator(`${tab("b")} .tw-dirty-dot`).waitFor();
      await page.mouse.move(1, 300);
      const shown = async () => ({
        dot: await page.locator(`${tab("b")} .tw-dirty-dot`).isVisible(),
        close: await page.locator(`${tab("b")} .tw-tab-close`).evaluate((e) => getComputedStyle(e).opacity),
      });
      assert.deepEqual(await shown(), { dot: true, close: "0" });
      await page.hover(tab("b"));
      assert.deepEqual(await shown(), { dot: false, close: "1" });
    } finally {
      await context.close();
    }
  });

  it("closes the active tab when the native menu sends the close-tab command", async () => {
    const { page, context } = await openWorkspace(three);
    try {
      for (const n of ["a", "b"]) await open(page, `/w/proj/${n}.md`, true);
      await page.evaluate(() => window.__twDouble.emit("tw:menu-command", { id: "window.closeTabOrWindow" }));
      await page.waitForFunction(() => document.querySelectorAll(".tw-tab").length === 1);
      assert.deepEqual(await labels(page), ["a.md"]);
      assert.equal(await activePath(page), "/w/proj/a.md");
    } finally {
      await context.close();
    }
  });
});
