// Opening the settings panel in the engine the application ships (WebKitGTK's MiniBrowser under a
// private Xvfb, driven through WebKitWebDriver, against the IPC double), timed in the page from the
// command until the painted frame (rAF, then a task: the frame has been handed to the compositor)
// after the panel entered the page, and after it shows the settings read, against a
// baseline in the same page and run: the panel's own finished markup, copied once, inserted as
// plain HTML and painted the same way (what drawing that panel costs at the least).
//   - first opening: the panel's lazily loaded script, unless the idle preload fetched it already;
//   - later openings, each after closing the panel: median and worst of RUNS.
// The first opening is reported for information; later openings are compared with the baseline.
// Usage: node bench/web/settings_bench.mjs   (after building web/; needs Xvfb, WebKitWebDriver)
//        TW_DIST=<folder> serves another build of the interface than web/dist.

import { openWebKitPage } from "./webkit_page.mjs";

const RUNS = 21;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => x.toFixed(1);

const page = await openWebKitPage({ window: { width: 1400, height: 900 } });
const { run } = page;
try {
  console.log(`engine: ${page.engine}`);
  await run(
    `const done = arguments[arguments.length - 1];
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const W = window.__twWorkspace;
    // Opens the panel through its command; resolves with the milliseconds until the painted frame
    // that shows it with the settings read.
    // Resolves as soon as the page holds an element that \`css\` matches (no frame waited for).
    const present = (css) =>
      new Promise((resolve) => {
        if (document.querySelector(css)) return resolve();
        const mo = new MutationObserver(() => {
          if (!document.querySelector(css)) return;
          mo.disconnect();
          resolve();
        });
        mo.observe(document.body, { subtree: true, childList: true, attributes: true });
      });
    window.__openSettings = async () => {
      const t0 = performance.now();
      const shownAt = present(".tw-settings").then(painted).then(() => performance.now() - t0);
      const filledAt = present('.tw-settings[data-known="true"]').then(painted).then(() => performance.now() - t0);
      W.runCommand("app.openSettings");
      return { shown: await shownAt, filled: await filledAt };
    };
    window.__closeSettings = async () => {
      W.runCommand("app.toggleSettings");
      while (document.querySelector(".tw-settings")) await frame();
      await painted();
    };
    // The baseline: the same markup, inserted whole and painted.
    window.__plainPanel = async (html) => {
      const t0 = performance.now();
      const host = document.createElement("div");
      host.innerHTML = html;
      document.body.append(host);
      await painted();
      const ms = performance.now() - t0;
      host.remove();
      await painted();
      return ms;
    };
    done(true);`,
  );
  const first = await run(`const done = arguments[arguments.length - 1]; window.__openSettings().then(done, (e) => done({ failed: String(e) }));`);
  if (typeof first?.shown !== "number") throw new Error(`opening the panel: ${JSON.stringify(first)}`);
  const html = await run(`const done = arguments[arguments.length - 1];
    done(document.querySelector(".tw-settings-scrim").outerHTML);`);
  await run(`const done = arguments[arguments.length - 1]; window.__closeSettings().then(() => done(true));`);

  const panel = [];
  const plain = [];
  for (let i = 0; i < RUNS; i++) {
    // In turns, so that both see the same state of the machine.
    plain.push(await run(`const done = arguments[arguments.length - 1]; window.__plainPanel(arguments[0]).then(done);`, [html]));
    panel.push(await run(`const done = arguments[arguments.length - 1];
      window.__openSettings().then(async (ms) => { await window.__closeSettings(); done(ms); });`));
  }
  const rows = await run(`const done = arguments[arguments.length - 1];
    done(document.querySelectorAll(".tw-settings-row").length);`);
  console.log(`settings panel (${html.length} bytes of markup)`);
  const shown = panel.map((p) => p.shown);
  const filled = panel.map((p) => p.filled);
  console.log(`  first opening                shown ${f(first.shown)} ms   settings read ${f(first.filled)} ms`);
  console.log(`  later openings, shown        median ${f(median(shown))} ms   worst ${f(Math.max(...shown))} ms`);
  console.log(`  later openings, settings read median ${f(median(filled))} ms   worst ${f(Math.max(...filled))} ms`);
  console.log(`  plain markup, painted        median ${f(median(plain))} ms   worst ${f(Math.max(...plain))} ms`);
  console.log(`  ratio (medians): shown ${(median(shown) / median(plain)).toFixed(2)}x, settings read ${(median(filled) / median(plain)).toFixed(2)}x`);
  if (rows !== 0) throw new Error("the panel stayed open");
} finally {
  await page.close();
}
