// Opening a document with many tabs open, in the engine the application ships (WebKitGTK's
// MiniBrowser under a private Xvfb display, driven through WebKitWebDriver, against the IPC double).
// A 142 KB document comes through the real open path (the workspace's openPath: tabs, the document
// store's read_file through the double, the editor host) and is shown where a newly opened document
// is shown (its end); timed from the open call until the first frame whose visible lines show its
// text and carry the language's styling (as open_webkit.mjs times it), with either one tab open
// before it or thirty (each opened and shown in turn, so each has a parked state). The two cases
// alternate which goes first from round to round in the same page; each open is a document not
// shown before. The first round warms the code and is not counted.
// Target: thirty tabs <= 1.1x one tab (medians).
// Usage: node bench/web/tabs_webkit.mjs   (after building web/; needs Xvfb, WebKitWebDriver)
// TW_DIST=<folder> serves another build of the interface than web/dist.

import { openWebKitPage, PAGE_TEXT } from "./webkit_page.mjs";

const ROUNDS = 5;
const TABS = 30;
const SIZE = 142 * 1024;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const check = (r) => {
  if (typeof r === "string") throw new Error(r);
  return r;
};

const page = await openWebKitPage({ screen: "1280x900x24" });
const { run } = page;
try {
  console.log(`engine: ${page.engine}`);
  check(
    await run(`const done = arguments[arguments.length - 1];
    ${PAGE_TEXT}
    const files = {};
    // The tabs kept open (tab0 is the one left open in the one-tab case), and the timed documents.
    for (let i = 0; i < ${TABS}; i++) files["/w/proj/tab" + i + ".md"] = text(${SIZE}, "tab" + i);
    for (let r = 0; r <= ${ROUNDS}; r++) {
      for (const c of ["one", "many"]) {
        const name = c + r;
        files["/w/proj/" + name + ".md"] = text(${SIZE}, name) + "Last line of " + name + "\\n";
      }
    }
    window.__twWorkspace.disk(files, ["/w/proj"]);
    window.__visible = () => {
      const scroller = document.querySelector(".tw-editor-host .cm-scroller");
      if (!scroller) return [];
      const box = scroller.getBoundingClientRect();
      return [...scroller.querySelectorAll(".cm-content .cm-line")].filter((l) => {
        const r = l.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom && l.textContent.length > 0;
      });
    };
    window.__until = (cond, what, ms = 60000) => new Promise((ok, fail) => {
      const end = performance.now() + ms;
      const step = () => (cond() ? ok() : performance.now() > end ? fail(new Error("timed out: " + what)) : requestAnimationFrame(step));
      step();
    });
    window.__frames = (k) => new Promise((ok) => { const step = () => (k-- <= 0 ? ok() : requestAnimationFrame(step)); step(); });
    // Opens a document and resolves with the times (ms after the call) of the first frame showing
    // its last line and of the first frame whose visible lines are styled.
    window.__open = (path, lastWords) => new Promise((ok) => {
      const t0 = performance.now();
      let first = 0;
      const frame = () => {
        const now = performance.now() - t0;
        const lines = window.__visible();
        const shown = lines.some((l) => l.textContent.includes(lastWords));
        if (shown && !first) first = now;
        const styled = shown && lines.every((l) => !/[*\`\\[]/.test(l.textContent) || l.querySelector("span, a, code, strong, em"));
        if (styled) ok({ first, styled: now });
        else if (now > 120000) ok({ first, styled: NaN });
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      void window.__twWorkspace.ws.openPath(path, { pin: true });
    });
    const w = window.__twWorkspace;
    const shown = (path) => w.editor() && w.editor().docPath() === path;
    // Leaves exactly these tabs open (in this order), the last one shown.
    window.__tabs = async (n) => {
      await w.ws.openPath("/w/proj/tab0.md", { pin: true });
      await window.__until(() => shown("/w/proj/tab0.md"), "tab0");
      const extra = w.ws.state.tabs.map((t) => t.path).filter((p) => p !== "/w/proj/tab0.md");
      if (extra.length > 0) await w.ws.closeTabsDiscard(extra);
      for (let i = 1; i < n; i++) {
        const path = "/w/proj/tab" + i + ".md";
        await w.ws.openPath(path, { pin: true });
        await window.__until(() => shown(path), path);
        await window.__frames(2);
      }
      await window.__frames(10);
      return w.ws.state.tabs.length;
    };
    done(true);`),
  );

  const result = { one: [], many: [] };
  const open = (c, r) =>
    run(
      `const done = arguments[arguments.length - 1];
      const [n, name] = arguments;
      (async () => {
        const tabs = await window.__tabs(n);
        const t = await window.__open("/w/proj/" + name + ".md", "Last line of " + name);
        done({ tabs, ...t });
      })().catch((e) => done("failed: " + e));`,
      [c === "one" ? 1 : TABS, `${c}${r}`],
    );
  for (let r = 0; r <= ROUNDS; r++) {
    for (const c of r % 2 === 0 ? ["one", "many"] : ["many", "one"]) {
      const t = check(await open(c, r));
      const want = c === "one" ? 1 : TABS;
      if (t.tabs !== want) throw new Error(`${t.tabs} tabs open instead of ${want}`);
      if (r > 0) result[c].push(t);
    }
  }
  const line = (c) =>
    `first frame median ${median(result[c].map((t) => t.first)).toFixed(0)} ms, styled frame median ${median(result[c].map((t) => t.styled)).toFixed(0)} ms (runs ${result[c]
      .map((t) => t.styled.toFixed(0))
      .join(" ")})`;
  console.log(`open 142 KB with 1 tab open: ${line("one")}`);
  console.log(`open 142 KB with ${TABS} tabs open: ${line("many")}`);
  const ratio = median(result.many.map((t) => t.styled)) / median(result.one.map((t) => t.styled));
  console.log(`styled frame, ${TABS} tabs / 1 tab: ${ratio.toFixed(2)} (target <= 1.1)`);
} finally {
  await page.close();
}
