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
// Run: node bench/web/live_bench.mjs (after building web/).

import { launchBrowser, openPage, serveDist } from "../../e2e/browser-harness.mjs";
import { STARTUP_RESPONSES } from "../../e2e/support/workspace.mjs";

const OPEN_RUNS = 11;
const KEYS = 150;
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

/** About `bytes` of Markdown with every rendered element within each screenful. */
function mix(bytes) {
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

async function main() {
  const server = await serveDist();
  const browser = await launchBrowser();
  const { page, context } = await openPage(browser, server.url, { double: { responses: STARTUP_RESPONSES } });
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered);
  await page.evaluate(() => {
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
    window.__idle = () => new Promise((ok) => requestIdleCallback(() => ok(), { timeout: 2000 }));
    window.__host = (id) => {
      let el = document.getElementById(id);
      if (el) el.remove();
      el = document.createElement("div");
      el.id = id;
      el.style.cssText = "position:fixed;inset:0;background:white;z-index:5000;overflow:hidden";
      document.body.append(el);
      return el;
    };
  });

  // (b) Opening 5 MB, both sides alternating; one untimed open each first.
  const big = mix(5 << 20);
  await page.evaluate((t) => (window.__big = t), big);
  const open = { live: [], source: [] };
  for (let run = -1; run < OPEN_RUNS; run++) {
    for (const mode of run % 2 === 0 ? ["live", "source"] : ["source", "live"]) {
      const ms = await page.evaluate(async (mode) => {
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
  console.log(
    `open 5 MB mix, work until its frame: live median ${f(median(open.live))} ms, source median ${f(median(open.source))} ms, ratio ${(median(open.live) / median(open.source)).toFixed(2)} (target <= 1.3)`,
  );

  // (a) Typing in 1 MB, in turns.
  const one = mix(1 << 20);
  await page.evaluate((t) => {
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
  }, one);
  const typeInto = (mode, n) =>
    page.evaluate(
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
  console.log(
    `keystroke in 1 MB mix, work until its frame (${keys.live.length} keys each): live p50 ${f(pct(keys.live, 50))} ms p95 ${f(pct(keys.live, 95))} ms; source p50 ${f(pct(keys.source, 50))} ms p95 ${f(pct(keys.source, 95))} ms; p95 ratio ${(pct(keys.live, 95) / pct(keys.source, 95)).toFixed(2)} (target <= 1.3)`,
  );

  console.log(
    `  of which the dispatch itself (information): live p50 ${f(pct(syncs.live, 50))} ms p95 ${f(pct(syncs.live, 95))} ms; source p50 ${f(pct(syncs.source, 50))} ms p95 ${f(pct(syncs.source, 95))} ms`,
  );

  // Information: typing in a table cell's source, and a 5,000-row table.
  const cell = await page.evaluate(async () => {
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
  console.log(`typing in a table cell's source, live (information): p50 ${f(pct(cell, 50))} ms p95 ${f(pct(cell, 95))} ms`);
  const rows = "| n | value |\n|---|---|\n" + Array.from({ length: 5000 }, (_, i) => `| ${i} | v${i} |`).join("\n") + "\n\nend\n";
  for (const mode of ["live", "source"]) {
    const ms = await page.evaluate(
      async ({ rows, mode }) => {
        await window.__idle();
        const host = window.__host("bench-table");
        const { ms, r } = await window.__work(() => window.__twWorkspace.stackEditor(rows, host, mode));
        r.destroy();
        host.remove();
        return ms;
      },
      { rows, mode },
    );
    console.log(`opening a 5,000-row table, ${mode} (information): ${f(ms)} ms`);
  }

  await context.close();
  await browser.close();
  await server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
