// The terminal panel in the real application under a private Xvfb: WebKitWebDriver starts it with
// `--automation`, Control+backtick opens the panel, which starts a login shell in the home; text
// typed into the terminal reaches the shell and its answer shows in the panel (read through the
// page's terminal hook, offered only under automation). A screenshot goes to e2e/artifacts.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appUnderTest, logPathIn } from "./support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, skip: appSkip } = appUnderTest();
const skip = appSkip || (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);
const artifacts = join(root, "e2e/artifacts");

const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

/** Processes as {pid, ppid, pgid, args}. */
function processes() {
  const out = spawnSync("ps", ["-e", "-o", "pid=,ppid=,pgid=,args="], { encoding: "utf8" }).stdout;
  return out
    .split("\n")
    .map((l) => l.trim().match(/^(\d+)\s+(\d+)\s+(\d+)\s+(.*)$/))
    .filter(Boolean)
    .map((m) => ({ pid: +m[1], ppid: +m[2], pgid: +m[3], args: m[4] }));
}
const alive = (pid) => processes().some((p) => p.pid === pid && !/<defunct>/.test(p.args));

describe("terminal panel in the application", { skip }, () => {
  let real;
  const wd = (...a) => real.wd(...a);
  const run = (body) => real.run(body);
  const keys = (list) =>
    wd("POST", `/session/${real.session}/actions`, { actions: [{ type: "key", id: "keyboard", actions: list }] });
  const chord = (...held) => (key) =>
    keys([
      ...held.map((m) => ({ type: "keyDown", value: m })),
      { type: "keyDown", value: key },
      { type: "keyUp", value: key },
      ...held.reverse().map((m) => ({ type: "keyUp", value: m })),
    ]);
  const typeText = (text) => keys([...text].flatMap((c) => [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]));

  // What the window and the log say, for a failure's message.
  const whatShows = async () => {
    const page = await run(`return {
      panel: document.querySelector('.tw-panel-switch[data-panel="terminal"]')?.getAttribute("aria-pressed") ?? null,
      terminalPanel: document.querySelector(".tw-terminal-head") !== null,
      notices: [...document.querySelectorAll("[data-notice], .tw-notice, [role=alert], [role=status]")].map((n) => n.innerText).filter(Boolean),
      focus: document.activeElement?.className ?? null,
    };`).catch((e) => ({ failed: e.message }));
    let log = "";
    try {
      log = readFileSync(logPathIn(real.home), "utf8").slice(-4000);
    } catch (e) {
      log = String(e);
    }
    return `page: ${JSON.stringify(page)}\nlog:\n${log}`;
  };

  before(async () => {
    real = await openAppSession({
      bin,
      prefix: "tw-panel-e2e-",
      env: { SHELL: "/bin/bash" },
      prepare: (home) => {
        // A quiet prompt, so that the screen holds only what the test typed and what it printed.
        writeFileSync(join(home, ".bashrc"), "PS1='$ '\n");
        writeFileSync(join(home, ".bash_profile"), ". ~/.bashrc\n");
      },
    });
  });

  after(() => real?.close());

  it("opens a shell with Control+backtick and shows what it prints", { timeout: 120_000 }, async () => {
    await until("the interface", () => run(`return document.querySelector(".tw-editor-area")?.dataset.contentVisible === "true";`), 30_000);
    await until("the agent panels", () => run(`return document.querySelector('.tw-panel-switch[data-panel="terminal"]') !== null;`));
    // The page shows before start-up has entered the home, and entering it lays out the panels the
    // home remembers: a key pressed before then would open the panel for a moment, with no home to
    // start a shell in. Start-up ends with the welcome note in the editor, which takes the focus.
    await until("start-up to end in the editor", () => run(`return document.activeElement?.classList.contains("cm-content") === true;`), 30_000);
    await keys([
      { type: "keyDown", value: CONTROL },
      { type: "keyDown", value: "`" },
      { type: "keyUp", value: "`" },
      { type: "keyUp", value: CONTROL },
    ]);
    const id = await until("a session in the panel", () => run(`return window.__twTerminals?.ids()[0] ?? null;`)).catch(async (e) => {
      throw new Error(`${e.message}\n${await whatShows()}`);
    });
    await until("the terminal's focus", () => run(`return document.activeElement?.closest("[data-tw-terminal-session]") !== null;`));
    await until("the prompt", () => run(`return /\\$ $/m.test(window.__twTerminals.text(${id}) ?? "");`), 30_000);
    await typeText("echo hi-$((6*7))");
    await keys([{ type: "keyDown", value: ENTER }, { type: "keyUp", value: ENTER }]);
    await until("the shell's answer", () => run(`return /^hi-42$/m.test(window.__twTerminals.text(${id}) ?? "");`)).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await run(`return window.__twTerminals.text(${id});`))}`);
    });
    const sessions = await run(`return window.__twTerminals.sessions();`);
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].kind, "shell");
    assert.equal(sessions[0].home.length > 0, true);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "terminal-panel-app.png"), Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));
  });
  it("asks before quitting while the shell runs a job: Escape keeps both, confirming ends the application", { timeout: 120_000 }, async () => {
    const [id] = await run(`return window.__twTerminals.ids();`);
    const [meta] = await run(`return window.__twTerminals.sessions();`);
    await typeText("sleep 300");
    await keys([{ type: "keyDown", value: ENTER }, { type: "keyUp", value: ENTER }]);
    const app = processes().find((p) => p.ppid === real.driver.proc.pid && p.args.includes(bin));
    assert.ok(app, "the application runs under the driver");
    // The job is the session shell's child (other tests may run their own sleep).
    const ofSession = () => {
      const all = processes();
      const shells = new Set(all.filter((p) => p.ppid === app.pid).map((p) => p.pid));
      return all.find((p) => shells.has(p.ppid) && p.args === "sleep 300");
    };
    const sleeper = await until("sleep in the session", ofSession);

    // Ctrl+Shift+Q in the terminal is the application's quit; the page asks with the session's label.
    await chord(CONTROL, SHIFT)("Q");
    const asked = await until("the quit question", () => run(`return document.querySelector(".tw-confirm-danger")?.innerText ?? null;`));
    assert.match(asked, /1 session\(s\) running\. Quit anyway\?/);
    assert.ok(asked.includes(meta.fullName), asked);
    await keys([{ type: "keyDown", value: ESCAPE }, { type: "keyUp", value: ESCAPE }]);
    await until("the question gone", () => run(`return document.querySelector(".tw-confirm-danger") === null;`));
    assert.ok(alive(app.pid), "the application still runs");
    assert.ok(alive(sleeper.pid), "the job still runs");
    assert.equal(await run(`return window.__twTerminals.ids()[0];`), id);

    await chord(CONTROL, SHIFT)("Q");
    await until("the quit question again", () => run(`return document.querySelector(".tw-confirm-danger [data-confirm]") !== null;`));
    await run(`document.querySelector(".tw-confirm-danger [data-confirm]").click(); return true;`).catch(() => {});
    await until("the application to end", () => !alive(app.pid), 10_000);
    await until("the job to end", () => !alive(sleeper.pid), 5000);
    real.session = null;
  });
});
