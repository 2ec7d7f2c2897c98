// Steps the browser tests share: start the interface against the IPC double with an in-memory
// disk behind it (installed through the page's workspace test hook), and open documents in it.

import assert from "node:assert/strict";

/** The double's answers to the start-up calls: a default home and nothing pending. */
export const STARTUP_RESPONSES = {
  default_home_dir: "/home/u/Tarnwick",
  take_pending_open: [],
  welcome_startup: null,
};

/** Opens the page once the workspace is entered, with `files` on the disk and /w/proj a git root. */
export async function openWorkspace(ui, files, responses = {}) {
  const opened = await ui.open({ double: { responses: { ...STARTUP_RESPONSES, ...responses } } });
  const { page } = opened;
  await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
  await page.evaluate((files) => window.__twWorkspace.disk(files, ["/w/proj"]), files);
  return opened;
}

/** Opens a document and waits until the editor shows it. */
export async function openDocument(page, path, pin = false) {
  const ok = await page.evaluate(({ path, pin }) => window.__twWorkspace.ws.openPath(path, { pin }), { path, pin });
  assert.equal(ok, true, `opening ${path}`);
  await page.waitForFunction((p) => window.__twWorkspace.editor()?.docPath() === p, path);
}
