// Editor benchmarks in headless Chromium against the built interface and the IPC double:
//  1. opening a 5 MB Markdown document through the workspace (read, decode, editor shown) until
//     the first frame after it, against a bare editor with only the Markdown language given the
//     same text in the same page and showing the same place (a newly opened document shows its
//     end, where the cursor goes);
//  2. the latency of a keystroke in a 1 MB document, p50 and p95: from the first key handler to the end
//     of the key's handling with the layout brought up to date (and, for information, to the frame
//     after it), against the same bare editor.
// Both are measured in the same run and printed as ratios. Run: node bench/web/editor_bench.mjs
// (after building web/). Targets: open within 1.5x of the bare editor; keystroke p95 under 16 ms.

import { launchBrowser, openPage, serveDist } from "../../e2e/browser-harness.mjs";

const OPEN_RUNS = 5;
const KEYS = 150;

function markdownText(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const block =
      i % 40 === 0
        ? `## Section ${i}\n\n`
        : i % 7 === 0
          ? `- item ${i} with a [link](notes/${i}.md) and \`code\`\n`
          : `Paragraph ${i}: some *emphasis*, **strong** text and plain words to fill the line.\n\n`;
    parts.push(block);
    size += block.length;
  }
  return parts.join("");
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

async function main() {
  const server = await serveDist();
  const browser = await launchBrowser();
  const { page, context } = await openPage(browser, server.url, {
    double: { responses: { default_home_dir: "/home/u/Tarnwick", take_pending_open: [], welcome_startup: null } },
  });
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered);

  const big = markdownText(5 * 1024 * 1024);
  const oneMb = markdownText(1024 * 1024);
  const files = { "/w/proj/big.md": big, "/w/proj/one.md": oneMb };
  for (let i = 0; i < OPEN_RUNS; i++) files[`/w/proj/big${i}.md`] = big;
  await page.evaluate((f) => window.__twWorkspace.disk(f, ["/w/proj"]), files);

  // In-page helpers: the first frame after now, and a host for the bare editor.
  await page.evaluate(() => {
    window.__afterFrame = () =>
      new Promise((ok) =>
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => ok(performance.now());
          ch.port2.postMessage(0);
        }),
      );
    const host = document.createElement("div");
    host.id = "bare-host";
    host.style.cssText = "position:fixed;inset:40px 0 0 224px;background:white;z-index:40;display:none;overflow:auto";
    document.body.appendChild(host);
  });

  // 1. Opening.
  const appOpen = [];
  const bareOpen = [];
  const readOnly = [];
  for (let i = 0; i < OPEN_RUNS; i++) {
    appOpen.push(
      await page.evaluate(async (path) => {
        const t0 = performance.now();
        await window.__twWorkspace.ws.openPath(path, { pin: true });
        if (window.__twWorkspace.editor()?.docPath() !== path) throw new Error("not shown");
        return (await window.__afterFrame()) - t0;
      }, `/w/proj/big${i}.md`),
    );
    readOnly.push(
      await page.evaluate(async (path) => {
        const t0 = performance.now();
        await window.__twDouble.invoke("read_file", { path });
        return performance.now() - t0;
      }, `/w/proj/big${i}.md`),
    );
    bareOpen.push(
      await page.evaluate(async (path) => {
        const text = window.__twWorkspace.file(path);
        const host = document.getElementById("bare-host");
        host.style.display = "block";
        const t0 = performance.now();
        const view = window.__twWorkspace.bareEditor(text, host);
        view.dispatch({ selection: { anchor: text.length }, scrollIntoView: true });
        const t = (await window.__afterFrame()) - t0;
        view.destroy();
        host.style.display = "none";
        return t;
      }, `/w/proj/big${i}.md`),
    );
  }

  // 2. Keystrokes: the key event's time stamp to the frame after it.
  await page.evaluate(() => {
    window.__lat = [];
    window.__frameLat = [];
    window.addEventListener(
      "keydown",
      (e) => {
        const start = e.timeStamp;
        const began = performance.now();
        // A task queued now runs after the key's input events and the editor's update.
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          void document.body.offsetHeight;
          window.__lat.push(performance.now() - began);
        };
        ch.port2.postMessage(0);
        requestAnimationFrame(() => {
          const after = new MessageChannel();
          after.port1.onmessage = () => window.__frameLat.push(performance.now() - start);
          after.port2.postMessage(0);
        });
      },
      true,
    );
  });

  /** Typing as editor transactions: dispatch to settled update with the layout brought up to date. */
  async function dispatchInto(which) {
    return page.evaluate(async ({ which, keys }) => {
      const view = which === "app" ? window.__twWorkspace.editor().view : window.__bare;
      const out = [];
      for (let i = 0; i < keys; i++) {
        const pos = view.state.selection.main.head;
        const t0 = performance.now();
        view.dispatch({ changes: { from: pos, insert: i % 20 === 19 ? "\n" : "a" }, selection: { anchor: pos + 1 }, userEvent: "input.type" });
        for (let k = 0; k < 3; k++) await Promise.resolve();
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
        await window.__afterFrame();
      }
      return out;
    }, { which, keys: KEYS });
  }

  async function typeInto(selector) {
    await page.evaluate(() => {
      window.__lat = [];
      window.__frameLat = [];
    });
    await page.click(selector);
    for (let i = 0; i < KEYS; i++) {
      await page.keyboard.press(i % 20 === 19 ? "Enter" : "KeyA");
      await page.evaluate(() => window.__afterFrame());
    }
    return page.evaluate(() => ({ handled: window.__lat.slice(), frame: window.__frameLat.slice() }));
  }

  await page.evaluate(() => window.__twWorkspace.ws.openPath("/w/proj/one.md", { pin: true }));
  await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/one.md");
  await page.evaluate(() => {
    const v = window.__twWorkspace.editor().view;
    v.dispatch({ selection: { anchor: Math.floor(v.state.doc.length / 2) }, scrollIntoView: true });
  });
  const appLat = await typeInto(".tw-editor-host .cm-content");
  const appDispatch = await dispatchInto("app");

  await page.evaluate(() => {
    const host = document.getElementById("bare-host");
    host.style.display = "block";
    window.__bare = window.__twWorkspace.bareEditor(window.__twWorkspace.file("/w/proj/one.md"), host);
    const v = window.__bare;
    v.dispatch({ selection: { anchor: Math.floor(v.state.doc.length / 2) }, scrollIntoView: true });
  });
  const bareLat = await typeInto("#bare-host .cm-content");
  const bareDispatch = await dispatchInto("bare");

  const openApp = median(appOpen);
  const openBare = median(bareOpen);
  console.log(`open 5 MB: app median ${openApp.toFixed(1)} ms, bare median ${openBare.toFixed(1)} ms, ratio ${(openApp / openBare).toFixed(2)} (target <= 1.5)`);
  const read = median(readOnly);
  console.log(`  of which reading through the IPC double (JSON copies of 5 MB): median ${read.toFixed(1)} ms; without it the ratio is ${((openApp - read) / openBare).toFixed(2)}`);
  console.log(`  runs app [${appOpen.map((x) => x.toFixed(0)).join(", ")}] bare [${bareOpen.map((x) => x.toFixed(0)).join(", ")}]`);
  const line = (name, a, b) =>
    `${name}: app p50 ${pct(a, 50).toFixed(1)} ms p95 ${pct(a, 95).toFixed(1)} ms; bare p50 ${pct(b, 50).toFixed(1)} ms p95 ${pct(b, 95).toFixed(1)} ms; p95 ratio ${(pct(a, 95) / pct(b, 95)).toFixed(2)}`;
  console.log(line(`keystroke in 1 MB, handled (${appLat.handled.length} keys, target p95 < 16 ms)`, appLat.handled, bareLat.handled));
  console.log(line("keystroke in 1 MB, to the next frame (information)", appLat.frame, bareLat.frame));
  console.log(line("typed transaction in 1 MB, dispatch to settled layout", appDispatch, bareDispatch));

  await context.close();
  await browser.close();
  await server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
