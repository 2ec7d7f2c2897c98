// Browser tests of following and completing links: the built UI in headless Chromium against the
// IPC double, with an in-memory disk behind it. A screenshot of the completion list goes to
// e2e/artifacts/.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";
import { STARTUP_RESPONSES, openDocument } from "./support/workspace.mjs";

const ui = useBuiltUi();
const artifacts = join(root, "e2e", "artifacts");
mkdirSync(artifacts, { recursive: true });

async function openWorkspace(files) {
  const opened = await ui.open({ double: { responses: { ...STARTUP_RESPONSES, open_external: { outcome: "opened" } } } });
  const { page } = opened;
  await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
  await page.evaluate((files) => window.__twWorkspace.disk(files, ["/w/proj"]), files);
  await page.evaluate(watchList);
  return opened;
}

const docText = () => window.__twWorkspace.editorText();
const cursorAt = (page, pos) =>
  page.evaluate((pos) => {
    const v = window.__twWorkspace.editor().view;
    v.dispatch({ selection: { anchor: pos }, scrollIntoView: true });
    v.focus();
  }, pos);
const head = (page) => page.evaluate(() => window.__twWorkspace.editor().view.state.selection.main.head);
const ranges = (page) => page.evaluate(() => window.__twWorkspace.editor().view.state.selection.ranges.length);
const tabPaths = (page) => page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => t.path));
const externalOpens = (page) =>
  page.evaluate(() => window.__twDouble.callsOf("open_external").map((c) => c.args.url));

/** Clicks the middle of the first element matching the selector, with Control held. */
async function controlClick(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  assert.ok(box, `no ${selector} on the page`);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.keyboard.down("Control");
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.up("Control");
}

/** Clicks the text of a document range (its middle character), with Control held. */
async function controlClickText(page, from, to) {
  const at = await page.evaluate(
    ({ from, to }) => {
      const v = window.__twWorkspace.editor().view;
      const mid = Math.floor((from + to) / 2);
      const a = v.coordsAtPos(mid, 1);
      return { x: (a.left + a.right) / 2 + 1, y: (a.top + a.bottom) / 2 };
    },
    { from, to },
  );
  await page.mouse.move(at.x, at.y);
  await page.keyboard.down("Control");
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.up("Control");
}

/**
 * Notes when the completion list last changed, so that a test can wait until the list takes keys:
 * the editor ignores keys for a list younger than 75 ms (a list that popped up under a fast typist).
 */
const watchList = () => {
  window.__twListChangedAt = performance.now();
  new MutationObserver(() => (window.__twListChangedAt = performance.now())).observe(document.body, {
    subtree: true,
    childList: true,
    characterData: true,
  });
};
const listTakesKeys = (page) =>
  page.waitForFunction(() => document.querySelector(".cm-tooltip-autocomplete") && performance.now() - window.__twListChangedAt > 150);

describe("following links", () => {
  it("Control-click on a relative link opens the file as a tab; on an anchor jumps with one cursor; a plain click opens nothing", async () => {
    const doc = "Start here.\n\nSee [the plan](sub/my%20plan.md#Goals) and [below](#Far%20away).\n\n" + "filler\n\n".repeat(30) + "## Far away\n\nend";
    const { page, context, errors } = await openWorkspace({ "/w/proj/doc.md": doc, "/w/proj/sub/my plan.md": "# Goals\n\nplan" });
    try {
      await openDocument(page, "/w/proj/doc.md", true);
      await cursorAt(page, 0);
      await page.waitForSelector('.cm-content .tw-link[data-tw-href="#Far%20away"]');
      // A plain click only places the cursor.
      await page.locator('.cm-content .tw-link[data-tw-href="#Far%20away"]').click();
      const placed = await head(page);
      assert.ok(placed > doc.indexOf("[below]") && placed < doc.indexOf("#Far%20away"), `cursor at ${placed}, inside the link's text`);
      assert.deepEqual(await tabPaths(page), ["/w/proj/doc.md"]);
      await cursorAt(page, 0);
      await controlClick(page, '.cm-content .tw-link[data-tw-href="#Far%20away"]');
      await page.waitForFunction(() => {
        const v = window.__twWorkspace.editor().view;
        return v.state.doc.lineAt(v.state.selection.main.head).text === "## Far away";
      });
      // The cursor sits at the heading's line start: the press itself placed no cursor and added none.
      assert.equal(await head(page), doc.indexOf("## Far away"));
      assert.equal(await ranges(page), 1);
      await cursorAt(page, 0);
      await controlClick(page, '.cm-content .tw-link[data-tw-href="sub/my%20plan.md#Goals"]');
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/sub/my plan.md");
      assert.deepEqual(await tabPaths(page), ["/w/proj/doc.md", "/w/proj/sub/my plan.md"]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("Control-click opens bare URLs, autolinks and links in table cells; reading mode follows too", async () => {
    const doc = "top\n\nVisit https://example.com/bare today.\n\nMail <someone@example.org> now.\n\n| name | where |\n| --- | --- |\n| x | [cell](cell.md) |\n";
    const { page, context, errors } = await openWorkspace({ "/w/proj/doc.md": doc, "/w/proj/cell.md": "cell doc" });
    try {
      await openDocument(page, "/w/proj/doc.md", true);
      await cursorAt(page, 0);
      const bare = doc.indexOf("https://example.com/bare");
      await controlClickText(page, bare, bare + "https://example.com/bare".length);
      const mail = doc.indexOf("someone@example.org");
      await controlClickText(page, mail, mail + "someone@example.org".length);
      await page.waitForFunction(() => window.__twDouble.callsOf("open_external").length === 2);
      assert.deepEqual(await externalOpens(page), ["https://example.com/bare", "mailto:someone@example.org"]);
      // The presses went no further: the cursor stayed where it was.
      assert.equal(await head(page), 0);
      assert.equal(await ranges(page), 1);
      await page.evaluate(() => window.__twWorkspace.runCommand("mode.reading"));
      await page.waitForFunction(() => window.__twWorkspace.editor().view.state.readOnly);
      await controlClick(page, '.tw-table [data-tw-href="cell.md"]');
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/cell.md");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("link completion", () => {
  it("offers the home's files after '[[', Tab writes a working link for a name with blanks and parentheses", async () => {
    const files = {
      "/w/proj/notes/doc.md": "# Doc\n\n",
      "/w/proj/readme.md": "read me",
      "/w/proj/notes/meeting (draft) 1.md": "# Agenda\n\ntext",
      "/w/proj/img/pic.png": "",
    };
    const { page, context, errors } = await openWorkspace(files);
    try {
      await openDocument(page, "/w/proj/notes/doc.md", true);
      await cursorAt(page, "# Doc\n\n".length);
      await page.keyboard.type("See [[");
      await page.waitForSelector(".cm-tooltip-autocomplete li.tw-state");
      await page.keyboard.type("meet");
      await page.waitForFunction(() => {
        const items = [...document.querySelectorAll(".cm-tooltip-autocomplete li")];
        return items.length === 1 && items[0].textContent.includes("meeting (draft) 1.md");
      });
      await page.screenshot({ path: join(artifacts, "links-completion.png") });
      await listTakesKeys(page);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(docText), "# Doc\n\nSee [meeting (draft) 1](meeting%20%28draft%29%201.md)");
      // The written link opens the file it names.
      await cursorAt(page, 0);
      await controlClick(page, '.cm-content .tw-link[data-tw-href="meeting%20%28draft%29%201.md"]');
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/notes/meeting (draft) 1.md");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("completes headings after '](#' and only images after '!['", async () => {
    const doc = "# Intro\n\n## Setup (v2)\n\nbody\n\n";
    const { page, context, errors } = await openWorkspace({ "/w/proj/doc.md": doc, "/w/proj/a.md": "", "/w/proj/img/pic.png": "" });
    try {
      await openDocument(page, "/w/proj/doc.md", true);
      await cursorAt(page, doc.length);
      await page.keyboard.type("[x](#set");
      await page.waitForSelector(".cm-tooltip-autocomplete li.tw-state");
      await listTakesKeys(page);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(docText), doc + "[x](#Setup%20%28v2%29)");
      await page.keyboard.type("\n\n![](");
      await page.waitForFunction(() => {
        const items = [...document.querySelectorAll(".cm-tooltip-autocomplete li")].map((li) => li.textContent);
        return items.length === 1 && items[0].includes("pic.png");
      });
      await listTakesKeys(page);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(docText), doc + "[x](#Setup%20%28v2%29)\n\n![pic.png](img/pic.png)");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
