// Browser tests of the structural editing keys: the built UI in headless Chromium against the IPC
// double, real key presses in the live editor, and the text that the autosave writes. A
// screenshot of the edited list lands in e2e/artifacts/.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";
import { openDocument, openWorkspace } from "./support/workspace.mjs";

const ARTIFACTS = join(root, "e2e", "artifacts");
mkdirSync(ARTIFACTS, { recursive: true });

const ui = useBuiltUi();
const editorText = (page) => page.evaluate(() => window.__twWorkspace.editorText());
const lastWrite = (page) =>
  page.evaluate(() => {
    const calls = window.__twDouble.callsOf("write_file");
    return calls.length ? calls[calls.length - 1].args.content : null;
  });

/** Opens a document, focuses the editor and puts the cursor at the end of its text. */
async function openAtEnd(files, path) {
  const opened = await openWorkspace(ui, files);
  await openDocument(opened.page, path, true);
  await opened.page.click(".cm-content");
  await opened.page.keyboard.press("Control+End");
  return opened;
}

describe("structural keys in the live editor", () => {
  it("Enter and Tab build a nested list, an empty item ends it, and the autosave writes the text", async () => {
    const { page, context, errors } = await openAtEnd({ "/w/proj/list.md": "# Shopping\n\n- fruit" }, "/w/proj/list.md");
    try {
      const k = page.keyboard;
      await k.press("Enter");
      await k.press("Tab");
      await k.type("apples");
      await k.press("Enter");
      await k.type("pears");
      await k.press("Enter");
      // The empty nested item moves out a level.
      await k.press("Enter");
      await k.type("bread");
      await k.press("Enter");
      // The empty top-level item ends the list.
      await k.press("Enter");
      await k.type("done");
      // The continued nested item gets its indentation in blanks (the Markdown package's way of
      // continuing markup): the same column as the tab above.
      const want = "# Shopping\n\n- fruit\n\t- apples\n    - pears\n- bread\ndone";
      assert.equal(await editorText(page), want);
      await page.waitForFunction((w) => {
        const calls = window.__twDouble.callsOf("write_file");
        return calls.length > 0 && calls[calls.length - 1].args.content === w;
      }, want, { timeout: 5000 });
      assert.equal(await lastWrite(page), want);
      // Back up into "pears" and outdent it: it becomes a top-level item again.
      await k.press("ArrowUp");
      await k.press("ArrowUp");
      await k.press("Shift+Tab");
      assert.equal(await editorText(page), "# Shopping\n\n- fruit\n\t- apples\n- pears\n- bread\ndone");
      await page.screenshot({ path: join(ARTIFACTS, "keys-list.png") });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("ordered lists renumber when an item is indented, and an opening fence closes itself", async () => {
    const { page, context, errors } = await openAtEnd({ "/w/proj/steps.md": "1. a\n2. b\n3. c\n\ntext" }, "/w/proj/steps.md");
    try {
      const k = page.keyboard;
      // Into "2. b" and indent it.
      await page.evaluate(() => {
        const v = window.__twWorkspace.editor().view;
        v.dispatch({ selection: { anchor: v.state.doc.line(2).to } });
      });
      await k.press("Tab");
      assert.equal(await editorText(page), "1. a\n\t1. b\n2. c\n\ntext");
      await k.press("Control+End");
      await k.press("Enter");
      await k.type("```js");
      await k.press("Enter");
      await k.type("let x = 1;");
      assert.equal(await editorText(page), "1. a\n\t1. b\n2. c\n\ntext\n```js\nlet x = 1;\n```");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("Tab inside a table's source moves between cells instead of indenting", async () => {
    const table = "| a | b |\n| --- | --- |\n| c | d |";
    const { page, context } = await openAtEnd({ "/w/proj/t.md": `${table}\n` }, "/w/proj/t.md");
    try {
      await page.evaluate(() => window.__twWorkspace.editor().setMode("source"));
      await page.evaluate(() => {
        const v = window.__twWorkspace.editor().view;
        v.focus();
        v.dispatch({ selection: { anchor: 3 } });
      });
      await page.keyboard.press("Tab");
      const sel = await page.evaluate(() => {
        const v = window.__twWorkspace.editor().view;
        const r = v.state.selection.main;
        return v.state.sliceDoc(r.from, r.to);
      });
      assert.equal(sel, "b");
      assert.equal(await editorText(page), `${table}\n`);
    } finally {
      await context.close();
    }
  });
});
