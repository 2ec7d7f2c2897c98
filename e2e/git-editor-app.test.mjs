// End to end on the real application under a private Xvfb with a temporary HOME, with twick as
// git's editor: `git commit` with GIT_EDITOR="twick --wait" opens the message in an edit-session
// tab under its banner; text typed there and Ctrl+Enter end the session and git commits that text.
// A second commit ended with Discard makes twick exit with 3 and git abort. Screenshots of the
// banner and of the command palette are kept in e2e/artifacts.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appStatus, appUnderTest, readText, waitFor, xdotool, xdoWindow } from "./support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, twick, skip: appSkip } = appUnderTest();
const skip = appSkip || (!fs.existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);
const artifacts = path.join(root, "e2e/artifacts");

let s;
const gits = [];

after(async () => {
  for (const g of gits) if (g.exitCode === null && g.signalCode === null) g.kill("SIGKILL");
  await s?.close();
});

const env = () => s.appEnv;
const run = (body) => s.run(body);

async function screenshot(name) {
  const png = await s.wd("GET", `/session/${s.session}/screenshot`);
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, name), Buffer.from(png, "base64"));
}

/** Starts `git commit` in `repo` with `editor` as GIT_EDITOR; resolves to {status, out} when it ends. */
function gitCommit(repo, editor) {
  const child = spawn("git", ["commit"], {
    cwd: repo,
    env: { ...env(), GIT_EDITOR: editor, GIT_CONFIG_NOSYSTEM: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  gits.push(child);
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  return { child, done: new Promise((r) => child.on("exit", (status) => r({ status, out: () => out }))) };
}

const git = (repo, ...args) => {
  const r = spawnSync("git", args, { cwd: repo, env: { ...env(), GIT_CONFIG_NOSYSTEM: "1" }, encoding: "utf8" });
  assert.equal(r.status, 0, `git ${args.join(" ")}: ${r.stdout}${r.stderr}`);
  return r.stdout;
};

/** The edit-session banner's text and wait id, or null while no banner shows. */
const banner = () =>
  run(`const b = document.querySelector(".tw-session-banner");
    return b ? { text: b.textContent, waitId: b.getAttribute("data-wait-id") } : null;`);

test("git commit with twick --wait: Ctrl+Enter commits the typed message, Discard aborts with exit 3", { skip, timeout: 180_000 }, async () => {
  s = await openAppSession({ bin, prefix: "tw-git-editor-e2e-" });
  const home = s.home;
  const repo = path.join(home, "repo");
  fs.mkdirSync(repo);
  git(repo, "init", "-q", "-b", "main");
  git(repo, "config", "user.name", "Tester");
  git(repo, "config", "user.email", "tester@example.invalid");
  fs.writeFileSync(path.join(repo, "a.txt"), "one\n");
  git(repo, "add", "a.txt");

  await waitFor("twick to reach the application", () => appStatus({ twick, env: env() }) !== null, 30_000);
  const win = await waitFor(
    "the main window",
    () => xdotool(env(), "search", "--onlyvisible", "--name", "Tarnwick").split("\n").filter(Boolean)[0],
    30_000,
  );

  // First commit: the message opens under the banner naming git; typing and Ctrl+Enter end it.
  const message = path.join(repo, ".git/COMMIT_EDITMSG");
  const first = gitCommit(repo, `${twick} --wait`);
  await waitFor("the commit message shown", () => appStatus({ twick, env: env() })?.active === message, 30_000);
  const shown = await until("the edit-session banner", banner);
  assert.match(shown.text, /editing for: git/);
  await screenshot("git-editor-banner.png");

  const w = xdoWindow(env(), win);
  xdotool(env(), "windowactivate", "--sync", win);
  w.click(700, 300);
  w.key("ctrl+Home");
  w.type("Typed in the session");
  await until("the typed text in the page", () =>
    run(`return document.querySelector(".cm-content")?.textContent.includes("Typed in the session") ?? false;`),
  );
  w.key("ctrl+Return");
  const r1 = await first.done;
  assert.equal(r1.status, 0, r1.out());
  assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Typed in the session");
  await until("the banner gone", async () => (await banner()) === null);

  // The palette over the window, for its screenshot.
  w.key("ctrl+shift+p");
  await until("the command palette", () => run(`return document.querySelector(".tw-palette") !== null;`));
  await screenshot("git-editor-palette.png");
  w.key("Escape");
  await until("the palette closed", () => run(`return document.querySelector(".tw-palette") === null;`));

  // Second commit, ended with Discard: twick exits 3 and git aborts, committing nothing.
  fs.writeFileSync(path.join(repo, "a.txt"), "two\n");
  git(repo, "add", "a.txt");
  const statusFile = path.join(home, "twick-status");
  const wrapper = path.join(home, "twick-editor.sh");
  fs.writeFileSync(wrapper, `#!/bin/sh\n"${twick}" --wait "$@"\nst=$?\necho "$st" > "${statusFile}"\nexit "$st"\n`);
  fs.chmodSync(wrapper, 0o755);
  const second = gitCommit(repo, wrapper);
  const before = await until("the second session's banner", async () => {
    const b = await banner();
    return b && b.waitId !== shown.waitId ? b : null;
  }, 30_000);
  assert.ok(before);
  const discard = await s.wd("POST", `/session/${s.session}/element`, {
    using: "xpath",
    value: "//div[contains(@class,'tw-session-banner')]//button[normalize-space(.)='Discard']",
  });
  await s.wd("POST", `/session/${s.session}/element/${Object.values(discard)[0]}/click`, {});
  const r2 = await second.done;
  assert.notEqual(r2.status, 0, r2.out());
  assert.equal(readText(statusFile).trim(), "3");
  assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Typed in the session");
  assert.equal(git(repo, "rev-list", "--count", "HEAD").trim(), "1");
});
