// The terminal panel against a bare page with the same emulator build, in the engine the
// application ships, under one private Xvfb display.
//
// Throughput:
//   - app: the real application (WebKitWebDriver, `--automation`); the terminal panel's shell runs
//     `stty -opost; cat FILE`, so the bytes go the whole way (pseudo-terminal, pump, ring, the GTK
//     channel with its calls in flight, the view's flow control, the emulator). Timed in the page
//     from the command's write until the emulator has parsed the end marker.
//   - bare: MiniBrowser showing a page with only the emulator (same xterm build, options and grid,
//     the GPU renderer when the engine offers WebGL2, as the view uses), the same file written in
//     64 KiB pieces, each after the previous one's write callback. Timed from the first write to
//     the end marker parsed.
//   The file: 50 MB, seeded (colour escapes, CJK text, long lines). Alternating runs, medians.
//   Target: app >= 0.8 x bare.
//
// Echo: 300 keys pressed with xdotool (through the X server, to the focused window), in rounds of
// 100 alternating between the two windows, 60 ms apart.
//   - app: the panel's shell runs `cat >/dev/null`, so each key goes the application's way (its key
//     handler, the view's input chain, `terminal_write`, the pseudo-terminal) and its echo comes
//     back from the line discipline the way output does.
//   - bare: the same page as above, echoing locally (`onData` written back into the emulator).
//   Each key: from its keydown event's `timeStamp` (at the latest the moment the page's handler saw
//   it: see the probe) until the first `onRender` of the emulator that shows its echo (the line's
//   length counted at the cursor). p50 and p95 of each; the same from the handler, for information.
//   Target: app p95 <= bare p95 + 5 ms.
//
// Usage: node bench/web/terminal_bench.mjs [throughput|echo]   (both when none is named;
//        TW_APP_BIN=<build>/bin/tarnwick; needs Xvfb, xdotool, WebKitWebDriver and MiniBrowser)

import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnv, appUnderTest, endAndRemove, have, startXvfb, xdotool } from "../../e2e/support/real_app.mjs";
import { startWebDriver, until } from "../../e2e/support/webdriver.mjs";
import { MINIBROWSER, requireWebKit } from "./webkit_page.mjs";

requireWebKit();
if (!have("xdotool")) {
  console.error("missing xdotool");
  process.exit(2);
}
const parts = process.argv[2] ? [process.argv[2]] : ["throughput", "echo"];
if (!parts.every((p) => p === "throughput" || p === "echo")) {
  console.error("usage: node bench/web/terminal_bench.mjs [throughput|echo]");
  process.exit(2);
}
const { root, bin } = appUnderTest();
const RUNS = 3;
const SIZE = 50 * 1024 * 1024;
const MARK = "\x1b]7777;end\x07";
const KEYS = 300;
const ROUNDS = 3;
const KEY_GAP_MS = 60;
const BARE_TITLE = "tw-bare-terminal";

/** The seeded output: coloured words, CJK runs and long lines, ending in the marker. */
function output() {
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 8) / 0x1000000;
  const parts = [];
  let size = 0;
  while (size < SIZE) {
    const r = rnd();
    const line =
      r < 0.3
        ? `\x1b[3${Math.floor(rnd() * 8)}mcoloured ${Math.floor(rnd() * 1e6)}\x1b[0m plain words after it\r\n`
        : r < 0.5
          ? "日本語のテキスト、漢字とかな。中文字符和한국어 텍스트 ".repeat(2) + "\r\n"
          : r < 0.6
            ? "x".repeat(300 + Math.floor(rnd() * 500)) + "\r\n"
            : `line ${Math.floor(rnd() * 1e9)} of ordinary output with some words\r\n`;
    parts.push(line);
    size += Buffer.byteLength(line);
  }
  parts.push(MARK);
  return Buffer.from(parts.join(""));
}

const home = mkdtempSync(join(tmpdir(), "tw-term-bench-"));
const file = join(home, "out.bin");
if (parts.includes("throughput")) writeFileSync(file, output());
writeFileSync(join(home, ".bashrc"), "PS1='$ '\n");
writeFileSync(join(home, ".bash_profile"), ". ~/.bashrc\n");

// The bare page and what it loads.
const mods = join(root, "web/node_modules/@xterm");
const routes = {
  "/": ["text/html", `<!doctype html><html><head><title>${BARE_TITLE}</title><link rel="stylesheet" href="/xterm.css">
    <style>html,body{margin:0;height:100%}#t{width:320px;height:600px}</style></head><body><div id="t"></div>
    <script type="module">
      import { Terminal } from "/xterm.mjs";
      import { WebglAddon } from "/webgl.mjs";
      window.__bare = { Terminal, WebglAddon };
    </script></body></html>`],
  "/xterm.mjs": ["text/javascript", readFileSync(join(mods, "xterm/lib/xterm.mjs"))],
  "/webgl.mjs": ["text/javascript", readFileSync(join(mods, "addon-webgl/lib/addon-webgl.mjs"))],
  "/xterm.css": ["text/css", readFileSync(join(mods, "xterm/css/xterm.css"))],
};
const server = createServer((req, res) => {
  if (req.url === "/out.bin") return void res.writeHead(200, { "content-type": "application/octet-stream" }).end(readFileSync(file));
  const r = routes[req.url];
  if (!r) return void res.writeHead(404).end();
  res.writeHead(200, { "content-type": r[0] }).end(r[1]);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const url = `http://127.0.0.1:${server.address().port}/`;

/**
 * The echo probe, the same in both pages (`t` is the emulator): every keydown of a printable key
 * while `on` keeps its `timeStamp` and the page's clock when the window's first capturing handler
 * saw it; every render of the emulator counts the characters on the cursor's line (its wrapped rows
 * included), and each key whose echo that count now covers gets the time from its keydown to this
 * render (`ms`), and from its handler to this render (`fromHandler`, on the page's clock alone).
 * The engine dates a key event with the display server's event time read as its own monotonic
 * clock, which can lie some milliseconds after the moment the page's handler ran; such a key starts
 * at its handler (`ahead` keeps by how much), never later.
 */
const PROBE = `(t) => {
  const p = { on: false, base: 0, downs: [], handled: [], ms: [], fromHandler: [], ahead: [] };
  const typed = () => {
    const b = t.buffer.active;
    let y = b.baseY + b.cursorY, n = b.cursorX;
    while (y > 0 && b.getLine(y)?.isWrapped) { y -= 1; n += t.cols; }
    return n;
  };
  p.start = () => { p.base = typed(); p.on = true; };
  window.addEventListener("keydown", (e) => {
    if (!p.on || e.key.length !== 1) return;
    const now = performance.now();
    p.downs.push(Math.min(e.timeStamp, now));
    p.handled.push(now);
    p.ahead.push(e.timeStamp - now);
  }, true);
  t.onRender(() => {
    const now = performance.now();
    if (!p.on) return;
    const shown = typed() - p.base;
    while (p.ms.length < p.downs.length && p.ms.length < shown) {
      p.fromHandler.push(now - p.handled[p.ms.length]);
      p.ms.push(now - p.downs[p.ms.length]);
    }
  });
  p.renderer = () => (t.element.querySelector(".xterm-rows") ? "dom" : "webgl");
  return p;
}`;

const xvfb = await startXvfb("1280x800x24");
const env = { ...appEnv(home, xvfb.display), SHELL: "/bin/bash" };
const appDriver = await startWebDriver(env);
const bareDriver = await startWebDriver(env);
let appSession;
let bareSession;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
/** The nearest-rank percentile `q` (0..1) of `xs`. */
const percentile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.max(0, Math.ceil(q * xs.length) - 1)];
try {
  appSession = (await appDriver.wd("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] }, timeouts: { script: 600_000 } } } })).sessionId;
  bareSession = (await bareDriver.wd("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] }, timeouts: { script: 600_000 } } } })).sessionId;
  const app = (script) => appDriver.wd("POST", `/session/${appSession}/execute/async`, { script, args: [] });
  const bare = (script) => bareDriver.wd("POST", `/session/${bareSession}/execute/async`, { script, args: [] });

  await until("the interface", () => app(`arguments[0](document.querySelector(".tw-editor-area")?.dataset.contentVisible === "true");`), 30_000);
  await until("the agent panels", () => app(`arguments[0](document.querySelector('.tw-panel-switch[data-panel="terminal"]') !== null);`));
  // Opening the panel starts the home's shell once a home is entered; until then, try again.
  const id = await until(
    "the shell",
    () =>
      app(`const id = window.__twTerminals?.ids()[0];
        if (id === undefined) {
          const empty = document.querySelector('[data-tw-panel="terminal"] .tw-panel-empty-action');
          if (empty) empty.click();
          else if (!document.querySelector('[data-tw-panel="terminal"]')) document.querySelector('.tw-panel-switch[data-panel="terminal"]').click();
        }
        arguments[0](id ?? null);`),
    30_000,
  );
  await until("the prompt", () => app(`arguments[0](/\\$ $/m.test(window.__twTerminals.text(${id}) ?? ""));`), 30_000);
  const grid = await app(`const t = window.__twTerminals.term(${id}); arguments[0]({ cols: t.cols, rows: t.rows, fontSize: t.options.fontSize, fontFamily: t.options.fontFamily, webgl: typeof WebGL2RenderingContext !== "undefined" });`);
  console.log(`grid ${grid.cols}x${grid.rows}, ${grid.fontSize}px, webgl2: ${grid.webgl}`);

  await bareDriver.wd("POST", `/session/${bareSession}/url`, { url });
  await until("the bare emulator", () => bare(`arguments[0](!!window.__bare);`));
  await bare(`const done = arguments[0];
    const { Terminal, WebglAddon } = window.__bare;
    const t = new Terminal({ fontFamily: ${JSON.stringify(grid.fontFamily)}, fontSize: ${grid.fontSize}, cols: ${grid.cols}, rows: ${grid.rows}, cursorBlink: true, scrollback: 10000 });
    t.open(document.getElementById("t"));
    if (${grid.webgl}) { try { t.loadAddon(new WebglAddon()); } catch {} }
    window.__t = t;
    if (!${parts.includes("throughput")}) return done(true);
    fetch("/out.bin").then((r) => r.arrayBuffer()).then((b) => { window.__bytes = new Uint8Array(b); done(true); });`);

  if (parts.includes("throughput")) {
    const appRun = () =>
      app(`const done = arguments[0];
        const t = window.__twTerminals.term(${id});
        const start = performance.now();
        const h = t.parser.registerOscHandler(7777, () => { h.dispose(); done(performance.now() - start); return true; });
        window.webkit.messageHandlers.tw.postMessage(JSON.stringify({ cmd: "terminal_write", args: { id: ${id}, data: "clear; stty -opost; cat ${file}; stty opost\\r" } }));`);
    const bareRun = () =>
      bare(`const done = arguments[0];
        const t = window.__t, bytes = window.__bytes, piece = 64 * 1024;
        t.reset();
        const start = performance.now();
        const h = t.parser.registerOscHandler(7777, () => { h.dispose(); done(performance.now() - start); return true; });
        let at = 0;
        const next = () => { if (at >= bytes.length) return; const end = Math.min(bytes.length, at + piece); t.write(bytes.subarray(at, end), next); at = end; };
        next();`);

    const appMs = [];
    const bareMs = [];
    for (let i = 0; i < RUNS; i++) {
      appMs.push(await appRun());
      bareMs.push(await bareRun());
    }
    const mb = SIZE / (1024 * 1024);
    const a = mb / (median(appMs) / 1000);
    const b = mb / (median(bareMs) / 1000);
    console.log(`app: ${appMs.map((x) => x.toFixed(0)).join(", ")} ms, median ${a.toFixed(1)} MB/s`);
    console.log(`bare: ${bareMs.map((x) => x.toFixed(0)).join(", ")} ms, median ${b.toFixed(1)} MB/s`);
    console.log(`app / bare = ${(a / b).toFixed(2)} (target >= 0.8)`);
  }

  if (parts.includes("echo")) {
    // The app's shell: a cleared screen, then `cat` reading the keys; "echo-ready" is printed once
    // the shell has given the terminal back its line discipline, just before `cat` starts.
    await app(`window.webkit.messageHandlers.tw.postMessage(JSON.stringify({ cmd: "terminal_write", args: { id: ${id}, data: "clear; printf 'echo-ready\\\\n'; cat >/dev/null\\r" } }));
      arguments[0](true);`);
    await until("cat in the app's terminal", () =>
      app(`const t = window.__twTerminals.term(${id}), b = t.buffer.active, y = b.baseY + b.cursorY;
        arguments[0](b.cursorX === 0 && b.getLine(y - 1)?.translateToString(true) === "echo-ready");`),
      30_000,
    );
    await app(`window.__echo = (${PROBE})(window.__twTerminals.term(${id})); arguments[0](true);`);
    await bare(`const t = window.__t;
      t.reset();
      t.onData((d) => t.write(d));
      window.__echo = (${PROBE})(t);
      arguments[0](true);`);

    // The two windows on the display: the application's, and MiniBrowser's showing the bare page.
    const windowNamed = (name) => until(`the window "${name}"`, () => xdotool(env, "search", "--onlyvisible", "--name", name).split("\n").filter(Boolean)[0]);
    const sides = {
      app: { run: app, win: await windowNamed("Tarnwick"), focus: `window.__twTerminals.term(${id}).focus();` },
      bare: { run: bare, win: await windowNamed(BARE_TITLE), focus: "window.__t.focus();" },
    };
    const letters = "abcdefghijklmnopqrstuvwxyz";
    const perRound = KEYS / ROUNDS;
    for (let round = 0; round < ROUNDS; round++) {
      for (const [name, side] of Object.entries(sides)) {
        // X input focus to this window, the emulator focused in its page; the keys then go through
        // the X server as typed ones do.
        await until(`${name} focused`, async () => {
          xdotool(env, "windowraise", side.win);
          xdotool(env, "windowfocus", "--sync", side.win);
          return side.run(`${side.focus} arguments[0](document.hasFocus() && document.activeElement?.classList.contains("xterm-helper-textarea") === true);`);
        });
        await side.run(`if (!window.__echo.on) window.__echo.start(); arguments[0](true);`);
        const keys = Array.from({ length: perRound }, (_, i) => letters[(round * perRound + i) % letters.length]);
        const typed = spawnSync("xdotool", ["key", "--delay", String(KEY_GAP_MS), ...keys], { env, encoding: "utf8" });
        if (typed.status !== 0) throw new Error(`xdotool: ${typed.stderr}`);
        const want = (round + 1) * perRound;
        await until(`${name}: ${want} keys echoed`, () =>
          side.run(`const p = window.__echo; arguments[0](p.downs.length >= ${want} && p.ms.length >= ${want});`),
          30_000,
        ).catch(async (e) => {
          const p = await side.run(`const p = window.__echo; arguments[0]({ keydowns: p.downs.length, echoed: p.ms.length });`);
          throw new Error(`${e.message} (${JSON.stringify(p)})`);
        });
      }
    }
    const result = {};
    for (const [name, side] of Object.entries(sides)) {
      result[name] = await side.run(`const p = window.__echo; arguments[0]({ ms: p.ms, fromHandler: p.fromHandler, ahead: p.ahead, downs: p.downs.length, renderer: p.renderer() });`);
      if (result[name].downs !== KEYS || result[name].ms.length !== KEYS) throw new Error(`${name}: ${result[name].downs} keydowns, ${result[name].ms.length} echoes for ${KEYS} keys`);
    }
    const line = (name) => {
      const r = result[name];
      const ms = (x) => `${x.toFixed(1)} ms`;
      return (
        `echo ${name}: p50 ${ms(percentile(r.ms, 0.5))}, p95 ${ms(percentile(r.ms, 0.95))}, max ${ms(Math.max(...r.ms))} (${r.renderer} renderer); ` +
        `from the page's keydown handler p50 ${ms(percentile(r.fromHandler, 0.5))}, p95 ${ms(percentile(r.fromHandler, 0.95))}; ` +
        `timeStamp ahead of the page's clock at its handler for ${r.ahead.filter((x) => x > 0).length} keys (at most ${ms(Math.max(0, ...r.ahead))})`
      );
    };
    console.log(`echo: ${KEYS} keys by xdotool, ${KEY_GAP_MS} ms apart, ${ROUNDS} alternating rounds; keydown timeStamp (at the latest its handler) to the first onRender showing the echo`);
    console.log(line("app"));
    console.log(line("bare"));
    const diff = (key, q) => (percentile(result.app[key], q) - percentile(result.bare[key], q)).toFixed(1);
    console.log(`echo app - bare: p50 ${diff("ms", 0.5)} ms, p95 ${diff("ms", 0.95)} ms (target p95 <= 5 ms); from the handler: p50 ${diff("fromHandler", 0.5)} ms, p95 ${diff("fromHandler", 0.95)} ms`);
  }
} finally {
  if (appSession) await appDriver.wd("DELETE", `/session/${appSession}`).catch(() => {});
  if (bareSession) await bareDriver.wd("DELETE", `/session/${bareSession}`).catch(() => {});
  appDriver.stop();
  bareDriver.stop();
  xvfb.proc.kill();
  server.close();
  await endAndRemove({ homes: [home] });
}
