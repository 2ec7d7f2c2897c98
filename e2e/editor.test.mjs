// Browser tests of document editing: the built UI in headless Chromium against the IPC double,
// with an in-memory disk behind it (installed through the page's workspace test hook).

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";
import { STARTUP_RESPONSES, openDocument as open, openWorkspace as openWorkspaceIn } from "./support/workspace.mjs";

const ui = useBuiltUi();
const openWorkspace = (files) => openWorkspaceIn(ui, files);
/** The left region is not on screen (its content, once created, is kept while it is hidden). */
const leftRegionHidden = () => {
  const r = document.querySelector(".tw-left-region");
  return r === null || getComputedStyle(r).display === "none";
};


const writesOf = (page) =>
  page.evaluate(() => window.__twDouble.callsOf("write_file").map((c) => c.args));

describe("editing", () => {
  it("types into a document and sees the write reach the double after the autosave", async () => {
    const { page, context, errors } = await openWorkspace({ "/w/proj/notes.md": "# Notes\n" });
    try {
      await open(page, "/w/proj/notes.md");
      await page.click(".cm-content");
      await page.keyboard.press("Control+End");
      await page.keyboard.type("Hello from the keyboard");
      assert.deepEqual(await writesOf(page), []);
      await page.waitForFunction(() => window.__twDouble.callsOf("write_file").length > 0, null, { timeout: 5000 });
      assert.deepEqual(await writesOf(page), [
        { path: "/w/proj/notes.md", content: "# Notes\nHello from the keyboard", guard: true },
      ]);
      // The user's edit pinned the preview tab.
      assert.equal(await page.getAttribute('.tw-tab[data-path="/w/proj/notes.md"]', "data-pinned"), "true");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("keys typed while a newly shown document waits for the focus land in it", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "alpha\n", "/w/proj/b.md": "bravo\n" });
    try {
      await open(page, "/w/proj/a.md", true);
      await page.waitForFunction(() => window.__twWorkspace.editor().view.hasFocus);
      // No frame comes until the keys have been typed: the editor shows b.md and waits for it.
      await page.evaluate(() => {
        window.__raf = window.requestAnimationFrame;
        window.requestAnimationFrame = () => 0;
      });
      await open(page, "/w/proj/b.md", true);
      assert.equal(await page.evaluate(() => window.__twWorkspace.editor().view.hasFocus), false);
      await page.keyboard.type("xyz");
      await page.evaluate(() => (window.requestAnimationFrame = window.__raf));
      assert.equal(await page.evaluate(() => window.__twWorkspace.editorText()), "bravo\nxyz");
    } finally {
      await context.close();
    }
  });

  it("switching back to a document shows the place it was left at, also when it was scrolled as the switch began", async () => {
    const long = Array.from({ length: 400 }, (_, i) => `Line ${i} of a long document.`).join("\n") + "\n";
    const { page, context } = await openWorkspace({ "/w/proj/long.md": long, "/w/proj/b.md": "bravo\n" });
    try {
      const topLine = () =>
        page.evaluate(() => {
          const v = window.__twWorkspace.editor().view;
          const block = v.lineBlockAtHeight(v.scrollDOM.scrollTop - v.documentPadding.top);
          return v.state.doc.lineAt(block.from).number;
        });
      const scrollTo = (line) =>
        page.evaluate(async (line) => {
          const v = window.__twWorkspace.editor().view;
          v.scrollDOM.scrollTop = v.lineBlockAt(v.state.doc.line(line).from).top + v.documentPadding.top;
          await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        }, line);
      await open(page, "/w/proj/long.md", true);
      await scrollTo(150);
      const left = await topLine();
      await open(page, "/w/proj/b.md", true);
      await open(page, "/w/proj/long.md", true);
      await page.waitForFunction(() => window.__twWorkspace.editor().view.scrollDOM.scrollTop > 0);
      assert.equal(await topLine(), left);

      // Scrolled between the start of the switch and the moment the document is left.
      await page.evaluate(async () => {
        const ws = window.__twWorkspace;
        const v = ws.editor().view;
        const read = window.__twDouble.invoke.bind(window.__twDouble);
        window.__twDouble.invoke = async (cmd, args) => {
          if (cmd === "read_file") {
            v.scrollDOM.scrollTop += 600;
            await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
            window.__leftAt = v.state.doc.lineAt(v.lineBlockAtHeight(v.scrollDOM.scrollTop - v.documentPadding.top).from).number;
            window.__twDouble.invoke = read;
          }
          return read(cmd, args);
        };
      });
      await open(page, "/w/proj/b.md", true);
      const scrolledTo = await page.evaluate(() => window.__leftAt);
      assert.ok(scrolledTo > left, `scrolled on to line ${scrolledTo}`);
      await open(page, "/w/proj/long.md", true);
      await page.waitForFunction(() => window.__twWorkspace.editor().view.scrollDOM.scrollTop > 0);
      assert.equal(await topLine(), scrolledTo);
    } finally {
      await context.close();
    }
  });

  it("shows an outside change of a clean document", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/notes.md": "old line\n" });
    try {
      await open(page, "/w/proj/notes.md");
      await page.evaluate(() => {
        window.__twWorkspace.setFile("/w/proj/notes.md", "new line from an agent\n");
        window.__twDouble.emit("tw:file-changed", { path: "/w/proj/notes.md", exists: true });
      });
      await page.waitForFunction(() => window.__twWorkspace.editorText() === "new line from an agent\n");
      assert.match(await page.textContent(".cm-content"), /new line from an agent/);
    } finally {
      await context.close();
    }
  });

  it("switches modes: reading mode takes no typing, and live mode is editable again", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/m.md": "# Title\n" });
    try {
      await open(page, "/w/proj/m.md", true);
      const modeButton = page.locator(".tw-mode-button");
      assert.equal(await modeButton.getAttribute("data-mode"), "live");
      await modeButton.click(); // live → source
      await modeButton.click(); // source → reading
      assert.equal(await modeButton.getAttribute("data-mode"), "reading");
      assert.equal(await page.getAttribute(".cm-content", "contenteditable"), "false");
      await page.click(".cm-content");
      await page.keyboard.type("xyz");
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => window.__twWorkspace.editorText()), "# Title\n");
      await modeButton.click(); // reading → live
      assert.equal(await page.getAttribute(".cm-content", "contenteditable"), "true");
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tw.home:/w/proj")).tabs);
      assert.deepEqual(stored, [{ path: "/w/proj/m.md", pinned: true, mode: "live" }]);
    } finally {
      await context.close();
    }
  });

  it("reopens a closed tab with mod+shift+t", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/b.md": "B\n" });
    try {
      await open(page, "/w/proj/a.md", true);
      await open(page, "/w/proj/b.md", true);
      await page.hover('.tw-tab[data-path="/w/proj/b.md"]');
      await page.click('.tw-tab[data-path="/w/proj/b.md"] .tw-tab-close');
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/a.md");
      assert.equal(await page.locator(".tw-tab").count(), 1);
      await page.keyboard.press("Control+Shift+T");
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/b.md");
      const labels = await page.locator(".tw-tab-label").allTextContents();
      assert.deepEqual(labels, ["a.md", "b.md"]);
    } finally {
      await context.close();
    }
  });

  it("reorders tabs by dragging, and leaves them when released far below the strip", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A", "/w/proj/b.md": "B", "/w/proj/c.md": "C" });
    try {
      for (const n of ["a", "b", "c"]) await open(page, `/w/proj/${n}.md`, true);
      const box = async (n) => page.locator(`.tw-tab[data-path="/w/proj/${n}.md"]`).boundingBox();
      const a = await box("a");
      const c = await box("c");
      await page.mouse.move(a.x + 10, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + 30, a.y + a.height / 2, { steps: 3 });
      await page.mouse.move(c.x + c.width - 2, c.y + c.height / 2, { steps: 5 });
      await page.mouse.up();
      assert.deepEqual(await page.locator(".tw-tab-label").allTextContents(), ["b.md", "c.md", "a.md"]);

      const b = await box("b");
      await page.mouse.move(b.x + 10, b.y + b.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + 40, b.y + b.height / 2, { steps: 3 });
      await page.mouse.move(b.x + 200, b.y + b.height + 30, { steps: 5 });
      await page.mouse.up();
      assert.deepEqual(await page.locator(".tw-tab-label").allTextContents(), ["b.md", "c.md", "a.md"]);
    } finally {
      await context.close();
    }
  });

  it("keeps unsavable edits: the strip shows the failure and switching tabs is refused", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/b.md": "B\n" });
    try {
      await open(page, "/w/proj/a.md", true);
      await open(page, "/w/proj/b.md", true);
      await page.evaluate(() =>
        window.__twDouble.fail("write_file", { code: "WRITE_FAILED", params: { path: "/w/proj/b.md", detail: "read-only" } }),
      );
      await page.click(".cm-content");
      await page.keyboard.press("Control+End");
      await page.keyboard.type("unsaved");
      const strip = page.locator(".tw-banner");
      await strip.waitFor({ timeout: 5000 });
      assert.equal(await strip.locator("span").first().textContent(), "Save failed: Failed to write /w/proj/b.md: read-only");
      await page.click('.tw-tab[data-path="/w/proj/a.md"]');
      await page.waitForFunction(() =>
        window.__twTest.notices().some((n) => n.key === "save-error"),
      );
      assert.equal(await page.evaluate(() => window.__twWorkspace.editor().docPath()), "/w/proj/b.md");
      assert.equal(await page.evaluate(() => window.__twWorkspace.editorText()), "B\nunsaved");
    } finally {
      await context.close();
    }
  });

  it("offers every tab in the All tabs menu when the strip overflows", async () => {
    const files = {};
    for (let i = 1; i <= 12; i++) files[`/w/proj/document-${i}.md`] = `# ${i}\n`;
    const { page, context } = await openWorkspace(files);
    try {
      await page.setViewportSize({ width: 700, height: 500 });
      assert.equal(await page.locator(".tw-all-tabs").count(), 0);
      for (let i = 1; i <= 12; i++) await open(page, `/w/proj/document-${i}.md`, true);
      await page.locator(".tw-all-tabs").waitFor();
      await page.click(".tw-all-tabs");
      const items = page.locator(".tw-context-menu [role=menuitem]");
      assert.equal(await items.count(), 12);
      assert.equal(await items.nth(11).textContent(), "✓ document-12.md");
      await items.nth(0).click();
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/document-1.md");
    } finally {
      await context.close();
    }
  });

  it("right-click keeps a selection it lands in, and moves the cursor elsewhere", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/r.md": "first line of text\nsecond line of text\n" });
    try {
      await open(page, "/w/proj/r.md", true);
      await page.evaluate(() => window.__twWorkspace.editor().view.dispatch({ selection: { anchor: 0, head: 10 } }));
      const sel = () => page.evaluate(() => {
        const m = window.__twWorkspace.editor().view.state.selection.main;
        return [m.anchor, m.head];
      });
      const at = (pos) => page.evaluate((pos) => window.__twWorkspace.editor().view.coordsAtPos(pos), pos);
      const inside = await at(3);
      await page.mouse.click(inside.left + 1, (inside.top + inside.bottom) / 2, { button: "right" });
      await page.locator(".tw-context-menu").waitFor();
      assert.deepEqual(await sel(), [0, 10]);
      await page.keyboard.press("Escape");
      const elsewhere = await at(25);
      await page.mouse.click(elsewhere.left + 1, (elsewhere.top + elsewhere.bottom) / 2, { button: "right" });
      const [a, h] = await sel();
      assert.equal(a, h);
      assert.ok(a >= 24 && a <= 26, `cursor at ${a}`);
    } finally {
      await context.close();
    }
  });

  it("puts the cursor back where it was after a restart", async () => {
    const text = "# Positions\n\nalpha beta gamma delta\n";
    const fixed = {
      responses: {
        ...STARTUP_RESPONSES,
        read_file: { path: "/w/proj/p.md", content: text },
        git_root_of: { path: "/w/proj/p.md", root: "/w/proj" },
        paths_exist: [true, true],
        watch_file: null,
        unwatch_file: null,
        write_file: null,
      },
    };
    const { page, context } = await ui.open({ double: fixed });
    try {
      await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered);
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.openPath("/w/proj/p.md", { pin: true })), true);
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/p.md");
      await page.evaluate(() => window.__twWorkspace.editor().view.dispatch({ selection: { anchor: 19, head: 23 } }));
      await page.waitForFunction(() => {
        const m = JSON.parse(localStorage.getItem("tw.home:/w/proj") ?? "{}");
        return m.positions?.["/w/proj/p.md"]?.head === 23;
      }, null, { timeout: 3000 });

      const again = await context.newPage();
      await again.goto(ui.url);
      await again.waitForFunction(() => window.__twWorkspace?.editor()?.docPath() === "/w/proj/p.md", null, { timeout: 10000 });
      const sel = await again.evaluate(() => {
        const m = window.__twWorkspace.editor().view.state.selection.main;
        return [m.anchor, m.head];
      });
      assert.deepEqual(sel, [19, 23]);
    } finally {
      await context.close();
    }
  });

  it("resizes the left region with its splitter, collapses it below 180 px, and restores 224 px on double-click", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n" });
    try {
      await page.setViewportSize({ width: 1100, height: 600 });
      await open(page, "/w/proj/a.md", true);
      await page.click(".tw-left-toggle");
      const splitter = page.locator(".tw-left-splitter");
      await splitter.waitFor();
      const width = () => page.evaluate(() => document.querySelector(".tw-left-region").getBoundingClientRect().width);
      assert.equal(await width(), 224);
      const box = await splitter.boundingBox();
      const y = box.y + 100;
      await page.mouse.move(box.x + 2, y);
      await page.mouse.down();
      await page.mouse.move(box.x + 80, y, { steps: 4 });
      await page.mouse.up();
      assert.equal(await width(), 302);
      assert.deepEqual(
        await page.evaluate(() => JSON.parse(localStorage.getItem("tw.ui.panelLayout")).regionWidth),
        { left: 302, right: 320 },
      );
      await splitter.dblclick();
      assert.equal(await width(), 224);
      const b2 = await splitter.boundingBox();
      await page.mouse.move(b2.x + 2, y);
      await page.mouse.down();
      await page.mouse.move(b2.x - 100, y, { steps: 4 });
      await page.mouse.up();
      await page.waitForFunction(leftRegionHidden);
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.state.regions.left.docked), false);
    } finally {
      await context.close();
    }
  });

  it("in a narrow window the toggle pins the floating left region and a click outside hides it", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n" });
    try {
      await page.setViewportSize({ width: 700, height: 500 });
      await open(page, "/w/proj/a.md", true);
      await page.click(".tw-left-toggle");
      const region = page.locator(".tw-left-region");
      await region.waitFor();
      assert.equal(await region.getAttribute("data-floating"), "true");
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.state.regions.left.docked), false);
      await page.mouse.click(600, 300);
      await page.waitForFunction(leftRegionHidden);
      // Wide enough, the same toggle docks it beside the editor.
      await page.setViewportSize({ width: 1100, height: 500 });
      await page.click(".tw-left-toggle");
      await region.waitFor({ state: "visible" });
      assert.equal(await region.getAttribute("data-floating"), "false");
      await page.setViewportSize({ width: 700, height: 500 });
      await page.waitForFunction(leftRegionHidden);
    } finally {
      await context.close();
    }
  });
});
