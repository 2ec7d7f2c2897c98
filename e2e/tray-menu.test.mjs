// End to end on the real application under a private Xvfb and a private session bus
// (dbus-run-session): with a status-notifier watcher and host on the bus the tray item registers
// under its id, its menu carries the tray's entries in the chosen language, a file name with "_"
// travels escaped as the menu protocol wants, and "New Note" picked while the window is closed
// brings the window back. Without a watcher, a closed window stays reachable on the task bar.
// The menu bar's keys: Ctrl+W closes the tab (seen by `twick status`), Ctrl+Shift+O opens the
// folder chooser and Ctrl+Q quits, Ctrl+Z in the editor undoes one step (the text on disk follows);
// screenshots of the File menu in English and Japanese go to
// e2e/artifacts.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { appEnv, appUnderTest, endAndRemove, endProcessesOf, have, instancesOf, readText, sleep, startXvfb, waitFor, xdotool } from "./support/real_app.mjs";

const { root, bin, twick, skip: baseSkip } = appUnderTest();
const hostScript = path.join(root, "e2e/support/tray_host.py");
const closeWindowScript = path.join(root, "e2e/support/close_window.py");
const artifacts = path.join(root, "e2e/artifacts");
const pyGi = spawnSync("/usr/bin/python3", ["-c", "import gi"]).status === 0;
const skip = baseSkip || (!have("dbus-run-session") ? "dbus-run-session is not installed" : !pyGi ? "python3-gi is not installed" : false);

let xvfb;
let display;
const running = [];
const homes = [];

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
  fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await endAndRemove({ homes });
  xvfb?.kill();
});

// Each application ends with its test, and with it everything else running in its HOME: an
// instance that `twick open`'s activation starts after the test's application has gone would
// otherwise stay on the shared display, outside any test's bus, and take the later tests' windows
// and keys.
afterEach(async () => {
  for (const r of running.splice(0)) {
    await r.stop();
    await endProcessesOf(r.home);
  }
});

function makeHome(language) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-tray-"));
  homes.push(home);
  const config = path.join(home, ".config/com.fenwold.tarnwick");
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, "settings.json"), JSON.stringify({ language, resident: true }));
  return home;
}

/** The application on its own session bus, with (or without) the watcher; `ask` talks to it. */
async function start(home, { watcher = true } = {}) {
  const env = appEnv(home, display);
  const args = ["--", "/usr/bin/python3", hostScript, ...(watcher ? [] : ["--no-watcher"]), "--", bin];
  const proc = spawn("dbus-run-session", args, { cwd: home, env, stdio: ["pipe", "pipe", "pipe"] });
  let errors = "";
  proc.stderr.on("data", (d) => (errors += d));
  const lines = readline.createInterface({ input: proc.stdout });
  const answers = [];
  let wake = null;
  lines.on("line", (l) => {
    if (!l.startsWith("@tray ")) return;
    answers.push(l.slice(6));
    wake?.();
  });
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  const ask = async (cmd) => {
    proc.stdin.write(cmd + "\n");
    const end = Date.now() + 10000;
    while (answers.length === 0) {
      if (Date.now() > end) throw new Error(`no answer to ${cmd}: ${errors}`);
      await new Promise((r) => {
        wake = r;
        setTimeout(r, 200);
      });
    }
    return JSON.parse(answers.shift());
  };
  const stop = async () => {
    if (proc.exitCode !== null) return;
    proc.stdin.write("quit\n");
    const t = setTimeout(() => proc.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(t);
  };
  const r = { proc, home, env, ask, stop, exited, log: () => readText(`${home}/.local/state/com.fenwold.tarnwick/tarnwick.log`) };
  running.push(r);
  const pid = await waitFor("the application's process", () => appPid(home), 30000);
  r.pid = pid;
  r.window = () => xdotool(env, "search", "--onlyvisible", "--pid", String(pid), "--name", "Tarnwick").split("\n").filter(Boolean)[0];
  await waitFor("the main window", r.window, 30000);
  await waitFor("the page's start-up report", () => / perf /.test(r.log()), 30000);
  return r;
}

function appPid(home) {
  const out = spawnSync("pgrep", ["-f", "-x", bin], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);
  for (const pid of out) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/cwd`) === home) return Number(pid);
    } catch {}
  }
  return null;
}

const labels = (nodes) => nodes.map((n) => (n.type === "separator" ? "-" : n.label));
const expected = {
  en: ["Open Tarnwick", "-", "New Note", "New Note from Clipboard", "-", "Terminals", "Homes", "-", "Settings…", "Quit Tarnwick"],
  ja: ["Tarnwick を開く", "-", "新規ノート", "クリップボードから新規ノート", "-", "ターミナル", "ホーム", "-", "設定…", "Tarnwick を終了"],
};

for (const language of ["en", "ja"]) {
  test(`the tray item registers and its menu is the tray's menu (${language})`, { skip }, async () => {
    const home = makeHome(language);
    const app = await start(home);
    const registered = await waitFor("the item to register", async () => {
      const items = await app.ask("items");
      return items.length > 0 && items;
    }).catch((e) => {
      throw new Error(`${e.message}; log: ${app.log().slice(-1500)}`);
    });
    assert.equal(registered.length, 1, "one item registers");
    assert.match(registered[0], /\/org\/ayatana\/NotificationItem\/tw_tray$/);
    const menu = await app.ask("layout");
    assert.deepEqual(labels(menu), expected[language]);
    const homesMenu = menu.find((n) => n.label === expected[language][6]);
    assert.ok(homesMenu.children.length >= 1);

    // The menu bar's File menu, open, as a person sees it: its popup is a second visible window.
    const win = app.window();
    const visible = () => xdotool(app.env, "search", "--onlyvisible", "--pid", String(app.pid), "").split("\n").filter(Boolean);
    const before = visible().length;
    xdotool(app.env, "mousemove", "--window", win, "95", "10", "click", "1");
    await waitFor("the File menu", () => visible().length > before, 10000);
    spawnSync("import", ["-window", "root", path.join(artifacts, `menu-file-${language}.png`)], { env: app.env });
    xdotool(app.env, "key", "Escape");
    await waitFor("the File menu to close", () => visible().length === before, 10000);
  });
}

// `twick open` brings the running application to the front by starting the program again, which
// hands over to the running instance and ends; wait for that, so that no second instance is about.
const handedOver = (home) => waitFor("twick's activation to hand over to the running instance", () => instancesOf(home, bin).length === 1, 20000);

const placeholder = (app) => / perf placeholder /.test(app.log());

test("a recent file whose name has _ travels escaped in the menu protocol", { skip }, async (t) => {
  const home = makeHome("en");
  const notes = path.join(home, "notes");
  fs.mkdirSync(notes);
  fs.writeFileSync(path.join(notes, "my_notes.md"), "# Mine\n");
  const app = await start(home);
  if (placeholder(app)) return t.skip("the application embeds the placeholder page, which reports no homes");
  const opened = spawnSync(twick, ["open", path.join(notes, "my_notes.md")], { env: app.env, encoding: "utf8", timeout: 20000 });
  assert.equal(opened.status, 0, opened.stderr);
  await handedOver(home);
  const flat = (nodes) => nodes.flatMap((n) => [n.label, ...flat(n.children)]);
  await waitFor("my__notes.md in the menu protocol", async () => flat(await app.ask("layout")).includes("my__notes.md"));
});

test("the tray icon takes the other variant when GTK's dark preference changes, without a menu refresh", { skip }, async (t) => {
  const home = makeHome("en");
  const app = await start(home);
  if (placeholder(app)) return t.skip("the application embeds the placeholder page, which has no theme command");
  await waitFor("the item to register", async () => (await app.ask("items")).length > 0);
  const light = { icon: "tw-tray-plain-light", attentionIcon: "tw-tray-attention-light", status: "Active" };
  const dark = { icon: "tw-tray-plain-dark", attentionIcon: "tw-tray-attention-dark", status: "Active" };
  const icon = async () => {
    const { revision, ...names } = await app.ask("icon");
    return { names, revision };
  };
  const first = await icon();
  assert.deepEqual(first.names, light, "a light preference shows the light-panel variants");
  // View > Toggle Light / Dark Appearance makes the window dark, which sets GTK's dark preference
  // of the process; the second time light again.
  const win = app.window();
  const visible = () => xdotool(app.env, "search", "--onlyvisible", "--pid", String(app.pid), "").split("\n").filter(Boolean);
  for (const [want, label] of [
    [dark, "dark"],
    [light, "light"],
  ]) {
    const before = visible().length;
    xdotool(app.env, "mousemove", "--window", win, "176", "10", "click", "1");
    await waitFor("the View menu", () => visible().length > before, 10000);
    xdotool(app.env, "key", "Down", "Return");
    await waitFor(`the ${label} variants`, async () => JSON.stringify((await icon()).names) === JSON.stringify(want), 20000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await icon())}; settings ${readText(path.join(home, ".config/com.fenwold.tarnwick/settings.json"))}`);
    });
    assert.equal((await icon()).revision, first.revision, "the menu was not rebuilt for the swap");
  }
});

test("with a host a resident close takes the window away, and New Note brings it back", { skip }, async () => {
  const home = makeHome("en");
  const app = await start(home);
  await waitFor("the item to register with the watcher", async () => (await app.ask("items")).length > 0);
  // The close request is sent again while the window stays: in a run of several applications on
  // one display a first request was seen not to reach the window.
  let gone = false;
  for (let i = 0; i < 5 && !gone; ++i) {
    const win = app.window();
    if (!win) break;
    spawnSync("/usr/bin/python3", [closeWindowScript, win], { env: app.env });
    gone = await waitFor("the window to go", () => !app.window(), 4000).then(() => true, () => false);
  }
  assert.ok(!app.window(), `the window goes; log: ${app.log().slice(-1500)}`);
  assert.deepEqual(await app.ask("click New Note"), { ok: true });
  await waitFor("the window to come back", app.window, 20000);
});

test("a watcher that appears after the start gets the item", { skip }, async () => {
  const home = makeHome("en");
  const app = await start(home, { watcher: false });
  assert.deepEqual(await app.ask("items"), []);
  assert.deepEqual(await app.ask("watch"), { ok: true });
  const registered = await waitFor("the item to register", async () => {
    const items = await app.ask("items");
    return items.length > 0 && items;
  });
  assert.match(registered[0], /\/org\/ayatana\/NotificationItem\/tw_tray$/);
  assert.deepEqual(labels(await app.ask("layout")), expected.en);
});

test("without a watcher the closed window stays reachable", { skip }, async () => {
  const home = makeHome("en");
  const app = await start(home, { watcher: false });
  const win = app.window();
  spawnSync("/usr/bin/python3", [closeWindowScript, win], { env: app.env });
  await waitFor("the log line of the task bar", () => /no tray item is shown/.test(app.log()), 20000);
  assert.ok(xdotool(app.env, "search", "--pid", String(app.pid), "--name", "Tarnwick").trim(), "the window still exists");
});

test("menu keys: Ctrl+W closes the tab, Ctrl+Shift+O opens the chooser, Ctrl+Q quits", { skip }, async (t) => {
  const home = makeHome("en");
  const notes = path.join(home, "notes");
  fs.mkdirSync(notes);
  fs.writeFileSync(path.join(notes, "a.md"), "# A\n\ntext\n");
  const app = await start(home, { watcher: false });
  if (placeholder(app)) return t.skip("the application embeds the placeholder page, which has no tabs");
  const status = () => JSON.parse(spawnSync(twick, ["status", "--json"], { env: app.env, encoding: "utf8", timeout: 10000 }).stdout || "{}").data ?? {};
  assert.equal(spawnSync(twick, ["open", path.join(notes, "a.md")], { env: app.env, timeout: 20000 }).status, 0);
  await handedOver(home);
  await waitFor("the tab", () => (status().tabs ?? []).length === 1, 20000);
  const win = app.window();
  xdotool(app.env, "windowactivate", "--sync", win);
  xdotool(app.env, "windowfocus", "--sync", win);
  xdotool(app.env, "key", "--window", win, "ctrl+w");
  await waitFor("the tab to close", () => (status().tabs ?? ["x"]).length === 0, 20000);
  xdotool(app.env, "key", "--window", win, "ctrl+shift+o");
  await waitFor("the folder chooser", () => xdotool(app.env, "search", "--onlyvisible", "--pid", String(app.pid), "--name", "Open|Folder|Choose").trim(), 20000);
  xdotool(app.env, "key", "Escape");
  xdotool(app.env, "key", "--window", win, "ctrl+q");
  const code = await Promise.race([app.exited, sleep(20000).then(() => "timeout")]);
  assert.notEqual(code, "timeout", "Ctrl+Q quits");
});

test("Ctrl+Z in the editor undoes one step, and the text on disk follows", { skip }, async (t) => {
  const home = makeHome("en");
  const notes = path.join(home, "notes");
  fs.mkdirSync(notes);
  const doc = path.join(notes, "undo.md");
  fs.writeFileSync(doc, "# Undo\n");
  const app = await start(home, { watcher: false });
  if (placeholder(app)) return t.skip("the application embeds the placeholder page, which has no editor");
  assert.equal(spawnSync(twick, ["open", doc], { env: app.env, timeout: 20000 }).status, 0);
  await handedOver(home);
  await waitFor("the document shown", () => JSON.parse(spawnSync(twick, ["status", "--json"], { env: app.env, encoding: "utf8", timeout: 10000 }).stdout || "{}").data?.active === doc, 20000);
  const win = app.window();
  xdotool(app.env, "windowactivate", "--sync", win);
  xdotool(app.env, "windowfocus", "--sync", win);
  xdotool(app.env, "mousemove", "--window", win, "700", "300", "click", "1");
  xdotool(app.env, "key", "--window", win, "ctrl+End");
  // Two edits, each saved before the next begins, so that they are two steps of the history.
  xdotool(app.env, "type", "--window", win, "--delay", "40", "one");
  await waitFor("the first edit on disk", () => readText(doc) === "# Undo\none", 15000);
  xdotool(app.env, "type", "--window", win, "--delay", "40", " two");
  await waitFor("the second edit on disk", () => readText(doc) === "# Undo\none two", 15000);
  xdotool(app.env, "key", "--window", win, "ctrl+z");
  await waitFor("the undone edit on disk", () => readText(doc) === "# Undo\none", 15000);
  // One step only: a second undo (the menu's accelerator after the page's own) would take "one"
  // away as well before the next key lands.
  xdotool(app.env, "type", "--window", win, "--delay", "40", "!");
  await waitFor("the next edit on disk", () => readText(doc).endsWith("!"), 15000);
  assert.equal(readText(doc), "# Undo\none!");
});
