// Editor benchmarks in headless Chromium against the built interface and the IPC double, each
// against a bare editor (only the Markdown language) in the same page and the same run:
//  1. opening a 5 MB Markdown document through the workspace (the whole open path: tabs, home
//     memory, the document store, the editor host) until the first frame that shows it, against
//     the bare editor given the same text and showing the same place (a newly opened document
//     shows its end, where the cursor goes);
//  2. the latency of a keystroke in a 1 MB document, p50 and p95.
//
// What is measured, on both sides alike:
//  - The document text. Each side gets its own copy of the same text, made the same way and never
//    split into lines before, so neither side profits from the other's work. The app reads its
//    copy through the double's "read_file", answered here without the JSON copies the double
//    makes of every payload (that copy stands in for the native bridge and costs about as much as
//    everything else together on a 5 MB text); the double's own read is timed apart, for
//    information.
//  - Work, not waiting for the display. A result is "work until the frame that shows it":
//    from the start (the open call, or the key event's time stamp, so a key that waited for a busy
//    page counts that wait) to the end of the handling (the editor's last update for it and the
//    microtasks queued behind it), plus the frame that follows up to its layout (animation frame
//    callbacks with the editor's measuring, then style and layout; painting is left out on both
//    sides). The idle wait between the two for the next display refresh (0 to 16.7 ms, at
//    random) is left out: it is the same for any page and would hide the difference. The wall
//    time to the end of that frame's layout, wait included, is printed too.
//  - A quiet page. Before each measured open and before typing, the page waits until no idle
//    work is pending (the editors parse long documents in the background), so one side's
//    leftover work never lands in the other's measurement.
//  - Warm code. One untimed open on each side comes first, so the first measured open of either
//    side does not pay for compiling the code it runs.
//  - Typing in a page of its own, with only the 1 MB texts: the opened 5 MB texts (kept as the
//    app keeps left documents) would otherwise weigh on every collection during the typing.
//  - Typing in turns. After ten untimed keys on each side, each side types a third of its keys per
//    round, in an order that turns from round to round, so that what one side leaves behind does
//    not always fall on the same side.
//
// Run: node bench/web/editor_bench.mjs (after building web/). Targets: open within 1.5x of the
// bare editor; keystroke p95 under 16 ms.

import { launchBrowser, openPage, serveDist } from "../../e2e/browser-harness.mjs";
import { STARTUP_RESPONSES } from "../../e2e/support/workspace.mjs";

const OPEN_RUNS = 11;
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
  /** A fresh page with the interface, these files on its disk and the measuring helpers. */
  async function preparePage(files) {
    const { page, context } = await openPage(browser, server.url, {
      double: { responses: STARTUP_RESPONSES },
    });
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered);

    // One file at a time: a single message with all of them is too big for the browser.
    await page.evaluate(() => window.__twWorkspace.disk({}, ["/w/proj"]));
    for (const [path, text] of Object.entries(files)) {
      await page.evaluate(([path, text]) => window.__twWorkspace.setFile(path, text), [path, text]);
    }

    await page.evaluate(() => {
      // The double's read answered with the disk's own string: no JSON copies of the text.
      const double = window.__twDouble;
      const invoke = double.invoke.bind(double);
      double.invoke = async (cmd, args) => {
        if (cmd !== "read_file") return invoke(cmd, args);
        await Promise.resolve();
        const content = window.__twWorkspace.file(args.path);
        if (content === null) return invoke(cmd, args);
        return { path: args.path, content };
      };
      window.__doubleRead = (path) => invoke("read_file", { path });

      // Resolves once the page has been idle for two idle periods in a row (or after 15 s).
      window.__quiet = () =>
        new Promise((ok) => {
          const until = performance.now() + 15000;
          let calm = 0;
          const step = (deadline) => {
            calm = deadline.timeRemaining() > 40 ? calm + 1 : 0;
            if (calm >= 2 || performance.now() > until) ok();
            else requestIdleCallback(step);
          };
          requestIdleCallback(step);
        });

      /**
       * A probe of the frame that shows a change. `start`: its animation frame callbacks begin
       * (this one is asked for before the change is made, so it runs before the editor's own
       * measuring); `finish()`, called once the change has been handled, asks for a callback after
       * the editor's in the same frame that brings style and layout up to date and sets `end`.
       * Painting is left out; it costs the same on both sides. `ready` tells whether a frame is
       * the one that shows the change (a frame that comes too early is counted and skipped).
       */
      window.__frameProbe = (ready = () => true) => {
        const probe = { start: 0, end: 0, early: 0 };
        let started;
        const begun = new Promise((ok) => (started = ok));
        const onFrame = () => {
          if (!ready()) {
            probe.early++;
            requestAnimationFrame(onFrame);
            return;
          }
          probe.start = performance.now();
          started();
        };
        requestAnimationFrame(onFrame);
        probe.finish = () =>
          new Promise((ok) =>
            requestAnimationFrame(() => {
              void document.body.offsetHeight;
              probe.end = performance.now();
              ok(probe);
            }),
          ).then((p) => begun.then(() => p));
        return probe;
      };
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
    return { page, context };
  }

  // Separate copies for each side and run (each crosses into the page on its own). The typing
  // runs in a page of its own, so that it does not share the heap with the opened 5 MB texts.
  const big = markdownText(5 * 1024 * 1024);
  const oneMb = markdownText(1024 * 1024);
  const openFiles = { "/w/proj/read.md": big };
  for (let i = -1; i < OPEN_RUNS; i++) {
    openFiles[`/w/proj/big${i}.md`] = big;
    openFiles[`/w/proj/bare${i}.md`] = big;
    openFiles[`/w/proj/stack${i}.md`] = big;
  }
  const typingFiles = { "/w/proj/one.md": oneMb, "/w/proj/one-bare.md": oneMb, "/w/proj/one-stack.md": oneMb };
  let { page, context } = await preparePage(openFiles);


  // 1. Opening. Besides the app and the bare editor, the editor's own extension stack alone in
  // the bare editor's place (information: it tells the stack's share from the rest).
  const open = { app: [], bare: [], stack: [], appWall: [], bareWall: [], early: 0 };
  const doubleRead = [];
  const openAlone = (kind, path) =>
    page.evaluate(
      async ({ kind, path }) => {
        const text = window.__twWorkspace.file(path);
        const host = document.getElementById("bare-host");
        host.style.display = "block";
        const t0 = performance.now();
        const probe = window.__frameProbe();
        const view = kind === "bare" ? window.__twWorkspace.bareEditor(text, host) : window.__twWorkspace.stackEditor(text, host);
        view.dispatch({ selection: { anchor: text.length }, scrollIntoView: true });
        const done = performance.now();
        await probe.finish();
        view.destroy();
        host.style.display = "none";
        return { work: done - t0 + (probe.end - probe.start), wall: probe.end - t0 };
      },
      { kind, path },
    );
  // Round -1 warms the code up and is not counted.
  for (let i = -1; i < OPEN_RUNS; i++) {
    const counted = i >= 0;
    await page.evaluate(() => window.__quiet());
    const a = await page.evaluate(async (path) => {
      const shows = () => window.__twWorkspace.editor()?.docPath() === path;
      const t0 = performance.now();
      const probe = window.__frameProbe(shows);
      await window.__twWorkspace.ws.openPath(path, { pin: true });
      const done = performance.now();
      if (!shows()) throw new Error("not shown");
      await probe.finish();
      return { work: done - t0 + (probe.end - probe.start), wall: probe.end - t0, early: probe.early };
    }, `/w/proj/big${i}.md`);
    if (counted) {
      open.app.push(a.work);
      open.appWall.push(a.wall);
      open.early += a.early;
    }

    await page.evaluate(() => window.__quiet());
    const b = await openAlone("bare", `/w/proj/bare${i}.md`);
    if (counted) {
      open.bare.push(b.work);
      open.bareWall.push(b.wall);
    }

    await page.evaluate(() => window.__quiet());
    const c = await openAlone("stack", `/w/proj/stack${i}.md`);
    if (counted) open.stack.push(c.work);

    doubleRead.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        await window.__doubleRead("/w/proj/read.md");
        return performance.now() - t0;
      }),
    );
  }

  // 2. Keystrokes. For each key: its event's time stamp, the end of its handling (the editor's
  // last update for it, and the microtasks queued behind that update), and the frame after.
  async function typeInto(which, count) {
    await page.evaluate((which) => {
      const view = which === "app" ? window.__twWorkspace.editor().view : window.__alone[which];
      window.__keys = [];
      window.__key = null;
      if (!view.__measured) {
        view.__measured = true;
        const dispatch = view.dispatch;
        view.dispatch = (...args) => {
          dispatch.apply(view, args);
          const key = window.__key;
          if (!key) return;
          if (key.probe.start !== 0) key.probe = window.__frameProbe(); // a frame slipped in between
          key.finished = key.probe.finish();
          void Promise.resolve()
            .then(() => Promise.resolve())
            .then(() => {
              key.handled = performance.now();
            });
        };
      }
      if (!window.__keyListener) {
        window.__keyListener = (e) => {
          if (window.__key) window.__keys.push(window.__key);
          window.__key = { stamp: e.timeStamp, handled: 0, probe: window.__frameProbe(), finished: null };
        };
        window.addEventListener("keydown", window.__keyListener, true);
      }
    }, which);
    await page.click(which === "app" ? ".tw-editor-host .cm-content" : `#${which}-typing .cm-content`);
    await page.evaluate(() => window.__quiet());
    await page.evaluate(() => {
      window.__keys = [];
      window.__key = null;
    });
    for (let i = 0; i < count; i++) {
      await page.keyboard.press(i % 20 === 19 ? "Enter" : "KeyA");
      await page.evaluate(async () => {
        await window.__key?.finished;
        await window.__afterFrame();
      });
    }
    return page.evaluate(async () => {
      if (window.__key) window.__keys.push(window.__key);
      window.__key = null;
      const keys = window.__keys;
      const seen = keys.filter((k) => k.handled > 0 && k.probe.end > 0);
      return {
        missed: keys.length - seen.length,
        work: seen.map((k) => k.handled - k.stamp + (k.probe.end - k.probe.start)),
        wall: seen.map((k) => k.probe.end - k.stamp),
      };
    });
  }

  /** Typing as editor transactions: dispatch to settled update with the layout brought up to date. */
  async function dispatchInto(which, count) {
    return page.evaluate(
      async ({ which, keys }) => {
        const view = which === "app" ? window.__twWorkspace.editor().view : window.__alone[which];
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
      },
      { which, keys: count },
    );
  }

  await context.close();
  ({ page, context } = await preparePage(typingFiles));
  await page.evaluate(() => window.__twWorkspace.ws.openPath("/w/proj/one.md", { pin: true }));
  await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/one.md");
  await page.evaluate(() => {
    const v = window.__twWorkspace.editor().view;
    v.dispatch({ selection: { anchor: Math.floor(v.state.doc.length / 2) }, scrollIntoView: true });
  });
  // The bare editor and the stack alone on their own copies of the 1 MB text, each over the app's
  // editor in its own layer, cursor in the middle; a side is typed into while its layer is shown.
  await page.evaluate(() => {
    window.__alone = {};
    for (const kind of ["bare", "stack"]) {
      const host = document.createElement("div");
      host.id = `${kind}-typing`;
      host.style.cssText = "position:fixed;inset:40px 0 0 224px;background:white;z-index:40;overflow:auto;display:none";
      document.body.appendChild(host);
      host.style.display = "block";
      const text = window.__twWorkspace.file(`/w/proj/one-${kind}.md`);
      const v = kind === "bare" ? window.__twWorkspace.bareEditor(text, host) : window.__twWorkspace.stackEditor(text, host);
      v.dispatch({ selection: { anchor: Math.floor(v.state.doc.length / 2) }, scrollIntoView: true });
      host.style.display = "none";
      window.__alone[kind] = v;
    }
  });
  const show = (which) =>
    page.evaluate(async (which) => {
      for (const kind of ["bare", "stack"]) document.getElementById(`${kind}-typing`).style.display = kind === which ? "block" : "none";
      // An editor measured while hidden draws nothing until it measures again.
      window.__alone[which]?.requestMeasure();
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    }, which);

  // Typing in rounds, each side a third of its keys per round and the order turning from round to
  // round, so that no side alone meets what the others left behind (garbage, background parsing).
  const typing = Object.fromEntries(["app", "bare", "stack"].map((k) => [k, { keys: { missed: 0, work: [], wall: [] }, dispatch: [] }]));
  const order = ["app", "bare", "stack"];
  // Untimed first keys on each side: the first typing after the opens pays for their leftovers.
  for (const which of order) {
    await show(which);
    await typeInto(which, 10);
  }
  for (let round = 0; round < 3; round++) {
    for (let j = 0; j < 3; j++) {
      const which = order[(round + j) % 3];
      await show(which);
      const keys = await typeInto(which, KEYS / 3);
      const t = typing[which];
      t.keys.missed += keys.missed;
      t.keys.work.push(...keys.work);
      t.keys.wall.push(...keys.wall);
      t.dispatch.push(...(await dispatchInto(which, KEYS / 3)));
    }
  }
  await show(null);
  const appKeys = typing.app.keys;
  const appDispatch = typing.app.dispatch;
  const bareKeys = typing.bare.keys;
  const bareDispatch = typing.bare.dispatch;
  const stackTyping = typing.stack;

  const f = (x) => x.toFixed(1);
  const runs = (xs) => `[${xs.map((x) => x.toFixed(0)).join(", ")}]`;
  const openApp = median(open.app);
  const openBare = median(open.bare);
  console.log(
    `open 5 MB, work until the frame that shows it: app median ${f(openApp)} ms, bare median ${f(openBare)} ms, ratio ${(openApp / openBare).toFixed(2)} (target <= 1.5)`,
  );
  console.log(`  runs app ${runs(open.app)} bare ${runs(open.bare)}${open.early ? `; frames before the app showed it: ${open.early}` : ""}`);
  console.log(
    `  wall time to that frame, display wait included (information): app median ${f(median(open.appWall))} ms, bare median ${f(median(open.bareWall))} ms, ratio ${(median(open.appWall) / median(open.bareWall)).toFixed(2)}`,
  );
  console.log(
    `  the editor's extension stack alone in the bare editor's place (information): median ${f(median(open.stack))} ms, ratio to bare ${(median(open.stack) / openBare).toFixed(2)}`,
  );
  console.log(`  the double's read of 5 MB with its JSON copies, not in the app's time (information): median ${f(median(doubleRead))} ms`);
  const line = (name, a, b) =>
    `${name}: app p50 ${f(pct(a, 50))} ms p95 ${f(pct(a, 95))} ms; bare p50 ${f(pct(b, 50))} ms p95 ${f(pct(b, 95))} ms; p95 ratio ${(pct(a, 95) / pct(b, 95)).toFixed(2)}`;
  console.log(line(`keystroke in 1 MB, work until its frame (${appKeys.work.length} keys, target p95 < 16 ms)`, appKeys.work, bareKeys.work));
  if (appKeys.missed || bareKeys.missed) console.log(`  keys without an editor update: app ${appKeys.missed}, bare ${bareKeys.missed}`);
  console.log(line("keystroke in 1 MB, wall time to its frame, display wait included (information)", appKeys.wall, bareKeys.wall));
  console.log(line("typed transaction in 1 MB, dispatch to settled layout (information)", appDispatch, bareDispatch));
  console.log(
    `the editor's extension stack alone (information): keystroke work p50 ${f(pct(stackTyping.keys.work, 50))} ms p95 ${f(pct(stackTyping.keys.work, 95))} ms; typed transaction p50 ${f(pct(stackTyping.dispatch, 50))} ms p95 ${f(pct(stackTyping.dispatch, 95))} ms`,
  );

  await context.close();
  await browser.close();
  await server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
