// End to end on the real application under a private Xvfb with a temporary HOME: text typed just
// before the window is closed is not lost. Closing the window 300 ms after typing (well within the
// autosave's delay) lets the page save first: the text is on disk and a `twick --wait` on the file
// ends with 0. When the save fails (the document's folder has been replaced by a file, which stops
// root as well), the window stays open and the waiting client is not told "done"; a second close
// closes it all the same. Quitting (the window closed with `resident` off, or the terminate
// signal) lets the page save the same way before the application exits. With `resident` on and
// no tray item (there is none yet), a closed window goes to the task bar instead of away, so the
// application stays reachable and its page keeps answering. An edit session asked for while the
// page is still starting is what the page shows, and Done ends it with 0.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, logPathIn, openXdoSession, readText, sleep, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";
import { connectAgent, socketPathIn, waitPageHolds } from "./support/agents.mjs";

const { root, twick, skip } = appUnderTest();
const closeWindowScript = path.join(root, "e2e/support/close_window.py");

let xvfb;
let sessions = [];

before(async () => {
  if (skip) return;
  xvfb = await startXvfb();
});

// Each test's application is ended after it, also when the test failed, so that its window
// leaves the display before the next test looks for its own.
afterEach(async () => {
  for (const s of sessions) await s.close();
  sessions = [];
});

after(() => {
  xvfb?.proc.kill();
});

/** A session of its own for each test, on the display the tests share; ended after the test. */
async function openSession() {
  const s = await openXdoSession({ prefix: "tw-close-e2e-", display: xvfb.display });
  sessions.push(s);
  return s;
}

/** A process `s` ends when it closes, with what it printed and a promise of its {code, signal}. */
function track(s, proc) {
  s.adopt(proc);
  let output = "";
  proc.stdout?.on("data", (d) => (output += d));
  proc.stderr?.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  return { proc, exited, output: () => output };
}

// The windows of the application of `s`, also those that are not shown (iconified).
const allWindows = (s) => xdotool(s.env, "search", "--pid", String(s.app.pid), "--name", "Tarnwick").split("\n").filter(Boolean);
// Those shown (windows of earlier tests' applications may still be on the display: a resident
// close no longer takes them away).
const visibleWindows = (s) =>
  xdotool(s.env, "search", "--onlyvisible", "--pid", String(s.app.pid), "--name", "Tarnwick").split("\n").filter(Boolean);
const TO_TASK_BAR = /no tray item is shown: the main window goes to the task bar/g;
const taskBarMoves = (log) => (readText(log).match(TO_TASK_BAR) ?? []).length;
const closeWindow = (env, win) => spawnSync("python3", [closeWindowScript, win], { env });

/**
 * Starts the application in a fresh HOME (with `settings` when given) and opens `relDoc` (relative
 * to that HOME, created with `text`) as an edit session of `twick --wait`. Resolves, once the page
 * shows it as the active document, to the session with `doc`, `waiting` (the `twick --wait`
 * client) and `log`; or to one with `skip` set when the binary embeds the placeholder page.
 */
async function startEditSession(relDoc, text, settings = null) {
  const s = await openSession();
  if (settings) {
    const file = path.join(s.home, ".config/com.fenwold.tarnwick/settings.json");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, JSON.stringify(settings));
  }
  s.doc = path.join(s.home, relDoc);
  s.log = logPathIn(s.home);
  fs.mkdirSync(path.dirname(s.doc), { recursive: true });
  fs.writeFileSync(s.doc, text);
  s.start();
  await s.ready();
  if (s.skip) return s;
  // The page's start-up routing has finished once it reports an active document (the welcome
  // note); an open request that arrives while it runs can be overtaken by it.
  await waitFor("the page's first document", () => s.status()?.active);
  s.waiting = track(s, spawn(twick, ["--wait", s.doc], { cwd: s.home, env: s.env, stdio: ["ignore", "pipe", "pipe"] }));
  await waitFor("the edit session as the active document", () => s.status()?.active === s.doc);
  return s;
}

/** Types `text` at the end of the document in the window. */
function typeAtEnd(s, text) {
  s.xdo("windowactivate", "--sync", s.win);
  s.click(700, 300);
  s.key("ctrl+End");
  s.type(text);
}

test("closing the window 300 ms after typing saves the text and ends the edit session with done", { skip, timeout: 120_000 }, async (t) => {
  const s = await startEditSession("notes/notes.md", "# Notes\n");
  if (s.skip) return t.skip(s.skip);
  typeAtEnd(s, "typed just before closing");
  // Well within the autosave's 1.5 s: only the close can have saved this.
  await sleep(300);
  closeWindow(s.env, s.win);
  const waited = await Promise.race([s.waiting.exited, sleep(15000).then(() => ({ code: "still waiting" }))]);
  assert.equal(waited.code, 0, `twick --wait: ${s.waiting.output()}\n${s.output()}`);
  assert.equal(readText(s.doc), "# Notes\ntyped just before closing");
  // With `resident` on (the default) and no tray item, the window goes to the task bar and the
  // application stays.
  await waitFor("the window to go to the task bar", () => taskBarMoves(s.log) === 1, 15000);
  assert.ok(allWindows(s).includes(s.win), "the window is still there");
  assert.equal(s.app.exitCode, null);
  s.app.kill("SIGTERM");
  assert.equal((await s.exited).code, 0);
});

test("a failed save keeps the window open and sends no done; a second close closes it", { skip, timeout: 120_000 }, async (t) => {
  const s = await startEditSession("box/notes.md", "# Notes\n");
  if (s.skip) return t.skip(s.skip);
  // The document's folder becomes a file: nothing can be written below it, not even by root.
  const folder = path.dirname(s.doc);
  fs.renameSync(folder, `${folder}.moved`);
  fs.writeFileSync(folder, "not a folder");
  typeAtEnd(s, "cannot be saved");
  await sleep(300);
  closeWindow(s.env, s.win);
  await waitFor("the page to keep its window open", () => /the page could not save and keeps its window open/.test(readText(s.log)), 15000);
  assert.equal(visibleWindows(s).length, 1, "the window stays open");
  assert.equal(s.waiting.proc.exitCode, null, "the waiting client was not told anything");
  assert.equal(readText(path.join(`${folder}.moved`, "notes.md")), "# Notes\n");
  // A second close closes the window (to the task bar, as no tray item is shown) without asking
  // the page again.
  assert.equal(taskBarMoves(s.log), 0);
  closeWindow(s.env, s.win);
  await waitFor("the window to go to the task bar", () => taskBarMoves(s.log) === 1, 15000);
  assert.equal(s.waiting.proc.exitCode, null, "still no done for text that was never saved");
  // The page still cannot save, so a quit would be refused once more: the application is killed.
  s.app.kill("SIGKILL");
  await s.exited;
});

for (const way of [
  { name: "closing the window with resident off", settings: { resident: false }, quit: (s) => closeWindow(s.env, s.win) },
  // A signal, unlike a close request, is not queued behind the keys: it is sent once the page has
  // the typed text (what the page holds is what quitting must save).
  { name: "the terminate signal", settings: null, afterKeys: true, quit: (s) => s.app.kill("SIGTERM") },
]) {
  test(`quitting by ${way.name} 300 ms after typing saves the text first`, { skip, timeout: 120_000 }, async (t) => {
    const s = await startEditSession("notes/notes.md", "# Notes\n", way.settings);
    if (s.skip) return t.skip(s.skip);
    typeAtEnd(s, "typed before quitting");
    if (way.afterKeys) await waitPageHolds(s.home, s.doc, "# Notes\ntyped before quitting");
    await sleep(300);
    way.quit(s);
    const exited = await Promise.race([s.exited, sleep(15000).then(() => ({ code: "still running" }))]);
    assert.equal(exited.code, 0, s.output());
    assert.equal(readText(s.doc), "# Notes\ntyped before quitting");
    assert.equal((await s.waiting.exited).code, 0, s.waiting.output());
  });
}

test("closing the window with resident on and no tray item keeps it reachable and its page answering", { skip, timeout: 120_000 }, async (t) => {
  const s = await startEditSession("notes/notes.md", "# Notes\n");
  if (s.skip) return t.skip(s.skip);
  closeWindow(s.env, s.win);
  assert.equal((await s.waiting.exited).code, 0, s.waiting.output());
  await waitFor("the window to go to the task bar", () => taskBarMoves(s.log) === 1, 15000);
  assert.ok(allWindows(s).includes(s.win), "the window is still there");
  assert.equal(s.app.exitCode, null);
  const agent = await connectAgent(socketPathIn(s.home));
  try {
    const context = await agent.request("get_context");
    assert.equal(context.ok, true, JSON.stringify(context));
    assert.equal(context.data.degraded, undefined, `get_context answered degraded: ${JSON.stringify(context)}`);
  } finally {
    agent.close();
  }
  s.app.kill("SIGTERM");
  assert.equal((await s.exited).code, 0);
});

test("an edit session asked for while the application starts is what its page shows, and closing the window ends it with 0", { skip, timeout: 120_000 }, async (t) => {
  const s = await openSession();
  const doc = path.join(s.home, "a.md");
  fs.writeFileSync(doc, "# A\n");
  s.start();
  // Without waiting for the window or its page: twick retries until the application serves.
  const sock = socketPathIn(s.home);
  await waitFor("the socket", () => fs.existsSync(sock), 30000);
  const waiting = track(s, spawn(twick, ["--wait", "--source", "git", doc], { cwd: s.home, env: s.env, stdio: ["ignore", "pipe", "pipe"] }));
  await s.ready();
  if (s.skip) return t.skip(s.skip);
  await waitFor("the edit session as the active document", () => s.status()?.active === doc, 20000);
  assert.equal(waiting.proc.exitCode, null, "the client still waits for the user");
  // Closing the window ends the session with done; had start-up routing replaced the session's
  // tab after it was shown, nothing would end it.
  closeWindow(s.env, s.win);
  const waited = await Promise.race([waiting.exited, sleep(15000).then(() => ({ code: "still waiting" }))]);
  assert.equal(waited.code, 0, `twick --wait: ${waiting.output()}\n${s.output()}`);
  s.app.kill("SIGTERM");
  assert.equal((await s.exited).code, 0);
});
