// The built interface in the engine the application ships with: WebKitGTK's MiniBrowser under a
// private Xvfb display, driven through WebKitWebDriver, against the IPC double.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveDist } from "./browser-harness.mjs";
import { startXvfb } from "./support/real_app.mjs";
import { startWebDriver, until, WEBDRIVER } from "./support/webdriver.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const missing = ["/usr/bin/Xvfb", WEBDRIVER, MINIBROWSER].filter((p) => !existsSync(p));

// The first-start cards count as seen, so that no card covers the page (a modal layer holds menu commands back).
const double = {
  insideShell: true,
  platform: "linux",
  language: "ko",
  windowTheme: "light",
  settings: { last_seen_version: "0.15.6", setup_card_rev: 1 },
};
const inject =
  `<script>window.__TW_DOUBLE__=${JSON.stringify(double)};` +
  `try{localStorage.setItem("tw.ui.zoom","2.34")}catch(e){}</script>`;

describe("the interface in WebKitGTK", { skip: missing.length ? `missing ${missing.join(", ")}` : false }, () => {
  let server;
  let xvfb;
  let driver;
  let session;
  let home;

  const wd = (...a) => driver.wd(...a);
  const run = (script) => wd("POST", `/session/${session}/execute/async`, { script, args: [] });

  before(async () => {
    server = await serveDist({ inject });
    xvfb = await startXvfb();
    home = mkdtempSync(join(tmpdir(), "tw-webkit-"));
    driver = await startWebDriver({ ...process.env, DISPLAY: xvfb.display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache") });
    const created = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } },
    });
    session = created.sessionId;
    await wd("POST", `/session/${session}/url`, { url: server.url });
  });

  after(async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver?.stop();
    xvfb?.proc.kill();
    await server?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("boots: language, stored zoom, start-up report and a menu command", async () => {
    const state = await until("the start-up report", () =>
      run(`const done = arguments[arguments.length - 1];
        const area = document.querySelector(".tw-editor-area");
        const d = window.__twDouble;
        done(area && area.dataset.contentVisible === "true" && d && d.perfLines.length >= 2
          ? { lang: document.documentElement.getAttribute("data-ui-lang"), zoom: window.__twTest.contentZoom(),
              perf: d.perfLines }
          : null);`),
    );
    assert.equal(state.lang, "ko");
    assert.equal(state.zoom, 2);
    assert.match(state.perf[0], /^\[perf\.startup\] COLD — /);
    assert.match(state.perf[1], /content-visible=\d+/);

    await run(`const done = arguments[arguments.length - 1];
      window.__twDouble.emit("tw:menu-command", { id: "view.toggleTheme" }); done(true);`);
    const dark = await until("the dark theme", () =>
      run(`arguments[arguments.length - 1](document.documentElement.classList.contains("dark") || null);`),
    );
    assert.equal(dark, true);
  });

  it("renders the live preview: hidden markup, a checkbox, a table grid", async () => {
    const doc = "Some **bold** text\n\n- [x] done\n\n| a | b |\n|---|---|\n| c | d |\n\nend";
    await until("the editor", () =>
      run(`const done = arguments[arguments.length - 1];
        const ed = window.__twWorkspace && window.__twWorkspace.editor();
        if (!ed) { done(null); return; }
        ed.setMode("live");
        ed.setDoc(${JSON.stringify(doc)});
        ed.view.dispatch({ selection: { anchor: ed.view.state.doc.length } });
        done(true);`),
    );
    const shown = await until("the rendered preview", () =>
      run(`const done = arguments[arguments.length - 1];
        const lines = [...document.querySelectorAll(".cm-content .cm-line")].map((l) => l.textContent);
        const cells = [...document.querySelectorAll(".cm-content .tw-table-cell")].map((c) => c.textContent);
        done(cells.length === 4 ? { first: lines[0], box: !!document.querySelector(".cm-content input.tw-checkbox:checked"), cells } : null);`),
    );
    assert.deepEqual(shown, { first: "Some bold text", box: true, cells: ["a", "b", "c", "d"] });
  });
});
