// Browser tests of the live preview: the built UI in headless Chromium against the IPC double,
// which serves granted files from a small image server of this test (solid-colour PNGs made on
// the fly, named by their colour). Screenshots land in e2e/artifacts/ to be looked at.

import { before, after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, serveDist, launchBrowser, openPage } from "./browser-harness.mjs";
import { solidPng } from "./support/png.mjs";
import { STARTUP_RESPONSES, openDocument } from "./support/workspace.mjs";

const ARTIFACTS = join(root, "e2e", "artifacts");
mkdirSync(ARTIFACTS, { recursive: true });

const COLOURS = { red: [220, 30, 30], green: [30, 160, 60], blue: [30, 60, 220], yellow: [230, 200, 20] };

/** A solid-colour PNG of 40×20 pixels, unless told otherwise. */
const png = (rgb, w = 40, h = 20) => solidPng(rgb, w, h);

let images;
let ui;
let browser;
const served = [];
before(async () => {
  images = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    served.push(path);
    const name = Object.keys(COLOURS).find((c) => path.includes(c));
    if (!name) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": "image/png", "access-control-allow-origin": "*" });
    res.end(png(COLOURS[name]));
  });
  await new Promise((ok) => images.listen(0, "127.0.0.1", ok));
  ui = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await ui?.close();
  await new Promise((ok) => images?.close(ok));
});

async function openDoc(text, files = {}) {
  const assetBase = `http://127.0.0.1:${images.address().port}/asset`;
  const opened = await openPage(browser, ui.url, { double: { responses: STARTUP_RESPONSES, assetBase } });
  const { page } = opened;
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
  await page.evaluate((files) => window.__twWorkspace.disk(files, ["/w/proj"]), { "/w/proj/doc.md": text, ...files });
  await openDocument(page, "/w/proj/doc.md", true);
  return opened;
}

const lineTexts = (page) => page.evaluate(() => [...document.querySelectorAll(".cm-content .cm-line")].map((l) => l.textContent));
const text = (page) => page.evaluate(() => window.__twWorkspace.editorText());
/** Puts the cursor at an offset of the document. */
const cursorAt = (page, pos) =>
  page.evaluate((pos) => {
    const v = window.__twWorkspace.editor().view;
    v.dispatch({ selection: { anchor: pos } });
    v.focus();
  }, pos);
const head = (page) => page.evaluate(() => window.__twWorkspace.editor().view.state.selection.main.head);

describe("live preview", () => {
  it("shows the asterisks of bold text only with the cursor inside, a bullet until its line holds the cursor", async () => {
    const doc = "Some **bold** words\n\n- an item\n\nend";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => document.querySelector(".cm-line")?.textContent === "Some bold words");
      // The blank after the bullet is hidden: the layout draws the gap.
      assert.equal((await lineTexts(page))[2], "•an item");
      await page.screenshot({ path: join(ARTIFACTS, "live-overview-light.png") });
      await cursorAt(page, doc.indexOf("bold") + 2);
      await page.waitForFunction(() => document.querySelector(".cm-line")?.textContent === "Some **bold** words");
      await cursorAt(page, doc.indexOf("an item"));
      await page.waitForFunction(() => document.querySelectorAll(".cm-line")[2]?.textContent === "- an item");
      assert.equal((await lineTexts(page))[0], "Some bold words");
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await cursorAt(page, doc.length);
      await page.screenshot({ path: join(ARTIFACTS, "live-overview-dark.png") });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("clicking a done task writes the empty marker", async () => {
    const { page, context } = await openDoc("- [x] done\n\nend");
    try {
      await cursorAt(page, 15);
      await page.click("input.tw-checkbox");
      await page.waitForFunction(() => window.__twWorkspace.editorText().startsWith("- [ ] done"));
      await page.waitForFunction(() => window.__twWorkspace.file("/w/proj/doc.md") === "- [ ] done\n\nend", null, { timeout: 5000 });
    } finally {
      await context.close();
    }
  });

  it("links carry their URL, never as anchors; the cursor in a link shows its source", async () => {
    const doc = "See [the docs](https://example.com/docs/start/here/now) and [](https://example.com/a/b).\n\nend";
    const { page, context } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      const hrefs = await page.evaluate(() => [...document.querySelectorAll(".cm-content [data-tw-href]")].map((e) => e.getAttribute("data-tw-href")));
      assert.deepEqual(hrefs, ["https://example.com/docs/start/here/now", "https://example.com/a/b"]);
      assert.equal(await page.evaluate(() => document.querySelectorAll(".cm-content a").length), 0);
      // A click on the link keeps the page where it is.
      await page.click(".cm-content .tw-link");
      assert.equal(new URL(page.url()).origin, new URL(ui.url).origin);
      await cursorAt(page, doc.indexOf("docs"));
      await page.waitForSelector(".tw-url-chip");
      await page.screenshot({ path: join(ARTIFACTS, "live-cursor-in-link.png") });
    } finally {
      await context.close();
    }
  });

  it("images: relative, percent-encoded, file URL and absolute ones load; outside the folder and missing ones do not", async () => {
    const doc = [
      "![r](red.png)",
      "![g](my%20green.png)",
      "![b](file:///w/proj/img/blue.png)",
      "![y|60](/w/proj/yellow.png)",
      "![o](../outside/red.png)",
      "![m](missing.png)",
      "",
      "end",
    ].join("\n\n");
    const { page, context } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => document.querySelectorAll(".tw-image").length + document.querySelectorAll(".tw-image-broken").length === 5, null, {
        timeout: 5000,
      });
      const loaded = await page.evaluate(() => [...document.querySelectorAll("img.tw-image")].filter((i) => i.complete && i.naturalWidth > 0).map((i) => decodeURIComponent(new URL(i.src).pathname)));
      assert.deepEqual(loaded, ["/asset/w/proj/red.png", "/asset/w/proj/my green.png", "/asset/w/proj/img/blue.png", "/asset/w/proj/yellow.png"]);
      assert.equal(await page.evaluate(() => document.querySelector("img.tw-image[alt=y]").style.width), "60px");
      const broken = await page.evaluate(() => [...document.querySelectorAll(".tw-image-broken")].map((e) => e.textContent));
      assert.equal(broken.length, 1);
      assert.match(broken[0], /m/);
      // The image outside the folder stays source.
      assert.ok((await lineTexts(page)).includes("![o](../outside/red.png)"));
      assert.ok(!served.some((p) => p.includes("outside")));
      // Right-clicking an image offers to view its file, found from its loaded URL.
      await page.click('img.tw-image[alt="g"]', { button: "right" });
      await page.click('.tw-context-menu >> text="View beside"');
      await page.waitForFunction(() => window.__twDouble.calls.some((c) => JSON.stringify(c.args).includes("/w/proj/my green.png")), null, { timeout: 5000 });
    } finally {
      await context.close();
    }
  });

  it("continuation lines align with their item's text; quotes and code inside lists are inset", async () => {
    const doc = "- first item\n  continued here\n  - nested item\n    nested continuation\n- [ ] a task\n  task continuation\n\n  > quote in the item\n\n> ```\n> code in a quote\n> ```\n\nend";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => document.querySelectorAll(".cm-line.tw-inset").length >= 8);
      // The left edge of a line's first character, by its text.
      const left = (t) =>
        page.evaluate((t) => {
          const line = [...document.querySelectorAll(".cm-content .cm-line")].find((l) => l.textContent.includes(t));
          const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const i = n.textContent.indexOf(t);
            if (i < 0) continue;
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            return r.getBoundingClientRect().left;
          }
          return null;
        }, t);
      for (const [item, cont] of [["first item", "continued here"], ["nested item", "nested continuation"], ["a task", "task continuation"]]) {
        const a = await left(item);
        const b = await left(cont);
        assert.ok(Math.abs(a - b) <= 1, `${item} at ${a}, ${cont} at ${b}`);
      }
      assert.ok((await left("nested item")) > (await left("first item")) + 5);
      assert.ok((await left("quote in the item")) > (await left("first item")));
      assert.ok((await left("code in a quote")) > (await left("end")));
      await page.screenshot({ path: join(ARTIFACTS, "live-inset.png") });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("the look: line height, margins, font stack, a 2 px cursor, selection, matches and code tokens from the page's colours", async () => {
    const doc = 'Text line\n\n```js\nconst n = 42; // note\nlet s = "str";\n```\n\nend';
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => [...document.querySelectorAll(".tw-codeblock-line span")].some((e) => e.textContent === "const"));
      const look = () =>
        page.evaluate(() => {
          /** The computed value of a colour expression, as the page resolves it now. */
          const probe = (prop, expr) => {
            const d = document.createElement("div");
            d.style[prop] = expr;
            document.body.append(d);
            const v = getComputedStyle(d)[prop];
            d.remove();
            return v;
          };
          const token = (t) => [...document.querySelectorAll(".tw-codeblock-line span")].find((e) => e.textContent === t);
          const colour = (e) => getComputedStyle(e).color;
          return {
            keyword: [colour(token("const")), probe("color", "var(--tw-code-keyword)")],
            number: [colour(token("42")), probe("color", "var(--tw-code-number)")],
            string: [colour(token('"str"')), probe("color", "var(--tw-code-string)")],
            comment: [colour(token("// note")), probe("color", "var(--tw-muted)"), getComputedStyle(token("// note")).fontStyle],
          };
        });
      const light = await look();
      for (const [name, [got, want]] of Object.entries(light)) assert.equal(got, want, name);
      assert.equal(light.comment[2], "italic");
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      const dark = await look();
      for (const [name, [got, want]] of Object.entries(dark)) assert.equal(got, want, name);
      assert.notEqual(dark.keyword[0], light.keyword[0]);
      await page.evaluate(() => document.documentElement.classList.remove("dark"));

      await page.waitForSelector(".cm-cursor");
      const box = await page.evaluate(() => {
        const content = getComputedStyle(document.querySelector(".cm-content"));
        return {
          lineHeight: getComputedStyle(document.querySelector(".cm-line")).lineHeight,
          font: getComputedStyle(document.querySelector(".cm-scroller")).fontFamily,
          top: content.paddingTop,
          left: content.paddingLeft,
          width: parseFloat(content.width),
          cursor: getComputedStyle(document.querySelector(".cm-cursor")).borderLeftWidth,
        };
      });
      assert.equal(box.lineHeight, `${16 * 1.7}px`);
      assert.match(box.font, /^-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto,.*sans-serif$/);
      assert.equal(box.top, "32px");
      assert.equal(box.left, "40px");
      assert.ok(box.width <= 41 * 16, `text column ${box.width}px`);
      assert.equal(box.cursor, "2px");
      // In a narrow window the column narrows inside its margins; nothing scrolls sideways.
      await page.setViewportSize({ width: 420, height: 800 });
      await page.waitForFunction(() => parseFloat(getComputedStyle(document.querySelector(".cm-content")).width) < 400);
      const narrow = await page.evaluate(() => {
        const scroller = document.querySelector(".cm-scroller");
        return { overflow: scroller.scrollWidth - scroller.clientWidth, left: getComputedStyle(document.querySelector(".cm-content")).paddingLeft };
      });
      assert.ok(narrow.overflow <= 0, `scrolls sideways by ${narrow.overflow}px`);
      assert.equal(narrow.left, "40px");
      await page.setViewportSize({ width: 1000, height: 800 });

      // The selection and the search matches in the primary colour.
      await page.evaluate(() => {
        const v = window.__twWorkspace.editor().view;
        v.dispatch({ selection: { anchor: 0, head: 4 } });
        v.focus();
      });
      // The selection layer is drawn at the next measure.
      await page.waitForSelector(".cm-selectionBackground");
      const selection = await page.evaluate(() => {
        const d = document.createElement("div");
        d.style.background = "color-mix(in srgb, var(--tw-primary) 22%, transparent)";
        document.body.append(d);
        const want = getComputedStyle(d).backgroundColor;
        d.remove();
        return [getComputedStyle(document.querySelector(".cm-selectionBackground")).backgroundColor, want];
      });
      assert.equal(selection[0], selection[1]);
      await page.keyboard.press("Control+f");
      await page.locator(".tw-find-field[name=find]").fill("e");
      // Enter selects the next match, which becomes the current one.
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector(".cm-searchMatch-selected") && document.querySelector(".cm-searchMatch:not(.cm-searchMatch-selected)"));
      const matches = await page.evaluate(() => {
        const probe = (pct) => {
          const d = document.createElement("div");
          d.style.background = `color-mix(in srgb, var(--tw-primary) ${pct}%, transparent)`;
          document.body.append(d);
          const v = getComputedStyle(d).backgroundColor;
          d.remove();
          return v;
        };
        const plain = document.querySelector(".cm-searchMatch:not(.cm-searchMatch-selected)");
        const current = document.querySelector(".cm-searchMatch-selected");
        return { plain: [getComputedStyle(plain).backgroundColor, probe(18)], current: [getComputedStyle(current).backgroundColor, probe(42)] };
      });
      assert.equal(matches.plain[0], matches.plain[1]);
      assert.equal(matches.current[0], matches.current[1]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("a heading folds by its chevron to a placeholder and unfolds again", async () => {
    const doc = "# Title\n\nIntro line.\n\n## Section A\n\nalpha text\nmore alpha\n\n## Section B\n\nbeta text\n\nend";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      const heading = page.locator(".cm-line.tw-fold-heading", { hasText: "Section A" });
      await heading.waitFor();
      const toggle = heading.locator(".tw-fold-toggle");
      assert.equal(await toggle.getAttribute("aria-expanded"), "true");
      await heading.hover();
      await toggle.click();
      await page.waitForSelector(".cm-content .tw-fold-placeholder");
      let lines = await lineTexts(page);
      assert.ok(!lines.some((l) => l.includes("alpha")), lines.join(" | "));
      assert.ok(lines.includes("Section A…"), lines.join(" | "));
      assert.ok(lines.includes("beta text"));
      const folded = heading.locator(".tw-fold-toggle");
      assert.equal(await folded.getAttribute("aria-expanded"), "false");
      assert.equal(await folded.getAttribute("data-folded"), "");
      // Moving the mouse away: the chevron of a folded heading still shows.
      await page.mouse.move(5, 700);
      await page.waitForFunction(() => getComputedStyle(document.querySelector(".tw-fold-toggle[data-folded]")).opacity === "1");
      await page.screenshot({ path: join(ARTIFACTS, "live-preview-folds.png") });
      // The placeholder unfolds on a click.
      await page.click(".cm-content .tw-fold-placeholder");
      await page.waitForFunction(() => document.querySelector(".cm-content .tw-fold-placeholder") === null);
      lines = await lineTexts(page);
      assert.ok(lines.includes("alpha text") && lines.includes("more alpha"), lines.join(" | "));
      // And the chevron folds and unfolds too.
      await heading.hover();
      await heading.locator(".tw-fold-toggle").click();
      await page.waitForSelector(".cm-content .tw-fold-placeholder");
      await heading.hover();
      await heading.locator(".tw-fold-toggle").click();
      await page.waitForFunction(() => document.querySelector(".cm-content .tw-fold-placeholder") === null);
      assert.equal(await heading.locator(".tw-fold-toggle").getAttribute("aria-expanded"), "true");
      // Folding changes nothing in the text.
      assert.equal(await text(page), doc);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("dragging an image's handle writes its new width into the label", async () => {
    const doc = "![logo|40x20](red.png)\n\nend";
    const { page, context } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => document.querySelector("img.tw-image")?.complete);
      await page.hover(".tw-image-frame");
      const box = await page.locator(".tw-image-handle").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction(() => window.__twWorkspace.editorText().startsWith("![logo|100x50]"));
      // Escape during a drag puts the width back and writes nothing.
      await page.waitForFunction(() => document.querySelector("img.tw-image")?.style.width === "100px");
      await page.hover(".tw-image-frame");
      const again = await page.locator(".tw-image-handle").boundingBox();
      await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2);
      await page.mouse.down();
      await page.mouse.move(again.x + again.width / 2 + 80, again.y + again.height / 2, { steps: 5 });
      await page.keyboard.press("Escape");
      await page.mouse.up();
      assert.equal(await page.evaluate(() => document.querySelector("img.tw-image").style.width), "100px");
      assert.ok((await text(page)).startsWith("![logo|100x50](red.png)"));
    } finally {
      await context.close();
    }
  });
});

describe("tables", () => {
  const table = "| first | second |\n|---|---|\n| c | d |";

  it("Down from the line above opens the cell editor in the cell nearest the cursor's x; Tab in the last cell appends a row", async () => {
    const doc = "                                        \n" + table + "\n\nend";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, 40);
      await page.waitForSelector(".tw-table");
      await page.keyboard.press("ArrowDown");
      // The grid stays; the "second" header cell holds the editor, which takes the focus.
      await page.waitForSelector('.tw-table-cell-editing[data-row="0"][data-col="1"] .tw-cell-editor .cm-content:focus');
      assert.equal(await page.evaluate(() => document.activeElement.closest(".tw-table-cell").textContent), "second");
      await page.keyboard.type(" col");
      await page.waitForFunction(() => window.__twWorkspace.editorText().split("\n")[1] === "| first | second col |");
      await page.screenshot({ path: join(ARTIFACTS, "live-table-cell.png") });
      // Enter goes down the column, Tab from the last cell appends a row and moves into it.
      await page.keyboard.press("Enter");
      await page.waitForSelector('.tw-table-cell-editing[data-row="1"][data-col="1"] .cm-content:focus');
      await page.keyboard.type("X|Y");
      await page.keyboard.press("Tab");
      await page.waitForSelector('.tw-table-cell-editing[data-row="2"][data-col="0"] .cm-content:focus');
      await page.keyboard.type("new");
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => document.activeElement?.classList.contains("cm-content") && !document.activeElement.closest(".tw-table"));
      const lines = (await text(page)).split("\n");
      assert.deepEqual(lines.slice(1, 5), ["| first | second col |", "| ----- | ---------- |", "| c     | dX\\|Y      |", "| new   |            |"]);
      // Everything typed landed once, and the cursor is after the table.
      assert.equal(await page.evaluate(() => window.__twWorkspace.editor().view.state.doc.lineAt(window.__twWorkspace.editor().view.state.selection.main.head).number), 6);
      // A click on a cell opens the editor there; a click outside closes it.
      await page.click('.tw-table-cell[data-row="1"][data-col="0"]');
      await page.waitForSelector('.tw-table-cell-editing[data-row="1"][data-col="0"] .cm-content:focus');
      await page.keyboard.press("End");
      await page.keyboard.type("!");
      await page.click(".cm-content .cm-line >> text=end");
      await page.waitForFunction(() => document.querySelector(".tw-table-cell-editing") === null);
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes("| c!    |"));
      // Undo takes the re-format back first and opens the cell it changed; inside the cell editor
      // undo goes on through the main history and takes the typing back.
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes("| c!     |"));
      await page.waitForSelector(".tw-table-cell-editing .cm-content:focus");
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes("| c     |"));
      await page.waitForSelector('.tw-table-cell-editing[data-row="1"][data-col="0"] .cm-content:focus');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("dragging the handle of an image in a cell writes its width with an escaped bar", async () => {
    const doc = "| pic | x |\n|---|---|\n| ![logo\\|40x20](red.png) | y |\n\nend";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => document.querySelector(".tw-table-cell img.tw-image")?.complete);
      await page.hover(".tw-table-cell .tw-image-frame");
      const box = await page.locator(".tw-table-cell .tw-image-handle").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      // Narrower: a cell bounds an image to its own inner width.
      await page.mouse.move(box.x + box.width / 2 - 10, box.y + box.height / 2, { steps: 4 });
      await page.mouse.up();
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes("| ![logo\\|30x15](red.png) | y |"));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("leaving an unaligned table re-formats it once", async () => {
    const doc = "|a|b|\n|-|-|\n|c|d|\n\nend";
    const { page, context } = await openDoc(doc);
    try {
      await cursorAt(page, 1);
      await cursorAt(page, doc.length);
      await page.waitForFunction(() => window.__twWorkspace.editorText().startsWith("| a   | b   |"));
      const writes = await page.evaluate(() => window.__twWorkspace.editor().view.state.doc.toString());
      await cursorAt(page, 1);
      await cursorAt(page, writes.length);
      assert.equal(await text(page), writes);
      await page.waitForSelector(".tw-table");
    } finally {
      await context.close();
    }
  });

  it("table commands edit the table around the cursor and are refused in reading mode", async () => {
    const { page, context } = await openDoc(table + "\n\nend");
    try {
      await cursorAt(page, 3);
      assert.equal(await page.evaluate(() => window.__twWorkspace.runCommand("table.insertColRight")), true);
      assert.equal((await text(page)).split("\n")[0], "| first |     | second |");
      await page.evaluate(() => window.__twWorkspace.ws.setActiveMode("reading"));
      await page.waitForFunction(() => window.__twWorkspace.editor().view.state.readOnly);
      assert.equal(await page.evaluate(() => window.__twWorkspace.runCommand("table.deleteColumn")), false);
      assert.equal((await text(page)).split("\n")[0], "| first |     | second |");
      await page.screenshot({ path: join(ARTIFACTS, "live-reading-mode.png") });
    } finally {
      await context.close();
    }
  });

  it("at zoom 1.5 the preview grows", async () => {
    const { page, context } = await openDoc("# Title\n\n![logo|40](red.png)\n\n" + table + "\n\nend");
    try {
      await cursorAt(page, 0);
      await page.evaluate(() => window.__twWorkspace.runCommand("view.zoomReset"));
      for (let i = 0; i < 5; i++) await page.evaluate(() => window.__twWorkspace.runCommand("view.zoomIn"));
      await page.waitForFunction(() => window.__twWorkspace.editor() !== null);
      await cursorAt(page, 5);
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--tw-content-zoom").trim() === "1.5");
      // The image labelled 40 px wide is drawn at 40 px times the zoom.
      await page.waitForFunction(() => document.querySelector("img.tw-image")?.style.width === "60px");
      await page.screenshot({ path: join(ARTIFACTS, "live-zoom-1.5.png") });
    } finally {
      await context.close();
    }
  });
});
