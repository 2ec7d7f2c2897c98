// Browser tests of the command palette: the built UI in headless Chromium against the IPC double,
// with an in-memory disk behind it.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";
import { openDocument, openWorkspace } from "./support/workspace.mjs";

const ui = useBuiltUi();
const files = {
  "/w/proj/todo.md": "# Todo\n",
  "/w/proj/notes/todo.md": "# Notes todo\n",
  "/w/proj/photos/old.md": "old\n",
  "/w/proj/doc.md": "# One\n\n## Two\n\ntext\n",
};
const rows = (page) => page.locator(".tw-palette-row").allTextContents();
const input = ".tw-palette-input";

async function openPalette(page, workspaceFiles = files) {
  await page.evaluate((fs) => {
    const names = Object.keys(fs).filter((p) => p.startsWith("/w/proj/")).map((p) => p.slice("/w/proj/".length));
    window.__twDouble.respond("home_files", { files: names, truncated: false, version: 1 });
    window.__twDouble.respond("user_home_folder", "/home/u");
  }, workspaceFiles);
}

describe("command palette", () => {
  it("opens with Ctrl+Shift+P on the commands and runs the chosen one with Enter", async () => {
    const { page, context, errors } = await openWorkspace(ui, files);
    try {
      await openPalette(page);
      await openDocument(page, "/w/proj/doc.md", true);
      await page.keyboard.press("Control+Shift+P");
      await page.locator(input).waitFor();
      assert.equal(await page.inputValue(input), ">");
      // The full-width prompt is read as ">".
      await page.fill(input, "》source mode");
      assert.equal(await page.inputValue(input), ">source mode");
      await page.waitForFunction(() => document.querySelector(".tw-palette-row[data-selected=true]") !== null);
      const chosen = await page.locator(".tw-palette-row[data-selected=true]").getAttribute("data-value");
      assert.equal(chosen, "mode.source");
      await page.keyboard.press("Enter");
      await page.locator(".tw-palette").waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__twWorkspace.ws.activeMode() === "source");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("ranks the home's files, switches kinds with the arrows and closes on Escape", async () => {
    const { page, context, errors } = await openWorkspace(ui, files);
    try {
      await openPalette(page);
      await openDocument(page, "/w/proj/doc.md", true);
      await page.keyboard.press("Control+P");
      await page.locator(input).waitFor();
      await page.keyboard.type("todo");
      await page.waitForFunction(() => document.querySelectorAll(".tw-palette-row").length === 2);
      // todo.md first, notes/todo.md after; photos/old.md does not match.
      assert.deepEqual(await rows(page), ["todo.md", "todo.mdnotes"]);
      await page.fill(input, "");
      await page.keyboard.press("ArrowLeft");
      assert.equal(await page.inputValue(input), "@");
      await page.waitForFunction(() => document.querySelectorAll(".tw-palette-row").length === 2);
      assert.deepEqual(await rows(page), ["One", "Two"]);
      await page.keyboard.press("Escape");
      await page.locator(".tw-palette").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("offers the create line for a new note and not for an image name", async () => {
    const { page, context, errors } = await openWorkspace(ui, files);
    try {
      await openPalette(page);
      await openDocument(page, "/w/proj/doc.md", true);
      await page.keyboard.press("Control+P");
      await page.locator(input).waitFor();
      await page.keyboard.type("photo.png");
      await page.locator(".tw-palette-empty").waitFor();
      assert.equal(await page.locator(".tw-palette-empty").textContent(), "No results");
      await page.fill(input, "notes/idea");
      await page.locator(".tw-palette-create").waitFor();
      assert.match(await page.locator(".tw-palette-create").textContent(), /Create file "notes\/idea\.md"/);
      await page.keyboard.press("Shift+Enter");
      await page.locator(".tw-palette").waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/notes/idea.md");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('reads a typed path: "~" alone is the home folder, "~other" names nothing', async () => {
    const { page, context, errors } = await openWorkspace(ui, { ...files, "/home/u/x.md": "x\n" });
    try {
      await openPalette(page);
      await page.keyboard.press("Control+P");
      await page.locator(input).waitFor();
      await page.keyboard.type("~/x.md");
      await page.waitForFunction(() => document.querySelector(".tw-palette-row:not([data-disabled=true])") !== null);
      await page.fill(input, "~other");
      await page.waitForFunction(() => document.querySelector(".tw-palette-row")?.textContent.includes("File does not exist"));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("marks images, folders and homes by icon, and a home whose agent needs the user by its dot", async () => {
    const { page, context, errors } = await openWorkspace(ui, { ...files, "/w/proj/photos/cat.png": "", "/w/other/b.md": "b\n" });
    try {
      await openPalette(page, { ...files, "/w/proj/photos/cat.png": "" });
      await openDocument(page, "/w/other/b.md", true);
      await openDocument(page, "/w/proj/doc.md", true);
      await page.keyboard.press("Control+P");
      await page.locator(input).waitFor();
      await page.keyboard.type("photos");
      await page.waitForFunction(() => document.querySelectorAll(".tw-palette-row").length === 2);
      const icons = () =>
        page.evaluate(() =>
          Object.fromEntries(
            [...document.querySelectorAll(".tw-palette-row")].map((r) => [
              r.getAttribute("data-value"),
              [r.querySelector(".tw-palette-icon")?.getAttribute("data-icon") ?? null, r.querySelector(".tw-attention-dot") !== null],
            ]),
          ),
        );
      assert.deepEqual(await icons(), { "photos/cat.png": ["image", false], "photos/old.md": [null, false] });
      // A typed folder path shows the folder icon.
      await page.fill(input, "/w/proj/photos");
      await page.waitForFunction(() => document.querySelector('.tw-palette-row[data-value="__direct-path__"]:not([data-disabled=true])'));
      assert.deepEqual(await icons(), { "__direct-path__": ["folder", false] });
      await page.keyboard.press("Escape");
      await page.locator(".tw-palette").waitFor({ state: "detached" });

      // An agent in the other home finished while the user was here: its home row carries the dot.
      await page.evaluate(() =>
        window.__twDouble.emit("tw:session-attention", {
          version: 1,
          rows: [{ terminal: 1, home: "/w/other", fullName: "Agent", need: "done", seq: 1 }],
        }),
      );
      assert.equal(await page.evaluate(() => window.__twWorkspace.runCommand("workspace.switch")), true);
      await page.locator(input).waitFor();
      await page.waitForFunction(() => document.querySelector('.tw-palette-row[data-value="/w/other"] .tw-attention-dot') !== null);
      const homes = await icons();
      assert.deepEqual(homes["/w/other"], ["folder", true]);
      assert.deepEqual(homes["/w/proj"], ["folder", false]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("switches homes in workspace mode, the current one shown but not chosen", async () => {
    const { page, context, errors } = await openWorkspace(ui, { ...files, "/w/other/b.md": "b\n" });
    try {
      await openPalette(page);
      await openDocument(page, "/w/other/b.md", true);
      await openDocument(page, "/w/proj/doc.md", true);
      assert.equal(await page.evaluate(() => window.__twWorkspace.runCommand("workspace.switch")), true);
      await page.locator(input).waitFor();
      assert.equal(await page.locator(".tw-palette-chips").isHidden(), true);
      await page.waitForFunction(() => document.querySelector(".tw-palette-row[data-selected=true]") !== null);
      assert.equal(await page.locator('.tw-palette-row[data-value="/w/proj"]').getAttribute("data-disabled"), "true");
      await page.keyboard.type("other");
      await page.waitForFunction(
        () => document.querySelector(".tw-palette-row[data-selected=true]")?.getAttribute("data-value") === "/w/other",
      );
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__twWorkspace.ws.state.home.root === "/w/other");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
