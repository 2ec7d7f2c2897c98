// Browser tests of front-matter properties and math: the built UI in headless Chromium against
// the IPC double. Screenshots of the properties widget and of rendered math land in e2e/artifacts/.

import { before, after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, serveDist, launchBrowser, openPage } from "./browser-harness.mjs";
import { STARTUP_RESPONSES, openDocument } from "./support/workspace.mjs";

const ARTIFACTS = join(root, "e2e", "artifacts");
mkdirSync(ARTIFACTS, { recursive: true });

let ui;
let browser;
before(async () => {
  ui = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await ui?.close();
});

async function openDoc(text) {
  const opened = await openPage(browser, ui.url, { double: { responses: STARTUP_RESPONSES } });
  const { page } = opened;
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
  await page.evaluate((text) => window.__twWorkspace.disk({ "/w/proj/doc.md": text }, ["/w/proj"]), text);
  await openDocument(page, "/w/proj/doc.md", true);
  return opened;
}

const cursorAt = (page, pos) =>
  page.evaluate((pos) => {
    const v = window.__twWorkspace.editor().view;
    v.dispatch({ selection: { anchor: pos } });
    v.focus();
  }, pos);
const editorText = (page) => page.evaluate(() => window.__twWorkspace.editorText());
const saved = (page, want) => page.waitForFunction((want) => window.__twWorkspace.file("/w/proj/doc.md") === want, want, { timeout: 10000 });

describe("front-matter properties", () => {
  it("shows the properties as rows, edits a value and a new key in place, and saves what YAML reads back", async () => {
    const doc = "---\ntitle: Field notes\ntags: [research, draft]\npath: 'C:\\temp'\naliases:\n  - notes\n---\n# Field notes\n\nBody text.\n";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForSelector(".tw-props");
      const rows = await page.$$eval(".tw-prop-row", (rs) => rs.map((r) => [r.querySelector(".tw-prop-key").textContent, r.querySelector(".tw-prop-value").textContent]));
      assert.deepEqual(rows, [["title", "Field notes"], ["tags", "[research, draft]"], ["path", "C:\\temp"], ["aliases", "\n  - notes"]]);
      // The fences made no heading and the list no link: the first heading is the document's own.
      assert.equal(await page.evaluate(() => document.querySelectorAll(".cm-content .tw-link").length), 0);
      await page.hover(".tw-prop-row[data-index='0'] .tw-prop-value");
      await page.screenshot({ path: join(ARTIFACTS, "frontmatter-properties.png") });

      // A press on the value opens its field; what is typed is written back quoted as needed.
      await page.click(".tw-prop-row[data-index='0'] .tw-prop-value");
      await page.waitForFunction(() => document.activeElement?.closest(".tw-prop-field") !== null);
      await page.keyboard.press("End");
      await page.keyboard.type(": part 1");
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes('title: "Field notes: part 1"'));
      await page.screenshot({ path: join(ARTIFACTS, "frontmatter-field-open.png") });
      await page.keyboard.press("Escape");

      // "+ Add property" opens the new key with its name selected; typing replaces it.
      await page.click(".tw-props-add");
      await page.waitForFunction(() => document.activeElement?.closest(".tw-prop-field") !== null);
      await page.keyboard.type("status");
      await page.keyboard.press("Tab");
      await page.keyboard.type("in review");
      await page.keyboard.press("Escape");
      const want = "---\ntitle: \"Field notes: part 1\"\ntags: [research, draft]\npath: 'C:\\temp'\naliases:\n  - notes\nstatus: in review\n---\n# Field notes\n\nBody text.\n";
      assert.equal(await editorText(page), want);
      await saved(page, want);
      await page.screenshot({ path: join(ARTIFACTS, "frontmatter-added.png") });

      // Edit source shows the YAML; leaving the front matter brings the rows back.
      await page.click(".tw-props-source");
      await page.waitForFunction(() => document.querySelector(".tw-props") === null);
      await page.waitForFunction(() => [...document.querySelectorAll(".cm-line")].some((l) => l.textContent === "status: in review"));
      await cursorAt(page, want.length);
      await page.waitForSelector(".tw-props");

      // Up from the line below the block enters its last property, the value when editable.
      await cursorAt(page, want.indexOf("# Field notes"));
      await page.keyboard.press("ArrowUp");
      await page.waitForFunction(() => document.activeElement?.closest(".tw-prop-field") !== null);
      const editing = await page.$eval(".tw-prop-editing", (el) => [el.closest(".tw-prop-row").dataset.index, el.dataset.part]);
      assert.deepEqual(editing, ["4", "value"]);
      await page.keyboard.press("ArrowDown");
      await page.waitForFunction(() => document.querySelector(".tw-prop-editing") === null);
      assert.equal(await page.evaluate(() => window.__twWorkspace.editor().view.state.selection.main.head), want.indexOf("# Field notes"));
      await page.evaluate(() => document.documentElement.classList.add("dark"));
      await page.screenshot({ path: join(ARTIFACTS, "frontmatter-properties-dark.png") });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("math", () => {
  it("renders inline and display math once the converter has loaded, marks bad TeX and reveals the source under the cursor", async () => {
    const doc = "Euler: $e^{i\\pi} + 1 = 0$ and bad $\\frac{1$ here.\n\n$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\nA link $\\href{https://example.com}{x}$ stays inert.\n\nend";
    const { page, context, errors } = await openDoc(doc);
    try {
      await cursorAt(page, doc.length);
      await page.waitForSelector(".tw-math-inline math");
      await page.waitForSelector(".tw-math-block math");
      const failed = await page.$$eval(".tw-render-failed", (els) => els.map((e) => [e.textContent, e.getAttribute("data-tw-render-failed")]));
      assert.equal(failed.length, 2);
      assert.equal(failed[0][0], "$\\frac{1$");
      assert.match(failed[0][1], /\S/);
      assert.equal(await page.evaluate(() => document.querySelectorAll(".cm-content a, .cm-content [href]").length), 0);
      const font = await page.$eval(".tw-math-block math", (m) => getComputedStyle(m).fontFamily);
      assert.match(font, /^"?DejaVu Math TeX Gyre"?,/);
      // The converter's font came with the bundle.
      const fontOk = await page.evaluate(async () => {
        const rule = [...document.styleSheets].flatMap((s) => [...s.cssRules]).find((r) => r instanceof CSSFontFaceRule && r.style.fontFamily.includes("Temml"));
        const url = rule && /url\("?([^")]+)"?\)/.exec(rule.style.getPropertyValue("src"))?.[1];
        return url ? (await fetch(new URL(url, rule.parentStyleSheet.href ?? location.href))).ok : false;
      });
      assert.equal(fontOk, true);
      await page.screenshot({ path: join(ARTIFACTS, "math-rendered.png") });

      // Down on the line above the display block reveals its source, the cursor at its start.
      await cursorAt(page, doc.indexOf("\n\n$$") + 1);
      await page.keyboard.press("ArrowDown");
      await page.waitForFunction(() => document.querySelector(".tw-math-block") === null);
      assert.equal(await page.evaluate(() => window.__twWorkspace.editor().view.state.selection.main.head), doc.indexOf("$$\n"));
      await cursorAt(page, doc.length);
      await page.waitForSelector(".tw-math-block math");

      // A press on the display block puts the cursor at its start: the source shows.
      await page.click(".tw-math-block");
      await page.waitForFunction(() => document.querySelector(".tw-math-block") === null);
      await page.waitForFunction(() => [...document.querySelectorAll(".cm-line")].some((l) => l.textContent === "\\int_0^1 x^2\\,dx = \\frac{1}{3}"));
      await page.screenshot({ path: join(ARTIFACTS, "math-source.png") });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
