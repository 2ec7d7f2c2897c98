// Typing in a 1 MB document in the engine the application ships (WebKitGTK's MiniBrowser under a
// private Xvfb display, driven through WebKitWebDriver, against the IPC double).
//  1. The first key after opening: the document comes through the real open path (the workspace's
//     openPath: tabs, the document store's read_file through the double, the editor host), the
//     cursor is put in its middle and the key is typed in the first frame in which the lines shown
//     there are styled (what a person sees before typing), not once the page is idle. Then more
//     keys, one a frame; the steady key is the median of the keys after the tenth. Each open is a
//     document not shown before in that page; the first open warms the code and is not counted.
//     Target: first key <= 2x a steady key (the median of the opens' ratios).
//  2. Keystroke p50 and p95 in the opened document against a bare editor (only the Markdown
//     language, the test hook's `bareEditor`) on its own copy of the same text, in a layer over the
//     application's editor, cursor in the middle too; typed in rounds that alternate which side
//     goes first. Target: p95 <= 1.15x the bare editor's.
// A key is an editor transaction typed as input ("input.type"); its work is the dispatch plus the
// frame that shows it up to its style and layout (from the start of that frame's callbacks; the
// wait for the display in between is left out), as in keystroke_spell_find.mjs.
// Usage: node bench/web/keystroke_webkit.mjs   (after building web/; needs Xvfb, WebKitWebDriver)
// TW_DIST=<folder> serves another build of the interface than web/dist.

import { openWebKitPage, PAGE_TEXT } from "./webkit_page.mjs";

const OPENS = 5;
const AFTER_OPEN = 40;
const ROUNDS = 10;
const KEYS = 15;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const median = (xs) => pct(xs, 50);
const f = (x) => x.toFixed(1);

const page = await openWebKitPage({ window: { width: 1400, height: 900 } });
const { run } = page;
const check = (r) => {
  if (typeof r === "string") throw new Error(r);
  return r;
};
try {
  const idle = await run(`arguments[arguments.length - 1](typeof requestIdleCallback);`);
  console.log(`engine: ${page.engine} idle callbacks: ${idle}`);

  await run(`const done = arguments[arguments.length - 1];
    ${PAGE_TEXT}
    const files = {};
    for (let k = 0; k <= ${OPENS}; k++) files["/w/proj/key" + k + ".md"] = text(1 << 20, "k" + k);
    files["/w/proj/bare.md"] = text(1 << 20, "k${OPENS}");
    window.__twWorkspace.disk(files, ["/w/proj"]);
    window.__until = (cond, what, ms = 60000) => new Promise((ok, fail) => {
      const end = performance.now() + ms;
      const step = () => (cond() ? ok() : performance.now() > end ? fail(new Error("timed out: " + what)) : requestAnimationFrame(step));
      step();
    });
    window.__frames = (k) => new Promise((ok) => { const step = () => (k-- <= 0 ? ok() : requestAnimationFrame(step)); step(); });
    // The lines of an editor shown within its scroller, and whether each line holding Markdown
    // markup carries the language's styling.
    window.__styled = (dom) => {
      const scroller = dom.querySelector(".cm-scroller");
      const box = scroller.getBoundingClientRect();
      const lines = [...dom.querySelectorAll(".cm-content .cm-line")].filter((l) => {
        const r = l.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom && l.textContent.length > 0;
      });
      return lines.length > 0 && lines.every((l) => !/[*\`\\[]/.test(l.textContent) || l.querySelector("span, a, code, strong, em"));
    };
    // The middle of the document, at the end of a paragraph line.
    window.__middle = (view) => {
      let line = view.state.doc.lineAt(view.state.doc.length >> 1);
      while (!line.text.startsWith("Paragraph")) line = view.state.doc.line(line.number + 1);
      return line.to;
    };
    // One key: its dispatch and its frame's work up to style and layout.
    window.__key = async (view, i) => {
      let frameStart = 0;
      requestAnimationFrame(() => (frameStart = performance.now()));
      const at = view.state.selection.main.head;
      const t0 = performance.now();
      view.dispatch({ changes: { from: at, insert: i % 5 === 4 ? " " : "x" }, selection: { anchor: at + 1 }, userEvent: "input.type" });
      const sync = performance.now() - t0;
      await new Promise((ok) => requestAnimationFrame(() => { void document.documentElement.offsetHeight; ok(); }));
      return sync + (performance.now() - frameStart);
    };
    const host = document.createElement("div");
    host.id = "bare-host";
    host.style.cssText = "position:fixed;inset:40px 0 0 224px;background:white;z-index:40;overflow:auto;display:none";
    document.body.appendChild(host);
    done(true);`);

  // 1. The first key after opening.
  const firsts = [];
  const steadies = [];
  const ratios = [];
  for (let k = 0; k <= OPENS; k++) {
    const r = check(
      await run(
        `const done = arguments[arguments.length - 1];
        const path = arguments[0];
        const n = arguments[1];
        const w = window.__twWorkspace;
        (async () => {
          const t0 = performance.now();
          void w.ws.openPath(path, { pin: true });
          await window.__until(() => w.editor() && w.editor().docPath() === path, "the document");
          const view = w.editor().view;
          const at = window.__middle(view);
          view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
          view.focus();
          await window.__until(() => view.state.selection.main.head === at && window.__styled(view.dom), "styled lines in the middle");
          const shown = performance.now() - t0;
          const keys = [];
          for (let i = 0; i < n; i++) keys.push(await window.__key(view, i));
          done({ shown, keys });
        })().catch((e) => done("failed: " + e));`,
        [`/w/proj/key${k}.md`, AFTER_OPEN],
      ),
    );
    if (k === 0) continue;
    const steady = median(r.keys.slice(10));
    firsts.push(r.keys[0]);
    steadies.push(steady);
    ratios.push(r.keys[0] / steady);
    console.log(
      `  open ${k}: middle styled ${r.shown.toFixed(0)} ms after the open call; first key ${f(r.keys[0])} ms, keys 2-5 [${r.keys
        .slice(1, 5)
        .map(f)
        .join(", ")}] ms, steady key ${f(steady)} ms`,
    );
  }
  console.log(
    `first key after opening 1 MB, mid-document (${OPENS} opens): median ${f(median(firsts))} ms; steady key median ${f(median(steadies))} ms; ` +
      `first/steady median ${median(ratios).toFixed(2)} (target <= 2; runs ${ratios.map((x) => x.toFixed(2)).join(" ")})`,
  );

  // 2. The application's editor against the bare editor, in turns.
  check(
    await run(`const done = arguments[arguments.length - 1];
      const w = window.__twWorkspace;
      (async () => {
        const host = document.getElementById("bare-host");
        host.style.display = "block";
        const view = w.bareEditor(w.file("/w/proj/bare.md"), host);
        view.dispatch({ selection: { anchor: window.__middle(view) }, scrollIntoView: true });
        window.__bare = view;
        await window.__frames(2);
        host.style.display = "none";
        window.__side = async (side, n) => {
          host.style.display = side === "bare" ? "block" : "none";
          const view = side === "bare" ? window.__bare : w.editor().view;
          // An editor measured while hidden draws nothing until it measures again.
          view.requestMeasure();
          view.focus();
          await window.__frames(3);
          const out = [];
          for (let i = 0; i < n; i++) out.push(await window.__key(view, i));
          return out;
        };
        done(true);
      })().catch((e) => done("failed: " + e));`),
  );
  const side = (name, n) =>
    run(
      `const done = arguments[arguments.length - 1];
      window.__side(arguments[0], arguments[1]).then(done, (e) => done("failed: " + e));`,
      [name, n],
    );
  const keys = { app: [], bare: [] };
  for (const name of ["app", "bare"]) check(await side(name, 10));
  for (let round = 0; round < ROUNDS; round++) {
    for (const name of round % 2 === 0 ? ["app", "bare"] : ["bare", "app"]) keys[name].push(...check(await side(name, KEYS)));
  }
  const p95 = { app: pct(keys.app, 95), bare: pct(keys.bare, 95) };
  console.log(
    `keystroke in 1 MB, work until its frame (${keys.app.length} keys each, alternating rounds): app p50 ${f(pct(keys.app, 50))} ms p95 ${f(p95.app)} ms; ` +
      `bare editor p50 ${f(pct(keys.bare, 50))} ms p95 ${f(p95.bare)} ms; p95 ratio ${(p95.app / p95.bare).toFixed(2)} (target <= 1.15)`,
  );
} finally {
  await page.close();
}
