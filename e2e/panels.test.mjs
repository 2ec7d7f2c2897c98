// Browser tests of the side panels: the file tree's name fields, renames and deletes, the image
// viewer, the outline and the margin outline, and text typed with no document open. The built UI
// runs in headless Chromium against the IPC double with an in-memory disk behind it.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";
import { openDocument as open, openWorkspace as openWorkspaceIn } from "./support/workspace.mjs";

const ui = useBuiltUi();
const openWorkspace = (files) => openWorkspaceIn(ui, files);

const row = (path) => `.tw-tree-row[data-path="${path}"]`;
const dockLeft = (page) => page.evaluate(() => window.__twWorkspace.runCommand("view.toggleLeftRegion", { shown: false }));
const fileOnDisk = (page, path) => page.evaluate((p) => window.__twWorkspace.file(p), path);

describe("file tree", () => {
  it("creates a note from the head's button, refusing an image's name, a name taken in another case and an over-long one", async () => {
    const { page, context, errors } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/README.md": "r" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await dockLeft(page);
      await page.locator(row("/w/proj/README.md")).waitFor();
      await page.click('button[aria-label="New note"]');
      const field = page.locator(".tw-file-tree .tw-name-field input");
      await field.waitFor();
      for (const [typed, message] of [
        ["image.png", "A note can't have an image's name"],
        ["Readme.MD", "An entry with this name already exists"],
        ["a:b", "Name cannot contain / or :"],
        // The file system's refusal, as the native side words it.
        ["n".repeat(300), "File name too long (os error 36)"],
      ]) {
        await field.fill(typed);
        await field.press("Enter");
        await page.locator(".tw-file-tree .tw-name-message", { hasText: message }).waitFor();
      }
      await field.fill("plan");
      await field.press("Enter");
      await page.locator(row("/w/proj/plan.md")).waitFor();
      assert.equal(await fileOnDisk(page, "/w/proj/plan.md"), "");
      await page.waitForFunction(() => window.__twWorkspace.docs.state.path === "/w/proj/plan.md");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("renames a folder from its menu, moving the open tab under it, and shows a taken name and the native refusal in the field", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a/x.md": "X\n", "/w/proj/b.md": "B\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a/x.md", true);
      await dockLeft(page);
      await page.locator(row("/w/proj/a")).click({ button: "right" });
      await page.click('.tw-context-menu [role=menuitem]:has-text("Rename")');
      const field = page.locator(".tw-file-tree .tw-name-field input");
      await field.waitFor();
      assert.equal(await field.inputValue(), "a");
      await field.fill("b.md");
      await field.press("Enter");
      await page.locator(".tw-name-message", { hasText: "An entry with this name already exists" }).waitFor();
      // Passes the local rules; the native side refuses it and the field stays open with its words.
      await field.fill("f".repeat(300));
      await field.press("Enter");
      await page.locator(".tw-file-tree .tw-name-message", { hasText: "Failed to rename /w/proj/a: File name too long (os error 36)" }).waitFor();
      assert.equal(await field.getAttribute("aria-invalid"), "true");
      assert.equal(await fileOnDisk(page, "/w/proj/a/x.md"), "X\n");
      await field.fill("c");
      await field.press("Enter");
      await page.locator(row("/w/proj/c")).waitFor();
      await page.waitForFunction(() => window.__twWorkspace.docs.state.path === "/w/proj/c/x.md");
      assert.deepEqual(
        await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => t.path)),
        ["/w/proj/c/x.md"],
      );
      assert.equal(await fileOnDisk(page, "/w/proj/c/x.md"), "X\n");
    } finally {
      await context.close();
    }
  });

  it("moves a file to the Trash after the confirmation and closes its tab", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/gone.md": "G\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await open(page, "/w/proj/gone.md", true);
      await dockLeft(page);
      await page.locator(row("/w/proj/gone.md")).click({ button: "right" });
      await page.click('.tw-context-menu [role=menuitem]:has-text("Move to Trash")');
      const dialog = page.locator(".tw-confirm");
      await dialog.waitFor();
      assert.equal((await dialog.locator("p").textContent()).trim(), 'Move "gone.md" to the Trash?');
      await dialog.locator("button[data-confirm]").click();
      await page.locator(row("/w/proj/gone.md")).waitFor({ state: "detached" });
      assert.equal(await fileOnDisk(page, "/w/proj/gone.md"), null);
      assert.deepEqual(await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => t.path)), ["/w/proj/a.md"]);
    } finally {
      await context.close();
    }
  });

  it("offers the root's menu on the head and on the empty space below the rows", async () => {
    const { page, context, errors } = await openWorkspace({ "/w/proj/a.md": "A\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await dockLeft(page);
      await page.locator(row("/w/proj/a.md")).waitFor();
      const menuItems = async () =>
        page.locator(".tw-context-menu [role=menuitem]").evaluateAll((items) => items.map((b) => [b.textContent.trim(), b.disabled]));
      const expected = [
        ["New note", false],
        ["New folder", false],
        ["Rename", true],
        ["Show in File Manager", false],
        ["Copy file path", false],
        ["Move to Trash", true],
        ["Refresh file tree", false],
      ];
      // The head: its title is the home's name.
      await page.locator('[data-tw-panel="files"] .tw-panel-head', { hasText: "proj" }).click({ button: "right" });
      await page.locator(".tw-context-menu").waitFor();
      assert.deepEqual(await menuItems(), expected);
      await page.keyboard.press("Escape");
      await page.locator(".tw-context-menu").waitFor({ state: "detached" });
      // The empty space under the last row.
      const tree = page.locator(".tw-file-tree");
      const box = await tree.boundingBox();
      await page.mouse.click(box.x + 40, box.y + box.height - 10, { button: "right" });
      await page.locator(".tw-context-menu").waitFor();
      assert.deepEqual(await menuItems(), expected);
      await page.click('.tw-context-menu [role=menuitem]:has-text("New folder")');
      const field = page.locator(".tw-file-tree .tw-name-field input");
      await field.waitFor();
      await field.fill("notes");
      await field.press("Enter");
      await page.locator(row("/w/proj/notes")).waitFor();
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.state.home.root), "/w/proj");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("drops a name field of the home it leaves and lists the next home from its top", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/other/b.md": "B\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await dockLeft(page);
      await page.click('button[aria-label="New note"]');
      await page.locator(".tw-file-tree .tw-name-field input").waitFor();
      await page.evaluate(() => window.__twWorkspace.ws.enterHome("/w/other", { kind: "opened", sidebarOpen: true }));
      await page.locator(row("/w/other/b.md")).waitFor();
      assert.equal(await page.locator(".tw-file-tree .tw-name-field").count(), 0);
      assert.equal(await page.locator(row("/w/proj/a.md")).count(), 0);
      assert.equal(await page.locator(".tw-file-tree").getAttribute("data-tw-tree"), "/w/other");
    } finally {
      await context.close();
    }
  });

  it("opens the folders of a document three levels deep and marks its row", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/d1/d2/d3/deep.md": "D\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/d1/d2/d3/deep.md", true);
      await dockLeft(page);
      await page.locator(`${row("/w/proj/d1/d2/d3/deep.md")}[aria-selected="true"]`).waitFor();
    } finally {
      await context.close();
    }
  });

  it("shows the native refusal of an over-long name in a tab's name field, and renames with the next name", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/b.md": "B\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await open(page, "/w/proj/b.md", true);
      await page.evaluate(() => window.__twWorkspace.ws.requestRename("/w/proj/b.md"));
      const field = page.locator(".tw-tabbar .tw-name-field input");
      await field.waitFor();
      await field.fill("t".repeat(300));
      await field.press("Enter");
      await page.locator(".tw-tabbar .tw-name-message", { hasText: "Failed to rename /w/proj/b.md: File name too long (os error 36)" }).waitFor();
      assert.equal(await fileOnDisk(page, "/w/proj/b.md"), "B\n");
      await field.fill("c");
      await field.press("Enter");
      await page.waitForFunction(() => window.__twWorkspace.docs.state.path === "/w/proj/c.md");
      assert.equal(await fileOnDisk(page, "/w/proj/c.md"), "B\n");
      assert.deepEqual(await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => t.path)), ["/w/proj/a.md", "/w/proj/c.md"]);
    } finally {
      await context.close();
    }
  });

  it("closes an open folder removed from the disk and neither lists nor reports it on later changes", async () => {
    const { page, context, errors } = await openWorkspace({ "/w/proj/a/x.md": "X\n", "/w/proj/b.md": "B\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/b.md", true);
      await dockLeft(page);
      await page.locator(row("/w/proj/a")).click();
      await page.locator(row("/w/proj/a/x.md")).waitFor();
      const listingsOfA = () =>
        page.evaluate(() => window.__twDouble.callsOf("home_list_dir").filter((c) => c.args.dir === "/w/proj/a").length);
      const treeErrors = () =>
        page.evaluate(() => window.__twTest.notices().filter((n) => String(n.key).startsWith("tree-level:")).map((n) => n.msg));
      // Removed behind the interface's back; the next change event lists the root without it.
      await page.evaluate(() => window.__twDouble.invoke("trash_path", { path: "/w/proj/a" }));
      await page.evaluate(() => window.__twWorkspace.ws.refreshTree());
      await page.locator(row("/w/proj/a")).waitFor({ state: "detached" });
      await page.waitForFunction(() => !window.__twWorkspace.ws.state.expandedDirs.includes("/w/proj/a"));
      assert.deepEqual(await treeErrors(), []);
      const asked = await listingsOfA();
      for (let i = 0; i < 2; i++) {
        const rootListings = await page.evaluate(() => window.__twDouble.callsOf("home_list_dir").length);
        await page.evaluate(() => window.__twWorkspace.ws.refreshTree());
        await page.waitForFunction((n) => window.__twDouble.callsOf("home_list_dir").length > n, rootListings);
      }
      assert.equal(await listingsOfA(), asked);
      assert.deepEqual(await treeErrors(), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("lists a folder of 50,000 entries, drawing only the rows in view", async () => {
    const files = { "/w/proj/a.md": "A\n" };
    for (let i = 0; i < 50_000; i++) files[`/w/proj/big/f${String(i).padStart(5, "0")}.md`] = "";
    const { page, context, errors } = await openWorkspace(files);
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await dockLeft(page);
      await page.locator(row("/w/proj/big")).click();
      // The active document's row comes after the folder's entries and is kept in view.
      await page.locator(`${row("/w/proj/a.md")}[aria-selected="true"]`).waitFor();
      await page.locator(row("/w/proj/big/f49999.md")).waitFor();
      const drawn = () => page.locator(".tw-tree-row").count();
      assert.ok((await drawn()) < 200, `rows drawn: ${await drawn()}`);
      const scrollTo = (where) =>
        page.evaluate((where) => {
          let el = document.querySelector(".tw-tree-row");
          while (el && !(el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== "visible")) el = el.parentElement;
          el.scrollTop = where * el.scrollHeight;
        }, where);
      // Scrolled to the top and to the middle: those rows are drawn, and still only a screenful.
      await scrollTo(0);
      await page.locator(row("/w/proj/big/f00000.md")).waitFor();
      assert.ok((await drawn()) < 200, `rows drawn: ${await drawn()}`);
      await scrollTo(0.5);
      await page.locator('.tw-tree-row[data-path^="/w/proj/big/f2"]').first().waitFor();
      assert.equal(await page.locator(row("/w/proj/big/f00000.md")).count(), 0);
      assert.ok((await drawn()) < 200, `rows drawn: ${await drawn()}`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("reports \"discarded\" to the client waiting on an edit session whose file is deleted", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/notes.md": "N\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.openPath("/w/proj/notes.md", { session: { waitId: 41 } })), true);
      await dockLeft(page);
      await page.locator(row("/w/proj/notes.md")).click({ button: "right" });
      await page.click('.tw-context-menu [role=menuitem]:has-text("Move to Trash")');
      await page.locator(".tw-confirm button[data-confirm]").click();
      await page.waitForFunction(() => window.__twDouble.callsOf("session_complete").length > 0);
      assert.deepEqual(
        await page.evaluate(() => window.__twDouble.callsOf("session_complete").map((c) => c.args)),
        [{ waitId: 41, outcome: "discarded" }],
      );
      assert.equal(await fileOnDisk(page, "/w/proj/notes.md"), null);
      assert.deepEqual(await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => t.path)), ["/w/proj/a.md"]);
    } finally {
      await context.close();
    }
  });
});

describe("regions", () => {
  // Each side's mode as drawn: hidden (not shown), floating over the editor, or docked beside it.
  const sideModes = () =>
    ["left", "right"].map((side) => {
      const el = document.querySelector(`.tw-${side}-region`);
      if (!el || getComputedStyle(el).display === "none") return "hidden";
      return el.getAttribute("data-floating") === "true" ? "floating" : "docked";
    });
  const modes = (page) => page.evaluate(sideModes);
  const waitForModes = async (page, want, what) => {
    const drawn = `(${sideModes.toString()})().join() === ${JSON.stringify(want.join())}`;
    await page.waitForFunction(drawn, null, { timeout: 10_000 }).catch(() => {});
    assert.deepEqual(await modes(page), want, what);
  };

  it("docks both sides in an 1100 px window and gives the left side up at 1000 px", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/p.png": "x" });
    try {
      await page.setViewportSize({ width: 1100, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await dockLeft(page);
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.openPath("/w/proj/p.png")), true);
      await page.waitForFunction(() => window.__twWorkspace.ws.state.viewer.images.length === 1);
      for (const [width, want] of [
        [1100, ["docked", "docked"]],
        [1000, ["hidden", "docked"]],
        [1100, ["docked", "docked"]],
      ]) {
        await page.setViewportSize({ width, height: 700 });
        await waitForModes(page, want, `at ${width} px`);
      }
      // The 224 px left side and 320 px right side leave the editor its room at 1100 px.
      const editorWidth = await page.evaluate(
        () => window.innerWidth - document.querySelector(".tw-left-region").getBoundingClientRect().width - document.querySelector(".tw-right-region").getBoundingClientRect().width,
      );
      assert.ok(editorWidth >= 480, `editor width ${editorWidth}`);
    } finally {
      await context.close();
    }
  });

  it("resizes the left side by its splitter, hides it when released under 180 px, and restores 224 px on a double-click", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/a.md", true);
      await dockLeft(page);
      const splitter = page.locator(".tw-left-splitter");
      await splitter.waitFor();
      const state = () => page.evaluate(() => [window.__twWorkspace.ws.state.widths.left, window.__twWorkspace.ws.state.regions.left.docked]);
      const drag = async (dx) => {
        const box = await splitter.boundingBox();
        const x = box.x + box.width / 2;
        const y = box.y + box.height / 2;
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.move(x + dx, y, { steps: 5 });
        await page.mouse.up();
      };
      assert.deepEqual(await state(), [224, true]);
      await drag(60);
      await page.waitForFunction(() => window.__twWorkspace.ws.state.widths.left === 284);
      assert.deepEqual(await state(), [284, true]);
      await splitter.dblclick();
      await page.waitForFunction(() => window.__twWorkspace.ws.state.widths.left === 224);
      assert.deepEqual(await state(), [224, true]);
      // Released at 224 - 100 = 124 px: under the 180 px minimum, so the side goes away.
      await drag(-100);
      await page.waitForFunction(() => !window.__twWorkspace.ws.state.regions.left.docked);
      await page.locator(".tw-left-splitter").waitFor({ state: "detached" });
      await waitForModes(page, ["hidden", "hidden"], "after the drag");
    } finally {
      await context.close();
    }
  });
});

describe("image viewer", () => {
  it("opens images beside the text, one tab each, and says so when one cannot be shown", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n", "/w/proj/p1.png": "not a png", "/w/proj/p2.png": "x" });
    try {
      await page.setViewportSize({ width: 1300, height: 700 });
      await open(page, "/w/proj/a.md", true);
      for (const p of ["/w/proj/p1.png", "/w/proj/p2.png"]) {
        assert.equal(await page.evaluate((path) => window.__twWorkspace.ws.openPath(path), p), true);
      }
      await page.locator('.tw-right-region[data-floating="false"]').waitFor();
      await page.locator(".tw-right-region [role=tab]").nth(1).waitFor();
      assert.deepEqual(await page.locator(".tw-right-region [role=tab]").allTextContents(), ["p1.png", "p2.png"]);
      assert.equal(await page.locator('.tw-right-region [role=tab][aria-selected="true"]').textContent(), "p2.png");
      await page.locator(".tw-viewer-failed", { hasText: "Can't show p2.png" }).waitFor();
      await page.click('.tw-right-region button[aria-label="Close image"] >> nth=1');
      await page.waitForFunction(() => window.__twWorkspace.ws.state.viewer.images.length === 1);
      await page.click('.tw-right-region button[aria-label="Remove from this side"]');
      await page.waitForFunction(() => !window.__twWorkspace.ws.state.regions.right.docked);
    } finally {
      await context.close();
    }
  });
});

describe("outline", () => {
  it("jumps to a heading from the outline panel", async () => {
    const text = "# One\n\ntext\n\n## Two\n\nmore\n";
    const { page, context } = await openWorkspace({ "/w/proj/h.md": text });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await open(page, "/w/proj/h.md", true);
      await dockLeft(page);
      const two = page.locator(".tw-outline-row", { hasText: "Two" });
      await two.waitFor();
      await two.click();
      await page.waitForFunction(
        (at) => window.__twWorkspace.editor().view.state.selection.main.head === at,
        text.indexOf("## Two"),
      );
    } finally {
      await context.close();
    }
  });

  it("shows the margin outline only in a window wide enough, and hides it on the toggle", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/h.md": "# One\n\n## Two\n" });
    try {
      await page.setViewportSize({ width: 1800, height: 700 });
      await open(page, "/w/proj/h.md", true);
      await page.locator(".tw-margin-outline").waitFor();
      await page.setViewportSize({ width: 600, height: 700 });
      await page.locator(".tw-margin-outline").waitFor({ state: "detached" });
      await page.setViewportSize({ width: 1800, height: 700 });
      await page.locator(".tw-margin-outline").waitFor();
      await page.evaluate(() => window.__twWorkspace.runCommand("view.toggleOutlineOverlay"));
      await page.locator(".tw-margin-outline").waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("tw.ui.outlineOverlayEnabled")), "false");
    } finally {
      await context.close();
    }
  });

  it("shows a new list in both outlines, with the margin's current row moved and centred, before any task after the publish", async () => {
    const parts = [];
    for (let i = 0; i < 40; i++) parts.push(`## Heading ${i}\n\nParagraph ${i}.\n\nMore of paragraph ${i}.\n`);
    const { page, context } = await openWorkspace({ "/w/proj/h.md": parts.join("\n") });
    try {
      await page.setViewportSize({ width: 1800, height: 700 });
      await open(page, "/w/proj/h.md", true);
      await dockLeft(page);
      await page.locator(".tw-margin-outline").waitFor();
      // Heading 20 at the top of the editor: the current one, with three rows above it.
      await page.evaluate(() => {
        const view = window.__twWorkspace.editor().view;
        const at = view.state.doc.toString().indexOf("## Heading 20\n");
        view.scrollDOM.scrollTop += view.lineBlockAt(at).top + view.documentTop - view.scrollDOM.getBoundingClientRect().top;
      });
      await page.waitForFunction(() => {
        const row = document.querySelector('.tw-margin-outline button[data-current="true"]');
        return row?.textContent === "Heading 20" && document.querySelector(".tw-margin-outline > div").scrollTop === 17 * 22;
      });
      // The panel has measured itself and drawn its rows of the list as it stands.
      await page.waitForFunction(() => document.querySelector(".tw-outline-row")?.textContent === "Heading 0");
      // A heading made out of a paragraph above the view: the current heading is one row further
      // down the new list. What the page holds once the publish's microtasks are done:
      const seen = await page.evaluate(() => {
        const w = window.__twWorkspace;
        const view = w.editor().view;
        const state = new Promise((ok) => {
          w.outline.publish = function (v) {
            delete w.outline.publish;
            Object.getPrototypeOf(w.outline).publish.call(this, v);
            queueMicrotask(() =>
              ok({
                panel: [...document.querySelectorAll(".tw-outline-row")].map((b) => b.textContent).slice(0, 5),
                current: document.querySelector('.tw-margin-outline button[data-current="true"]')?.textContent,
                top: document.querySelector(".tw-margin-outline > div").scrollTop,
                rows: [...document.querySelectorAll(".tw-margin-outline button")].map((b) => b.textContent),
              }),
            );
          };
        });
        const line = view.state.doc.line(3);
        view.dispatch({ changes: { from: line.from, to: line.to, insert: "### Inserted" }, userEvent: "input.type" });
        return state;
      });
      assert.deepEqual(seen.panel, ["Heading 0", "Inserted", "Heading 1", "Heading 2", "Heading 3"]);
      assert.equal(seen.current, "Heading 20");
      assert.equal(seen.top, 18 * 22);
      // The seven rows in sight are drawn.
      for (let i = 17; i <= 23; i++) assert.ok(seen.rows.includes(`Heading ${i}`), seen.rows.join(", "));
    } finally {
      await context.close();
    }
  });
});

describe("the empty editor", () => {
  it("offers its three buttons and turns typed text into a note in a pinned tab, keeping the cursor and the undo history", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/a.md": "A\n" });
    try {
      await page.setViewportSize({ width: 1200, height: 700 });
      await page.locator(".tw-empty-editor button[data-command='file.open']").waitFor();
      await page.click(".cm-content", { position: { x: 20, y: 8 } });
      await page.keyboard.type("hello");
      const date = await page.evaluate(() => {
        const d = new Date();
        const p = (n) => String(n).padStart(2, "0");
        return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
      });
      const path = `/home/u/Tarnwick/${date}.md`;
      await page.waitForFunction((p) => window.__twWorkspace.docs.state.path === p, path);
      await page.waitForFunction((p) => window.__twWorkspace.file(p) === "hello", path);
      assert.deepEqual(
        await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => [t.path, t.pinned])),
        [[path, true]],
      );
      assert.equal(await page.evaluate(() => window.__twWorkspace.editor().view.state.selection.main.head), 5);
      // The note's editor is the one typed into: undo takes the typing back.
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => window.__twWorkspace.editorText() !== "hello");
      const undone = await page.evaluate(() => window.__twWorkspace.editorText());
      assert.ok("hello".startsWith(undone) && undone.length < 5, `after undo: ${JSON.stringify(undone)}`);
    } finally {
      await context.close();
    }
  });
});
