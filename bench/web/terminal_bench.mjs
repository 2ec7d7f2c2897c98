// Terminal output through the application's own terminal view against a bare page with the same
// emulator build, in the engine the application ships, under one private Xvfb display.
//   - app: the real application (WebKitWebDriver, `--automation`); the terminal panel's shell runs
//     `stty -opost; cat FILE`, so the bytes go the whole way (pseudo-terminal, pump, ring, the GTK
//     channel with its calls in flight, the view's flow control, the emulator). Timed in the page
//     from the command's write until the emulator has parsed the end marker.
//   - bare: MiniBrowser showing a page with only the emulator (same xterm build, options and grid,
//     the GPU renderer when the engine offers WebGL2, as the view uses), the same file written in
//     64 KiB pieces, each after the previous one's write callback. Timed from the first write to
//     the end marker parsed.
// The file: 50 MB, seeded (colour escapes, CJK text, long lines). Alternating runs, medians.
// Target: app >= 0.8 x bare.
// Usage: node bench/web/terminal_bench.mjs   (TW_APP_BIN=<build>/bin/tarnwick; needs Xvfb,
//        WebKitWebDriver and MiniBrowser)

import { createServer } from "node:http";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appEnv, appUnderTest, endAndRemove, startXvfb } from "../../e2e/support/real_app.mjs";
import { startWebDriver, until } from "../../e2e/support/webdriver.mjs";
import { MINIBROWSER, requireWebKit } from "./webkit_page.mjs";

requireWebKit();
const { root, bin } = appUnderTest();
const RUNS = 3;
const SIZE = 50 * 1024 * 1024;
const MARK = "\x1b]7777;end\x07";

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
writeFileSync(file, output());
writeFileSync(join(home, ".bashrc"), "PS1='$ '\n");
writeFileSync(join(home, ".bash_profile"), ". ~/.bashrc\n");

// The bare page and what it loads.
const mods = join(root, "web/node_modules/@xterm");
const routes = {
  "/": ["text/html", `<!doctype html><html><head><link rel="stylesheet" href="/xterm.css">
    <style>html,body{margin:0;height:100%}#t{width:320px;height:600px}</style></head><body><div id="t"></div>
    <script type="module">
      import { Terminal } from "/xterm.mjs";
      import { WebglAddon } from "/webgl.mjs";
      window.__bare = { Terminal, WebglAddon };
    </script></body></html>`],
  "/xterm.mjs": ["text/javascript", readFileSync(join(mods, "xterm/lib/xterm.mjs"))],
  "/webgl.mjs": ["text/javascript", readFileSync(join(mods, "addon-webgl/lib/addon-webgl.mjs"))],
  "/xterm.css": ["text/css", readFileSync(join(mods, "xterm/css/xterm.css"))],
  "/out.bin": ["application/octet-stream", readFileSync(file)],
};
const server = createServer((req, res) => {
  const r = routes[req.url];
  if (!r) return void res.writeHead(404).end();
  res.writeHead(200, { "content-type": r[0] }).end(r[1]);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const url = `http://127.0.0.1:${server.address().port}/`;

const xvfb = await startXvfb("1280x800x24");
const env = { ...appEnv(home, xvfb.display), SHELL: "/bin/bash" };
const appDriver = await startWebDriver(env);
const bareDriver = await startWebDriver(env);
let appSession;
let bareSession;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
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
    fetch("/out.bin").then((r) => r.arrayBuffer()).then((b) => { window.__bytes = new Uint8Array(b); done(true); });`);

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
} finally {
  if (appSession) await appDriver.wd("DELETE", `/session/${appSession}`).catch(() => {});
  if (bareSession) await bareDriver.wd("DELETE", `/session/${bareSession}`).catch(() => {});
  appDriver.stop();
  bareDriver.stop();
  xvfb.proc.kill();
  server.close();
  await endAndRemove({ homes: [home] });
}
