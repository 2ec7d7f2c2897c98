// The live preview's cost: the document editor's own stack in live mode against the same stack in
// source mode, in the same page and the same run, on a Markdown mix with every rendered element on
// each screen (headings, emphasis, links and empty links, images, lists, tasks, quotes, callouts,
// code blocks, rules, tables, agent tokens):
//  (a) keystroke in 1 MB, p50 and p95, typing in turns (ten untimed keys on each side, then
//      rounds of a third of the keys each, the order turning from round to round) — target p95
//      live <= 1.3x source;
//  (b) opening 5 MB, median of 11, alternating sides — target live <= 1.3x source.
// Information: typing in a table's cell source, and opening a 5,000-row table.
//
// A result is the work until the frame that shows it: the synchronous handling, then the frame's
// callbacks (the editor's measuring) and a forced style and layout. The idle wait for the frame
// is left out on both sides alike.
//
// The same measurement runs in the engine the application ships (WebKitGTK's MiniBrowser under
// Xvfb, through WebKitWebDriver; its clock counts whole milliseconds), whose figures the targets
// apply to, and in headless Chromium; each line shows both. Without Xvfb, WebKitWebDriver or
// MiniBrowser only the Chromium column is measured.
//
// Run: node bench/web/live_bench.mjs (after building web/; TW_DIST=<folder> for another build).

import { existsSync } from "node:fs";
import { launchBrowser, openPage, serveDist } from "../../e2e/browser-harness.mjs";
import { STARTUP_RESPONSES } from "../../e2e/support/workspace.mjs";
import { MINIBROWSER, openWebKitPage } from "./webkit_page.mjs";

const OPEN_RUNS = 11;
const KEYS = 150;

/** About `bytes` of Markdown with every rendered element within each screenful. Made in the page
 * (its source is sent there), so that no megabytes travel through the driver. */
function mix(bytes) {
  const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const blocks = [
    (i) => `## Section ${i}\n\n`,
    (i) => `Paragraph ${i} with *emphasis*, **strong**, ~~struck~~, \`code\`, a [link](https://example.com/docs/${i}/page) and [](https://example.com/a/b/c).\n\n`,
    (i) => `![pic ${i}|24](${PIXEL})\n\n`,
    (i) => `- item ${i}\n  - nested item\n- [x] done task ${i}\n- [ ] open task @agent\n\n`,
    (i) => `> quoted ${i}\n> more quote\n\n> [!note]\n> a callout ${i}\n\n`,
    (i) => "```js\nconst x = " + i + ";\n```\n\n",
    () => `---\n\n`,
    (i) => `| name | value |\n|---|---|\n| a${i} | **b** |\n| c | d |\n\n`,
  ];
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const b = blocks[i % blocks.length](i);
    parts.push(b);
    size += b.length;
  }
  return parts.join("");
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const f = (x) => x.toFixed(1);

/**
 * The measurement in one page; `ev(fn, arg)` runs `fn(arg)` there (an async function, its own
 * source only) and answers its result.
 */
async function measure(ev) {
  await ev((mixSource) => {
    window.__mix = (0, eval)(`(${mixSource})`);
    /** Work until the frame after `fn`: its own time, then the frame's callbacks and layout. */
    window.__work = async (fn) => {
      let frameStart = 0;
      requestAnimationFrame(() => (frameStart = performance.now()));
      const t0 = performance.now();
      const r = fn();
      const sync = performance.now() - t0;
      await new Promise((ok) =>
        requestAnimationFrame(() => {
          void document.documentElement.offsetHeight;
          ok();
        }),
      );
      const frame = performance.now() - frameStart;
      return { ms: sync + frame, sync, r };
    };
    // An engine without idle callbacks waits two frames and a pause instead.
    window.__idle = () =>
      typeof requestIdleCallback === "function"
        ? new Promise((ok) => requestIdleCallback(() => ok(), { timeout: 2000 }))
        : new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(ok, 50))));
    window.__host = (id) => {
      let el = document.getElementById(id);
      if (el) el.remove();
      el = document.createElement("div");
      el.id = id;
      el.style.cssText = "position:fixed;inset:0;background:white;z-index:5000;overflow:hidden";
      document.body.append(el);
      return el;
    };
  }, mix.toString());

  // (b) Opening 5 MB, both sides alternating; one untimed open each first.
  await ev((bytes) => void (window.__big = window.__mix(bytes)), 5 << 20);
  const open = { live: [], source: [] };
  for (let run = -1; run < OPEN_RUNS; run++) {
    for (const mode of run % 2 === 0 ? ["live", "source"] : ["source", "live"]) {
      const ms = await ev(async (mode) => {
        await window.__idle();
        const host = window.__host("bench-open");
        const text = window.__big.slice(0);
        const { ms, r } = await window.__work(() => {
          const v = window.__twWorkspace.stackEditor(text, host, mode);
          v.dispatch({ selection: { anchor: v.state.doc.length }, scrollIntoView: true });
          return v;
        });
        r.destroy();
        host.remove();
        return ms;
      }, mode);
      if (run >= 0) open[mode].push(ms);
    }
  }

  // (a) Typing in 1 MB, in turns.
  await ev((bytes) => {
    const t = window.__mix(bytes);
    window.__ed = {};
    for (const mode of ["live", "source"]) {
      const host = window.__host(`bench-${mode}`);
      host.style.display = "none";
      const v = window.__twWorkspace.stackEditor(t.slice(0), host, mode);
      // A paragraph in the middle, at its end.
      const mid = v.state.doc.lineAt(Math.floor(v.state.doc.length / 2));
      let line = mid;
      while (!line.text.startsWith("Paragraph")) line = v.state.doc.line(line.number + 1);
      v.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
      window.__ed[mode] = v;
    }
  }, 1 << 20);
  const typeInto = (mode, n) =>
    ev(
      async ({ mode, n }) => {
        for (const m of ["live", "source"]) document.getElementById(`bench-${m}`).style.display = m === mode ? "block" : "none";
        const v = window.__ed[mode];
        v.requestMeasure();
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        v.focus();
        await window.__idle();
        const out = [];
        for (let i = 0; i < n; i++) {
          const at = v.state.selection.main.head;
          const { ms, sync } = await window.__work(() =>
            v.dispatch({ changes: { from: at, insert: "x" }, selection: { anchor: at + 1 }, userEvent: "input.type", scrollIntoView: true }),
          );
          out.push([ms, sync]);
        }
        return out;
      },
      { mode, n },
    );
  const keys = { live: [], source: [] };
  for (const mode of ["live", "source"]) await typeInto(mode, 10);
  for (let round = 0; round < 6; round++) {
    for (const mode of round % 2 === 0 ? ["live", "source"] : ["source", "live"]) keys[mode].push(...(await typeInto(mode, KEYS / 6)));
  }
  const syncs = { live: keys.live.map((k) => k[1]), source: keys.source.map((k) => k[1]) };
  keys.live = keys.live.map((k) => k[0]);
  keys.source = keys.source.map((k) => k[0]);

  // Information: typing in a table cell's source, and a 5,000-row table.
  const cell = await ev(async () => {
    const v = window.__ed.live;
    const doc = v.state.doc;
    let pos = doc.toString().indexOf("| a", Math.floor(doc.length / 2)) + 3;
    v.dispatch({ selection: { anchor: pos }, scrollIntoView: true });
    await window.__idle();
    const out = [];
    for (let i = 0; i < 50; i++) {
      const { ms } = await window.__work(() => v.dispatch({ changes: { from: pos, insert: "y" }, selection: { anchor: pos + 1 }, userEvent: "input.type" }));
      pos++;
      out.push(ms);
    }
    return out;
  });
  const table = {};
  for (const mode of ["live", "source"]) {
    table[mode] = await ev(async (mode) => {
      const rows = "| n | value |\n|---|---|\n" + Array.from({ length: 5000 }, (_, i) => `| ${i} | v${i} |`).join("\n") + "\n\nend\n";
      await window.__idle();
      const host = window.__host("bench-table");
      const { ms, r } = await window.__work(() => window.__twWorkspace.stackEditor(rows, host, mode));
      r.destroy();
      host.remove();
      return ms;
    }, mode);
  }
  await ev(() => {
    for (const v of Object.values(window.__ed)) v.destroy();
  });
  const idle = await ev(() => typeof requestIdleCallback === "function");
  return { open, keys, syncs, cell, table, idle };
}

/** The measurement in headless Chromium against the IPC double. */
async function inChromium() {
  const server = await serveDist();
  const browser = await launchBrowser();
  try {
    const { page, context } = await openPage(browser, server.url, { double: { responses: STARTUP_RESPONSES } });
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered);
    const r = await measure((fn, arg) => page.evaluate(fn, arg));
    await context.close();
    return { engine: await browser.version(), ...r };
  } finally {
    await browser.close();
    await server.close();
  }
}

/** The measurement in WebKitGTK (MiniBrowser) against the IPC double; null when it is missing. */
async function inWebKit() {
  for (const p of ["/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver", MINIBROWSER]) {
    if (!existsSync(p)) {
      console.log(`WebKitGTK not measured: missing ${p}`);
      return null;
    }
  }
  const page = await openWebKitPage({ window: { width: 1200, height: 900 } });
  try {
    const ev = async (fn, arg) => {
      const r = await page.run(
        `const done = arguments[arguments.length - 1];
        Promise.resolve()
          .then(() => (${fn.toString()})(arguments[0]))
          .then((value) => done({ value: value === undefined ? null : value }), (e) => done({ failed: String((e && e.stack) || e) }));`,
        [arg === undefined ? null : arg],
      );
      if (r.failed) throw new Error(r.failed);
      return r.value;
    };
    return { engine: page.engine, ...(await measure(ev)) };
  } finally {
    await page.close();
  }
}

async function main() {
  const webkit = await inWebKit();
  const chromium = await inChromium();
  const sides = [
    ...(webkit ? [["WebKitGTK", webkit]] : []),
    ["Chromium", chromium],
  ];
  for (const [name, r] of sides) console.log(`engine ${name}: ${r.engine}${r.idle ? "" : " (no idle callbacks: two frames and 50 ms instead)"}`);
  const line = (what, each, target = "") => console.log(`${what}${target ? ` (target ${target})` : ""}: ${sides.map(([name, r]) => `${name} ${each(r)}`).join(" | ")}`);
  line(
    "open 5 MB mix, work until its frame",
    (r) => `live median ${f(median(r.open.live))} ms, source median ${f(median(r.open.source))} ms, ratio ${(median(r.open.live) / median(r.open.source)).toFixed(2)}`,
    "<= 1.3",
  );
  line(
    `keystroke in 1 MB mix, work until its frame (${KEYS} keys each)`,
    (r) =>
      `live p50 ${f(pct(r.keys.live, 50))} ms p95 ${f(pct(r.keys.live, 95))} ms; source p50 ${f(pct(r.keys.source, 50))} ms p95 ${f(pct(r.keys.source, 95))} ms; p95 ratio ${(pct(r.keys.live, 95) / pct(r.keys.source, 95)).toFixed(2)}`,
    "p95 <= 1.3",
  );
  line(
    "  of which the dispatch itself (information)",
    (r) => `live p50 ${f(pct(r.syncs.live, 50))} ms p95 ${f(pct(r.syncs.live, 95))} ms; source p50 ${f(pct(r.syncs.source, 50))} ms p95 ${f(pct(r.syncs.source, 95))} ms`,
  );
  line("typing in a table cell's source, live (information)", (r) => `p50 ${f(pct(r.cell, 50))} ms p95 ${f(pct(r.cell, 95))} ms`);
  line("opening a 5,000-row table (information)", (r) => `live ${f(r.table.live)} ms, source ${f(r.table.source)} ms`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
