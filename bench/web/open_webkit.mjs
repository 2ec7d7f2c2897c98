// Opening a document in the engine the application ships: the built interface in WebKitGTK's
// MiniBrowser under a private Xvfb display, driven through WebKitWebDriver, against the IPC double.
// The document comes through the real open path (the workspace's openPath: tabs, the document
// store's read_file through the double, the editor host) and is shown where a newly opened document
// is shown (its end). Timed from the open call, in frames (animation frame callbacks, so each time
// is the start of the frame that shows the state):
//   - first frame: the first frame whose visible lines hold the document's text;
//   - styled frame: the first frame in which those visible lines carry the language's styling;
//   - styled / first: target <= 1.2;
//   - for 5 MB, also a bare editor (only the Markdown language, the test hook's `bareEditor`) given
//     its own copy of the same text in a layer over the application, scrolled to its end, until its
//     first frame showing that text, alternating with the application's opens: the application's
//     styled frame / the bare editor's first frame, target <= 1.2.
// Sizes: 10 KB and 5 MB, each the median of several opens alternating between two copies (each
// open is a document not shown before in that page).
// TW_BAD_INPUT=1 opens the bad-input documents instead, each against the bare editor as the 5 MB
// one: one line of 5 MB, 100,000 headings, 10,000 identical headings, 100 headings each of 10,000
// "::" (the generator shared with the section benchmarks); TW_BAD_INPUT=line,same (names among
// line, headings, same, colons) opens only those.
// Usage: node bench/web/open_webkit.mjs   (after building web/; needs Xvfb, WebKitWebDriver)
//        TW_DIST=<folder> serves another build of the interface than web/dist.

import { openWebKitPage, PAGE_BAD_TEXT, PAGE_TEXT } from "./webkit_page.mjs";

const RUNS = 3;
const BAD = process.env.TW_BAD_INPUT ?? "";
// name: [label, page-side expression of the text, opens of the bare editor timed as baseline]. The
// bare editor needs minutes for the one 5 MB line (its parser reads a paragraph's inline content in
// one step whose time grows with the square of the paragraph's links), so that case times it once,
// without a warm-up open.
const BAD_CASES = {
  line: ["one 5 MB line", `badText("line", 8)`, 1],
  headings: ["100,000 headings", `badText("headings", 8)`, RUNS],
  same: ["10,000 identical headings", `badText("same", 8)`, RUNS],
  colons: ["100 headings of 10,000 \"::\"", `badText("colons", 8)`, RUNS],
};
const CASES = BAD
  ? Object.fromEntries(Object.entries(BAD_CASES).filter(([name]) => BAD === "1" || BAD.split(",").includes(name)))
  : { small: ["10 KB", `text(10 * 1024, "small")`, 0], large: ["5 MB ", `text(5 * 1024 * 1024, "large")`, RUNS] };

const page = await openWebKitPage({ screen: "1280x900x24" });
const { run } = page;
try {
  const idle = await run(`arguments[arguments.length - 1](typeof requestIdleCallback);`);
  console.log(`engine: ${page.engine} idle callbacks: ${idle}`);

  await run(`const done = arguments[arguments.length - 1];
    ${PAGE_TEXT}
    ${PAGE_BAD_TEXT}
    const files = {};
    ${Object.entries(CASES)
      .map(([name, [, make]]) => `files[${JSON.stringify(name)}] = ${make};`)
      .join("\n")}
    for (const [name, base] of Object.entries(files)) {
      delete files[name];
      // One text per case; each file ends in words of its own, so that its first frame is told
      // apart from the frames of the document shown before it: in a line of their own, or at the
      // end of the only line of a text without line ends.
      const end = base.includes("\\n") ? "\\n" : "";
      for (let k = 0; k < ${RUNS + 1}; k++) {
        files["/w/proj/" + name + k + ".md"] = base + "Last line of " + name + k + end;
        files["/w/proj/bare-" + name + k + ".md"] = base + "Last line of bare-" + name + k + end;
      }
    }
    window.__twWorkspace.disk(files, ["/w/proj"]);
    // Visible lines: those of the editor's content whose box meets the scroller's.
    window.__visible = (root = document.querySelector(".tw-editor-host")) => {
      const scroller = root && root.querySelector(".cm-scroller");
      if (!scroller) return [];
      const box = scroller.getBoundingClientRect();
      return [...scroller.querySelectorAll(".cm-content .cm-line")].filter((l) => {
        const r = l.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom && l.textContent.length > 0;
      });
    };
    // Opens a document; resolves with the frame times (ms after the call) of the first frame that
    // shows its last paragraph and of the first frame whose visible lines are all styled, or, for a
    // document the editor shows as plain text (a line too long for the language), of the first
    // frame showing its text with the bar that says so.
    window.__open = (path, lastWords) => new Promise((ok) => {
      const t0 = performance.now();
      let first = 0;
      const frame = () => {
        const now = performance.now() - t0;
        const lines = window.__visible();
        const shown = lines.some((l) => l.textContent.includes(lastWords));
        if (shown && !first) first = now;
        // A line of Markdown markup is styled when the language's highlighting wrapped parts of it.
        const styled = shown && lines.every((l) => !/[*\`\\[]/.test(l.textContent) || l.querySelector("span, a, code, strong, em"));
        const plain = shown && document.querySelector(".tw-editor-host .tw-long-line-bar") !== null;
        if (styled || plain) ok({ first, styled: now, plain });
        else if (now > 120000) ok({ first: first || null, styled: null });
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      void window.__twWorkspace.ws.openPath(path, { pin: true });
    });
    const host = document.createElement("div");
    host.id = "bare-host";
    host.style.cssText = "position:fixed;inset:40px 0 0 224px;background:white;z-index:40;overflow:auto;display:none";
    document.body.appendChild(host);
    // The bare editor given the same text, scrolled to its end: resolves with the time of the first
    // frame showing its last line; the editor goes once that frame is timed.
    window.__bare = (path, lastWords) => new Promise((ok) => {
      host.style.display = "block";
      const t0 = performance.now();
      let view = null;
      const frame = () => {
        const now = performance.now() - t0;
        if (window.__visible(host).some((l) => l.textContent.includes(lastWords)) || now > 120000) {
          view.destroy();
          host.style.display = "none";
          ok({ first: now });
        } else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const text = window.__twWorkspace.file(path);
      view = window.__twWorkspace.bareEditor(text, host);
      view.dispatch({ selection: { anchor: text.length }, scrollIntoView: true });
    });
    done(true);`);

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  // A frame that never came within the open's two minutes counts as infinitely late.
  const late = (x) => x ?? Infinity;
  const ms = (x) => (Number.isFinite(x) ? x.toFixed(0) : "never");
  for (const [name, [label, , bareRuns]] of Object.entries(CASES)) {
    const firsts = [];
    const styled = [];
    let plain = false;
    const bare = [];
    for (let k = 0; k <= RUNS; k++) {
      const bareOpen = async () => {
        if (bare.length >= bareRuns || (k === 0 && bareRuns < RUNS)) return;
        const b = await run(
          `const done = arguments[arguments.length - 1];
          window.__bare(arguments[0], arguments[1]).then(done);`,
          [`/w/proj/bare-${name}${k}.md`, `Last line of bare-${name}${k}`],
        );
        if (k > 0) bare.push(late(b.first));
      };
      if (k % 2 === 1) await bareOpen();
      const r = await run(
        `const done = arguments[arguments.length - 1];
        const path = arguments[0];
        const words = "Last line of " + path.slice(path.lastIndexOf("/") + 1, -3);
        window.__open(path, words).then(done);`,
        [`/w/proj/${name}${k}.md`],
      );
      // The first open of each size warms the code and is not counted.
      if (k > 0) {
        firsts.push(late(r.first));
        styled.push(late(r.styled));
        plain ||= r.plain;
      }
      if (k % 2 === 0) await bareOpen();
    }
    const f = median(firsts);
    const s = median(styled);
    console.log(
      `${label} at its end: first frame ${ms(f)} ms, ${plain ? "shown as plain text with its bar" : "styled frame"} ${ms(s)} ms, ` +
        `styled/first ${(s / f).toFixed(2)} (runs: ${styled.map((x, i) => `${ms(firsts[i])}/${ms(x)}`).join(" ")})`,
    );
    if (bare.length > 0) {
      const b = median(bare);
      console.log(
        `${label} bare editor at its end: first frame ${ms(b)} ms (runs: ${bare.map(ms).join(" ")}); ` +
          `application's styled frame / bare first frame ${(s / b).toFixed(2)} (target <= 1.2)`,
      );
    }
  }
} finally {
  await page.close();
}
