// Browser tests of edit sessions: a pending open with a wait id shows the banner above the editor,
// and its Done and Discard buttons save the text, tell the waiting client and close the tab. The
// built UI in headless Chromium against the IPC double, with an in-memory disk behind it.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";
import { openDocument, openWorkspace } from "./support/workspace.mjs";

const ui = useBuiltUi();
const MSG = "/w/proj/.git/COMMIT_EDITMSG";
const files = { [MSG]: "\n# Please enter the commit message\n", "/w/proj/a.md": "A\n" };

/** Hands the page an edit session the way the native side does: queued, then announced. */
async function pendingSession(page, item) {
  await page.evaluate((item) => {
    window.__twDouble.respond("session_complete", null);
    window.__twDouble.respond("take_pending_open", [item]);
    window.__twDouble.emit("tw:pending-open");
  }, item);
  await page.waitForFunction((p) => window.__twWorkspace.editor()?.docPath() === p, item.path);
}

const completions = (page) =>
  page.evaluate(() => window.__twDouble.callsOf("session_complete").map((c) => c.args));

describe("edit-session banner", () => {
  for (const [button, outcome] of [
    ["Done", "done"],
    ["Discard", "discarded"],
  ]) {
    it(`${button} saves the typed text, reports "${outcome}" and closes the tab`, async () => {
      const { page, context, errors } = await openWorkspace(ui, files);
      try {
        await openDocument(page, "/w/proj/a.md", true);
        await pendingSession(page, { path: MSG, waitId: 41, source: "git" });
        const banner = page.locator(".tw-session-banner");
        await banner.waitFor();
        assert.equal(
          (await banner.locator(".tw-banner > span").first().textContent()).trim(),
          "editing for: git — closing the tab submits the content",
        );
        // Done carries the shortcut of its command.
        assert.match(await banner.getByRole("button", { name: /^Done/ }).textContent(), /^Done Ctrl\+↩$/);
        await page.click(".cm-content");
        await page.keyboard.press("Control+Home");
        await page.keyboard.type("Fix the frobnicator");
        await banner.getByRole("button", { name: new RegExp(`^${button}`) }).click();
        await page.waitForFunction(() => window.__twDouble.callsOf("session_complete").length > 0);
        assert.deepEqual(await completions(page), [{ waitId: 41, outcome }]);
        await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/a.md");
        assert.equal(await banner.count(), 0);
        assert.match(await page.evaluate((p) => window.__twWorkspace.file(p), MSG), /^Fix the frobnicator\n/);
        assert.deepEqual(
          await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => t.path)),
          ["/w/proj/a.md"],
        );
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it('names "CLI" without a source and goes away when the client detaches, keeping the tab', async () => {
    const { page, context, errors } = await openWorkspace(ui, files);
    try {
      await pendingSession(page, { path: MSG, waitId: 7 });
      const banner = page.locator(".tw-session-banner");
      await banner.waitFor();
      assert.match(await banner.textContent(), /editing for: CLI/);
      await page.evaluate(() => window.__twDouble.emit("tw:session-detached", 7));
      await banner.waitFor({ state: "detached" });
      assert.deepEqual(
        await page.evaluate(() => window.__twWorkspace.ws.state.tabs.map((t) => [t.path, t.pinned])),
        [[MSG, true]],
      );
      assert.deepEqual(await completions(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
