// The command palette in the engine the application ships (WebKitGTK's MiniBrowser under Xvfb,
// driven through WebKitWebDriver, against the IPC double), on a home of 10,000 files: from a
// keystroke in the palette's input (the input event the key would fire) until the frame that shows
// the new ranked rows (the keystroke's own work, then the frame's callbacks and a forced style and
// layout; the idle wait for the frame is left out), against ranking the same 10,000 names with
// `fuzzyRank` alone for the same queries in the same page, one a frame like the keystrokes. Every
// measured frame is checked to show the rows the ranking gives. The engine's clock counts whole milliseconds, so the means of the middle half of
// each side's times are printed beside the medians. Targets: median under 16 ms, and within 1.5x
// of the ranking alone.
// Usage: node bench/web/fuzzy_palette.mjs   (after building web/; TW_DIST=<folder> for another
// build; needs Xvfb, WebKitWebDriver)

import { openWebKitPage } from "./webkit_page.mjs";

const FILES = 10_000;
const RUNS = 7;
// Typed one character at a time; each prefix is one measured keystroke.
const QUERIES = ["meeting notes", "arch/db", "readme", "q3plan", "zz"];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const f = (x) => x.toFixed(2);
/** The mean of the middle half. */
const midMean = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.slice(Math.floor(s.length / 4), Math.ceil((3 * s.length) / 4));
  return mid.reduce((a, b) => a + b, 0) / mid.length;
};

/** 10,000 home-relative names over nested folders, a few images among them. */
function fileNames(n) {
  const areas = ["notes", "projects", "archive", "journal", "docs", "research", "inbox", "people"];
  const subs = ["2024", "2025", "design", "db", "meetings", "ideas", "drafts", "reviews", "plans", "misc", "q3"];
  const words = ["meeting", "notes", "plan", "readme", "summary", "draft", "todo", "review", "spec", "idea", "log", "report"];
  const out = [];
  for (let i = 0; i < n; i++) {
    const a = areas[i % areas.length];
    const s = subs[(i * 7) % subs.length];
    const w1 = words[(i * 3) % words.length];
    const w2 = words[(i * 5 + 1) % words.length];
    const ext = i % 23 === 0 ? "png" : "md";
    out.push(i % 5 === 0 ? `${a}/${w1}-${w2}-${i}.${ext}` : `${a}/${s}/${w1} ${w2} ${i}.${ext}`);
  }
  return out;
}

const names = fileNames(FILES);
const page = await openWebKitPage({ window: { width: 1400, height: 900 } });
const { run } = page;
try {
  console.log(`engine: ${page.engine}`);
  const ready = await run(
    `const done = arguments[arguments.length - 1];
    const names = arguments[0];
    // The ranking alone works on the list the palette was given, kept in the page once.
    window.__names = names;
    window.__twDouble.respond("home_files", { files: names, truncated: false, version: 1 });
    window.__twDouble.respond("user_home_folder", "/home/u");
    window.__twDouble.respond("paths_exist", []);
    const w = window.__twWorkspace;
    const until = (cond) => new Promise((ok, fail) => {
      const end = performance.now() + 30000;
      const step = () => (cond() ? ok() : performance.now() > end ? fail(new Error("timed out")) : requestAnimationFrame(step));
      step();
    });
    window.__until = until;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    window.__type = (text) => {
      const input = document.querySelector(".tw-palette-input");
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    window.__shown = () => [...document.querySelectorAll(".tw-palette-row")].map((r) => r.getAttribute("data-value"));
    (async () => {
      w.runCommand("palette.openFiles");
      await until(() => document.querySelector(".tw-palette-input"));
      // The file list has arrived once a query ranks something.
      await until(() => {
        window.__type("a");
        return document.querySelectorAll(".tw-palette-row").length > 0;
      });
      window.__type("");
      done(true);
    })().catch((e) => done("failed: " + e));`,
    [names],
  );
  if (ready !== true) throw new Error(String(ready));

  const palette = [];
  const ranking = [];
  for (let k = -1; k < RUNS; k++) {
    for (const q of QUERIES) {
      const r = await run(
        `const done = arguments[arguments.length - 1];
        const q = arguments[0];
        (async () => {
          window.__type("");
          await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          const keys = [];
          for (let i = 1; i <= q.length; i++) {
            const text = q.slice(0, i);
            let frameStart = 0;
            requestAnimationFrame(() => (frameStart = performance.now()));
            const t0 = performance.now();
            window.__type(text);
            const syncEnd = performance.now();
            await new Promise((ok) => requestAnimationFrame(() => { void document.documentElement.offsetHeight; ok(); }));
            const end = performance.now();
            const ms = frameStart === 0 || frameStart < syncEnd ? end - t0 : syncEnd - t0 + (end - frameStart);
            keys.push({ text, ms, sync: syncEnd - t0, shown: window.__shown() });
          }
          done(keys);
        })().catch((e) => done("failed: " + e));`,
        [q],
      );
      if (!Array.isArray(r)) throw new Error(String(r));
      // The ranking alone: the same prefixes at the same pace, one a frame, on the list the palette
      // was given (kept in the page, so that no fresh copy of it is made just before).
      const base = await run(
        `const done = arguments[arguments.length - 1];
        const texts = arguments[0];
        const w = window.__twWorkspace;
        (async () => {
          const out = [];
          for (const text of texts) {
            await new Promise((ok) => requestAnimationFrame(ok));
            const t0 = performance.now();
            // The palette ranks on the trimmed query.
            const ranked = w.fuzzyRank(window.__names, text.trim());
            out.push({ ms: performance.now() - t0, top: ranked.slice(0, 50) });
          }
          done(out);
        })().catch((e) => done("failed: " + e));`,
        [r.map((x) => x.text)],
      );
      if (!Array.isArray(base)) throw new Error(String(base));
      r.forEach((key, i) => {
        // The painted rows are the ranking's best 50, in its order.
        if (JSON.stringify(key.shown) !== JSON.stringify(base[i].top)) {
          throw new Error(`"${key.text}": rows ${JSON.stringify(key.shown.slice(0, 3))} vs ranking ${JSON.stringify(base[i].top.slice(0, 3))}`);
        }
        if (k >= 0) {
          palette.push(key.ms);
          ranking.push(base[i].ms);
        }
      });
      if (process.env.TW_BENCH_VERBOSE) {
        console.log(q, r.map((x) => `${f(x.ms)}(${f(x.sync)})`).join(" "), "|", base.map((x) => f(x.ms)).join(" "));
      }
    }
  }
  const p = median(palette);
  const b = median(ranking);
  console.log(
    `${FILES} files, ${palette.length} keystrokes: keystroke to painted palette rows median ${f(p)} ms p95 ${f(pct(palette, 95))} ms (target < 16); fuzzyRank alone median ${f(b)} ms p95 ${f(pct(ranking, 95))} ms; ratio ${(p / b).toFixed(2)} (target <= 1.5); middle-half means ${f(midMean(palette))} and ${f(midMean(ranking))} ms, ratio ${(midMean(palette) / midMean(ranking)).toFixed(2)}`,
  );
  process.exitCode = p < 16 && p / b <= 1.5 ? 0 : 1;
} finally {
  await page.close();
}
