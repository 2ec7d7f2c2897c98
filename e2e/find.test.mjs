// Browser tests of the find panel: the built UI in headless Chromium against the IPC double, with
// an in-memory disk behind it. Screenshots go to e2e/artifacts/.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";
import { STARTUP_RESPONSES, openDocument } from "./support/workspace.mjs";

const ui = useBuiltUi();
const artifacts = join(root, "e2e", "artifacts");
mkdirSync(artifacts, { recursive: true });

async function openWorkspace(files, language) {
  const opened = await ui.open({ double: { language, responses: STARTUP_RESPONSES } });
  const { page } = opened;
  await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
  await page.evaluate((files) => window.__twWorkspace.disk(files, ["/w/proj"]), files);
  return opened;
}

const editorFocused = (page) => page.evaluate(() => window.__twWorkspace.editor().view.hasFocus);
const findFieldFocused = (page) =>
  page.evaluate(() => document.activeElement?.matches(".tw-find input[name=find]") === true);
const countText = (page) => page.textContent(".tw-find .tw-find-count");

const TEXTS = {
  en: { placeholder: "Find", replaceAll: "Replace all", word: "needle" },
  ko: { placeholder: "찾기", replaceAll: "모두 바꾸기", word: "바늘" },
};

describe("the find panel", () => {
  for (const lang of ["ko", "en"]) {
    it(`opens with mod+f after a click on the tab bar, in ${lang}, and counts the matches`, async () => {
      const t = TEXTS[lang];
      const text = `# ${t.word}\n\nA ${t.word} in a haystack, another ${t.word}.\n\nNo match here.\n`;
      const { page, context, errors } = await openWorkspace({ "/w/proj/hay.md": text }, lang);
      try {
        await openDocument(page, "/w/proj/hay.md", true);
        await page.waitForFunction(() => window.__twWorkspace.editor().view.hasFocus);
        await page.waitForSelector(".tw-tabstrip .tw-tab");
        // A click on the tab bar beside the tab takes the focus out of the editor.
        const at = await page.evaluate(() => {
          const bar = document.querySelector(".tw-tabstrip").getBoundingClientRect();
          const tab = document.querySelector(".tw-tab").getBoundingClientRect();
          return { x: tab.right + 30, y: bar.top + bar.height / 2 };
        });
        await page.mouse.click(at.x, at.y);
        await page.waitForFunction(() => !window.__twWorkspace.editor().view.hasFocus);
        assert.equal(await page.$(".tw-find"), null);
        await page.keyboard.press("Control+f");
        await page.waitForSelector(".tw-find");
        await page.waitForFunction(() => document.activeElement?.matches(".tw-find input[name=find]") === true);
        assert.equal(await page.getAttribute(".tw-find input[name=find]", "placeholder"), t.placeholder);
        assert.equal((await page.textContent('.tw-find button[name="replaceAll"]')).trim(), t.replaceAll);
        // CodeMirror's own panel is not shown.
        assert.equal(await page.$(".cm-search"), null);

        await page.keyboard.type(t.word);
        await page.waitForFunction(() => document.querySelector(".tw-find .tw-find-count")?.textContent === "0/3");
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => document.querySelector(".tw-find .tw-find-count")?.textContent === "1/3");
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => document.querySelector(".tw-find .tw-find-count")?.textContent === "2/3");
        assert.equal(await findFieldFocused(page), true);
        await page.screenshot({ path: join(artifacts, `find-panel-${lang}.png`) });

        // Nothing matches: the field is marked as failing.
        await page.keyboard.type("zzz");
        await page.waitForFunction(() => document.querySelector(".tw-find .tw-find-count")?.textContent === "0/0");
        assert.equal(await page.getAttribute(".tw-find input[name=find]", "aria-invalid"), "true");
        if (lang === "ko") await page.screenshot({ path: join(artifacts, "find-panel-ko-failing.png") });

        // Escape closes it and the editor has the focus again.
        await page.keyboard.press("Escape");
        await page.waitForFunction(() => document.querySelector(".tw-find") === null);
        assert.equal(await editorFocused(page), true);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it("sets the query only when a composition ends", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/ko.md": "한국어 문서, 한국어 찾기\n" }, "ko");
    try {
      await openDocument(page, "/w/proj/ko.md", true);
      await page.keyboard.press("Control+f");
      await page.waitForFunction(() => document.activeElement?.matches(".tw-find input[name=find]") === true);
      const query = () => page.evaluate(() => window.__twWorkspace.editor().view.dom.querySelector(".tw-find input[name=find]").value);
      const cdp = await context.newCDPSession(page);
      await cdp.send("Input.imeSetComposition", { text: "한", selectionStart: 1, selectionEnd: 1 });
      await cdp.send("Input.imeSetComposition", { text: "한국", selectionStart: 2, selectionEnd: 2 });
      assert.equal(await query(), "한국");
      // While composing, no query is set: nothing in the text is marked as a match.
      const marked = () => page.evaluate(() => document.querySelectorAll(".cm-content .cm-searchMatch").length);
      assert.equal(await marked(), 0);
      await cdp.send("Input.insertText", { text: "한국어" });
      await page.waitForFunction(() => document.querySelector(".tw-find .tw-find-count")?.textContent === "0/2");
      assert.equal(await marked(), 2);
    } finally {
      await context.close();
    }
  });

  it("has no replace row in reading mode", async () => {
    const { page, context } = await openWorkspace({ "/w/proj/r.md": "read only text\n" }, "en");
    try {
      await openDocument(page, "/w/proj/r.md", true);
      await page.evaluate(() => window.__twWorkspace.ws.setActiveMode("reading"));
      await page.waitForFunction(() => window.__twWorkspace.editor().view.state.readOnly);
      await page.keyboard.press("Control+f");
      await page.waitForSelector(".tw-find");
      assert.equal(await page.isVisible('.tw-find input[name="replace"]'), false);
      assert.equal(await page.isVisible('.tw-find input[name="find"]'), true);
    } finally {
      await context.close();
    }
  });

  it("mod+f without an open document opens nothing", async () => {
    const { page, context, errors } = await openWorkspace({}, "en");
    try {
      // The empty editor, focused (its start card lies over it).
      await page.evaluate(() => window.__twWorkspace.editor().view.focus());
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.docs.state.path), null);
      await page.keyboard.press("Control+f");
      await page.keyboard.type("x");
      // The key after mod+f went into the editor: mod+f was handled by then, and opened nothing.
      await page.waitForFunction(() => window.__twWorkspace.editorText() === "x");
      assert.equal(await page.$(".tw-find"), null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
