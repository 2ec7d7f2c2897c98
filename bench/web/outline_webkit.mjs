// The outline panels in the engine the application ships (WebKitGTK's MiniBrowser under Xvfb,
// driven through WebKitWebDriver, against the IPC double), on a document of 5,000 headings opened
// through the workspace, with the left region docked (outline panel open) and the margin outline
// shown:
//  (b) from the outline's publish (its 120 ms wait after the last change left out) until the first
//      frame that shows the changed heading in both the outline panel and the margin outline: the
//      publish's own work, then the frame's callbacks and a forced style and layout (the idle wait
//      for the frame is left out when the frame began after the work; a frame that came between
//      the tasks of the work counts from the publish) — targets: under 16 ms, and within 1.5x of
//      building the heading index alone (the same text, indexed afresh) in the same page;
//  keystrokes with the panel open against the left region hidden, typing in turns (rounds of ten
//      keys, one a frame, with a pause after each round long enough for the outline to publish) —
//      each key's work until its frame, p50 and p95 — target p95 open within 1.1x of closed.
// Usage: node bench/web/outline_webkit.mjs   (after building web/; needs Xvfb, WebKitWebDriver)

import { openWebKitPage } from "./webkit_page.mjs";

const HEADINGS = 5000;
const RUNS = 15;
const ROUNDS = 8;
const KEYS = 10;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const f = (x) => x.toFixed(1);

const page = await openWebKitPage({ window: { width: 1400, height: 900 } });
const { run } = page;
try {
  console.log(`engine: ${page.engine}`);
  await run(
    `const done = arguments[arguments.length - 1];
    const n = arguments[0];
    const parts = [];
    for (let i = 0; i < n; i++) {
      parts.push("#".repeat(1 + (i % 3)) + " Heading " + i + "\\n\\n");
      parts.push("Paragraph " + i + " with some *emphasis* and a [link](notes/" + i + ".md) to read.\\n\\n");
    }
    const w = window.__twWorkspace;
    w.disk({ "/w/proj/h.md": parts.join("") }, ["/w/proj"]);
    (async () => {
      await w.ws.openPath("/w/proj/h.md", { pin: true });
      w.runCommand("view.toggleLeftRegion", { shown: false });
      if (w.ws.isPanelFolded("outline")) w.ws.setPanelFolded("outline", false);
      const until = (cond) => new Promise((ok, fail) => {
        const end = performance.now() + 30000;
        const step = () => (cond() ? ok() : performance.now() > end ? fail(new Error("timed out")) : requestAnimationFrame(step));
        step();
      });
      await until(() => w.editor() && w.editor().docPath() === "/w/proj/h.md");
      // The top of the document in view (an opened document shows its end).
      const view = w.editor().view;
      view.dispatch({ selection: { anchor: 0 }, scrollIntoView: true });
      await until(() => document.querySelector(".tw-outline-row") && document.querySelector(".tw-margin-outline button"));
      await until(() => document.querySelector('.tw-margin-outline button[data-current="true"]')?.textContent === "Heading 0");
      window.__frames = (k) => new Promise((ok) => { const step = () => (k-- <= 0 ? ok() : requestAnimationFrame(step)); step(); });
      window.__pause = (ms) => new Promise((ok) => setTimeout(ok, ms));
      window.__until = until;
      done(true);
    })().catch((e) => done("failed: " + e));`,
    [HEADINGS],
  );

  // (b) A heading near the top is edited; its new text must reach both outlines.
  const outline = [];
  const index = [];
  for (let k = -2; k < RUNS; k++) {
    const r = await run(
      `const done = arguments[arguments.length - 1];
      const k = arguments[0];
      const w = window.__twWorkspace;
      const view = w.editor().view;
      const o = w.outline;
      const label = "Heading 2 run " + k;
      const shown = () =>
        [...document.querySelectorAll(".tw-outline-row")].some((b) => b.textContent === label) &&
        [...document.querySelectorAll(".tw-margin-outline button")].some((b) => b.textContent === label);
      o.publish = function (v) {
        delete o.publish;
        let syncEnd = 0;
        let frames = 0;
        let firstFrame = 0;
        // The start of the first frame after the work.
        let after = 0;
        // Every frame from the publish on, until one shows the heading in both outlines: its
        // callbacks see the page it paints, and its style and layout are forced here.
        const frame = () => {
          const frameStart = performance.now();
          if (frames++ === 0) firstFrame = frameStart - t0;
          if (syncEnd !== 0 && after === 0) after = frameStart;
          if (!shown()) {
            requestAnimationFrame(frame);
            return;
          }
          void document.documentElement.offsetHeight;
          const end = performance.now();
          // Shown by a frame after the work: the work, then the frames from the first after it
          // (only the idle wait for that one left out). Shown by a frame that came between the
          // tasks of the work: from the publish to its end, no idle left out.
          const ms = after !== 0 ? syncEnd - t0 + (end - after) : end - t0;
          done({ ms, sync: syncEnd === 0 ? null : syncEnd - t0, frames, firstFrame });
        };
        requestAnimationFrame(frame);
        const t0 = performance.now();
        Object.getPrototypeOf(o).publish.call(this, v);
        // The publish's work: the list and the renders it starts (React's microtasks and tasks
        // posted before this message).
        const channel = new MessageChannel();
        channel.port1.onmessage = () => (syncEnd = performance.now());
        channel.port2.postMessage(null);
      };
      const line = view.state.doc.line(5);
      view.dispatch({ changes: { from: line.from, to: line.to, insert: "### " + label }, userEvent: "input.type" });`,
      [k],
    );
    const base = await run(
      `const done = arguments[arguments.length - 1];
      const w = window.__twWorkspace;
      window.__pause(50).then(() => {
        const text = w.editor().view.state.doc.toString();
        const t0 = performance.now();
        // A text not indexed before (the index keeps the last text's): the same headings, one more
        // line break at the end.
        const index = w.headingIndex(w.editor().view.state.doc.toString() + "\\n");
        done({ ms: performance.now() - t0, n: index.sections.length, len: text.length });
      });`,
    );
    if (base.n !== HEADINGS) throw new Error(`the index found ${base.n} headings`);
    if (process.env.TW_BENCH_VERBOSE) console.log(JSON.stringify(r), JSON.stringify(base));
    if (k >= 0) {
      outline.push(r.ms);
      index.push(base.ms);
    }
  }
  const o = median(outline);
  const b = median(index);
  console.log(
    `(b) ${HEADINGS} headings, publish to both outlines painted: median ${f(o)} ms (target < 16), heading index alone ${f(b)} ms, ratio ${(o / b).toFixed(2)} (target <= 1.5)`,
  );
  console.log(`    runs: ${outline.map(f).join(" ")}`);

  // Keystrokes with the outline panel open and with the left region hidden, in turns.
  const keys = { open: [], closed: [] };
  const typeRound = (side, n) =>
    run(
      `const done = arguments[arguments.length - 1];
      const [side, n] = arguments;
      const w = window.__twWorkspace;
      (async () => {
        const docked = w.ws.state.regions.left.docked;
        if (docked !== (side === "open")) {
          w.runCommand("view.toggleLeftRegion", { shown: side === "open" ? false : true });
          await window.__frames(3);
          if (side === "open") await window.__until(() => document.querySelector(".tw-outline-row"));
        }
        const view = w.editor().view;
        // The end of a paragraph near the top.
        let at = view.state.doc.line(3).to;
        view.focus();
        await window.__pause(200);
        const out = [];
        for (let i = 0; i < n; i++) {
          let frameStart = 0;
          requestAnimationFrame(() => (frameStart = performance.now()));
          const t0 = performance.now();
          view.dispatch({ changes: { from: at, insert: "x" }, selection: { anchor: at + 1 }, userEvent: "input.type" });
          at++;
          const sync = performance.now() - t0;
          await new Promise((ok) => requestAnimationFrame(() => { void document.documentElement.offsetHeight; ok(); }));
          out.push(sync + (performance.now() - frameStart));
        }
        done(out);
      })();`,
      [side, n],
    );
  await typeRound("closed", KEYS);
  await typeRound("open", KEYS);
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of round % 2 === 0 ? ["open", "closed"] : ["closed", "open"]) keys[side].push(...(await typeRound(side, KEYS)));
  }
  const p95 = { open: pct(keys.open, 95), closed: pct(keys.closed, 95) };
  console.log(
    `keystroke in ${HEADINGS} headings, work until its frame (${keys.open.length} keys each): outline panel open p50 ${f(pct(keys.open, 50))} ms p95 ${f(p95.open)} ms; left region hidden p50 ${f(pct(keys.closed, 50))} ms p95 ${f(p95.closed)} ms; p95 ratio ${(p95.open / p95.closed).toFixed(2)} (target <= 1.1)`,
  );
  const ok = o < 16 && o / b <= 1.5 && p95.open / p95.closed <= 1.1;
  process.exitCode = ok ? 0 : 1;
} finally {
  await page.close();
}
