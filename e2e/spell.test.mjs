// Browser tests of spelling: the built UI in headless Chromium against the IPC double, whose spell
// commands mark the words of its small misspelling list. A screenshot of the underlines and of the
// suggestion menu is kept in e2e/artifacts.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";
import { STARTUP_RESPONSES, openDocument } from "./support/workspace.mjs";

const ui = useBuiltUi();
const artifacts = join(root, "e2e", "artifacts");

const DOC = [
  "# Notes on teh plan",
  "",
  "This paragraph has a wrod in it, and `teh` code, and https://teh.example/wrod too.",
  "",
  "```",
  "teh fenced wrod",
  "```",
  "",
  "| col | other |",
  "|-----|-------|",
  "| teh | 12345 |",
  "",
  "We will recieve it tomorow.",
  "",
].join("\n");

async function openSpelling(files) {
  const opened = await ui.open({
    double: {
      responses: { ...STARTUP_RESPONSES, capabilities: { agentBridge: true, spellCheck: true } },
      settings: { check_spelling: true },
    },
  });
  const { page } = opened;
  await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
  await page.evaluate((files) => window.__twWorkspace.disk(files, ["/w/proj"]), files);
  return opened;
}

/** The underlined words of the main editor, in document order. */
const underlined = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".tw-editor-host .cm-content > .cm-line .tw-spell-miss")].map((e) => e.textContent));

const waitUnderlined = (page, words) =>
  page.waitForFunction(
    (words) => JSON.stringify([...document.querySelectorAll(".tw-editor-host .cm-content > .cm-line .tw-spell-miss")].map((e) => e.textContent)) === JSON.stringify(words),
    words,
    { timeout: 5000 },
  );

describe("spelling", () => {
  it("underlines misspelt prose only, and a suggestion from the context menu replaces the word", async () => {
    const { page, context, errors } = await openSpelling({ "/w/proj/notes.md": DOC });
    try {
      await openDocument(page, "/w/proj/notes.md", true);
      await waitUnderlined(page, ["teh", "wrod", "recieve", "tomorow"]);
      // Code, URLs, the table and digits never reached the checker.
      const sent = await page.evaluate(() => window.__twDouble.callsOf("spell_check_paragraphs").flatMap((c) => c.args.paragraphs));
      for (const p of sent) assert.doesNotMatch(p, /`|https|fenced|\| col|12345/, p);
      assert.ok(sent.some((p) => p.startsWith("This paragraph has a wrod in it, and")));

      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, "spell-underlines.png") });

      const wrod = page.locator(".tw-spell-miss", { hasText: "wrod" });
      await wrod.click({ button: "right" });
      const menu = page.locator(".tw-context-menu");
      await menu.waitFor();
      const items = await menu.locator('[role="menuitem"]').allTextContents();
      // At most five suggestions, in the checker's order, before the fixed groups.
      assert.deepEqual(items.slice(0, 5), ["word", "wood", "rod", "wrong", "prod"]);
      assert.ok(!items.includes("trod"));
      await page.screenshot({ path: join(artifacts, "spell-suggestions.png") });

      await menu.locator('[role="menuitem"]', { hasText: /^word$/ }).click();
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes("has a word in it"));
      const cursor = await page.evaluate(() => {
        const v = window.__twWorkspace.editor().view;
        return v.state.doc.sliceString(v.state.selection.main.head - 4, v.state.selection.main.head);
      });
      assert.equal(cursor, "word");
      await waitUnderlined(page, ["teh", "recieve", "tomorow"]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("a misspelling inside a table cell is marked in the cell, and a suggestion replaces it in the cell and the source", async () => {
    const table = ["Intro line.", "", "| col | other |", "|-----|-------|", "| a wrod here | 12345 |", "", "Last line.", ""].join("\n");
    const { page, context, errors } = await openSpelling({ "/w/proj/table.md": table });
    try {
      await openDocument(page, "/w/proj/table.md", true);
      const cellMarks = () => page.evaluate(() => [...document.querySelectorAll(".tw-table-cell-editing .tw-spell-miss")].map((e) => e.textContent));
      // The main editor's own check has run (and found nothing) before the cell opens.
      await page.waitForFunction(() => window.__twDouble.callsOf("spell_check_paragraphs").length > 0);
      await page.click('.tw-table-cell[data-row="1"][data-col="0"]');
      await page.waitForSelector('.tw-table-cell-editing[data-row="1"][data-col="0"] .cm-content:focus');
      await page.waitForFunction(
        () => JSON.stringify([...document.querySelectorAll(".tw-table-cell-editing .tw-spell-miss")].map((e) => e.textContent)) === '["wrod"]',
        undefined,
        { timeout: 5000 },
      );
      // The cell checks under its host editor's document number, and only the cell's text.
      const checks = await page.evaluate(() => window.__twDouble.callsOf("spell_check_paragraphs").map((c) => c.args));
      const docs = new Set(checks.map((a) => a.doc));
      assert.equal(docs.size, 1, JSON.stringify(checks));
      assert.ok(checks.some((a) => a.paragraphs.includes("a wrod here")), JSON.stringify(checks));

      await page.locator(".tw-table-cell-editing .tw-spell-miss").click({ button: "right" });
      const menu = page.locator(".tw-context-menu");
      await menu.waitFor();
      const items = await menu.locator('[role="menuitem"]').allTextContents();
      assert.deepEqual(items.slice(0, 5), ["word", "wood", "rod", "wrong", "prod"]);
      const asked = await page.evaluate(() => window.__twDouble.callsOf("spell_suggestions").map((c) => c.args));
      assert.deepEqual(asked, [{ doc: [...docs][0], paragraph: "a wrod here", from: 2, to: 6 }]);

      await menu.locator('[role="menuitem"]', { hasText: /^word$/ }).click();
      await page.waitForFunction(() => window.__twWorkspace.editorText().includes("| a word here |"));
      assert.equal(await page.evaluate(() => window.__twWorkspace.editorText()), table.replace("a wrod here", "a word here"));
      // The cell shows the word, keeps its editor and focus, and its caret sits after the word.
      await page.waitForSelector('.tw-table-cell-editing[data-row="1"][data-col="0"] .cm-content:focus');
      const cell = await page.evaluate(() => {
        const content = document.querySelector(".tw-table-cell-editing .cm-content");
        const sel = window.getSelection();
        const r = sel.getRangeAt(0).cloneRange();
        r.setStart(content, 0);
        return { text: content.textContent, before: r.toString() };
      });
      assert.deepEqual(cell, { text: "a word here", before: "a word" });
      assert.deepEqual(await cellMarks(), []);
      assert.deepEqual(await underlined(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("an edit drops the underline it touches at once; reading mode shows none; switching off clears them", async () => {
    const { page, context, errors } = await openSpelling({ "/w/proj/notes.md": "We will recieve it tomorow.\n" });
    try {
      await openDocument(page, "/w/proj/notes.md", true);
      await waitUnderlined(page, ["recieve", "tomorow"]);
      // The edit and the look at the marks in one task: no pause could have passed.
      const right = await page.evaluate(() => {
        const v = window.__twWorkspace.editor().view;
        const at = v.state.doc.toString().indexOf("recieve") + 3;
        v.dispatch({ changes: { from: at, insert: "x" }, userEvent: "input.type" });
        return [...v.contentDOM.querySelectorAll(".tw-spell-miss")].map((e) => e.textContent);
      });
      assert.deepEqual(right, ["tomorow"]);

      await page.evaluate(() => window.__twTest.runCommand("mode.reading"));
      await page.waitForFunction(() => document.querySelector(".tw-editor-host")?.dataset.mode === "reading");
      assert.deepEqual(await underlined(page), []);
      await page.evaluate(() => window.__twTest.runCommand("mode.live"));
      await waitUnderlined(page, ["tomorow"]);

      await page.evaluate(() => window.__twDouble.invoke("patch_settings", { patch: { check_spelling: false } }));
      await waitUnderlined(page, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
