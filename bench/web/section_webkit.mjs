// The web interface's section engine in the engine the application ships: WebKitGTK's MiniBrowser
// under a private Xvfb display, driven through WebKitWebDriver. The document mixes every kind of
// heading text that makes a path need escaping or an ordinal ("::", a trailing ":", "#" with digits,
// backslashes, long runs of colons, repeated leaves and paths) at 1, 2, 4, 8, 16 and 32 MB, about
// 1 KB of body per section, the same mix as bench_section.cpp. Timed, as medians, in one run:
//   - index build: the heading index of a text not indexed before (what the first read of a new
//     version costs), against splitting that text into lines (the floor of any line scan);
//   - live read: a section read against the index of the current version (what every further read
//     of an unchanged document costs), as a ratio of the index build (target <= 0.5);
//   - growth per doubling of the document (linear = 2.0, target <= 2.2).
// Then the same on bad input, at 1/8, 1/4, 1/2 and all of its full size, as in bench_section.cpp:
// one line of 5 MB (no heading: the whole-document read), 100,000 headings with one-line bodies,
// 10,000 identical headings with one-line bodies, 100 headings each of 10,000 "::" (read by their
// escaped text and ordinal).
// Usage: node bench/web/section_webkit.mjs [max MB]   (needs web/node_modules, Xvfb, WebKitWebDriver)
//        a max of 0 runs only the bad input.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { openWebKit, PAGE_BAD_TEXT, requireWebKit } from "./webkit_page.mjs";

const root = process.env.TW_ROOT ? resolve(process.env.TW_ROOT) : resolve(import.meta.dirname, "../..");
const require = createRequire(join(root, "web", "package.json"));
const ts = require("typescript");
const maxMb = Number(process.argv[2] ?? 32);
const SIZES = [1, 2, 4, 8, 16, 32].filter((mb) => mb <= maxMb);

requireWebKit();

const engine = ts.transpileModule(readFileSync(join(root, "web", "src", "lib", "sections.ts"), "utf8"), {
  compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
}).outputText;

const browser = await openWebKit();
try {
  const run = browser.runSync;
  const version = browser.engine;
  await run(`const exports = {}; ${engine}\nwindow.__engine = exports; return true;`);
  await run(`
    window.__mixed = (i) => {
      const g = Math.floor(i / 10);
      switch (i % 10) {
        case 0: return "# Part " + g;
        case 1: return "## A::B";
        case 2: return "## Notes#2";
        case 3: return "### back\\\\slash \\\\# " + g;
        case 4: return "## C#";
        case 5: return "## x:";
        case 6: return "## " + ":".repeat(g % 100 === 0 ? 2000 : 20);
        case 7: return "# Notes#2";
        case 8: return "# Same";
        default: return "## Step #" + g;
      }
    };
    window.__doc = (mb) => {
      const parts = [];
      let size = 0;
      for (let i = 0; size < mb * 1048576; i++) {
        let body = "";
        while (body.length < 1000) body += "Some *emphasis* and \`code\` in paragraph " + i + ", with a [link](https://example.com/" + i + ") and more words to read through. ";
        body += "\\n\\n- item one\\n- item two\\n\\n";
        const part = window.__mixed(i) + "\\n\\n" + body;
        parts.push(part);
        size += part.length;
      }
      return parts.join("");
    };
    ${PAGE_BAD_TEXT}
    window.__bad = badText;
    // A section in the middle by its anchor; none (the whole document) for the line without headings.
    window.__badQuery = (kind, eighths) => {
      if (kind === "line") return null;
      if (kind === "headings") {
        const i = 100000 * eighths / 8 / 2 + 5;
        return "Chapter " + Math.floor(i / 10) + "::Heading " + i;
      }
      if (kind === "same") return "Same#" + 10000 * eighths / 8 / 2;
      return window.__engine.escapeSegment("::".repeat(10000)) + "#" + Math.floor(Math.floor(100 * eighths / 8) / 2);
    };
    window.__median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return true;`);

  console.log(`engine: ${version}`);
  // One size of one document: split, index build of a new text, read by the query against that
  // index (the mean of a batch), whole-document read.
  const measure = (label, make, query) =>
    run(
      `const [label, make, query] = arguments;
      const E = window.__engine;
      const base = eval(make);
      const reps = base.length <= 4 * 1048576 ? 7 : 3;
      const split = [], build = [], live = [], whole = [];
      let sections = 0;
      for (let r = 0; r < reps; r++) {
        // A text not indexed before: the same document with one more character at its end.
        const text = base + " ".repeat(r + 1);
        let t = performance.now();
        const lines = text.split("\\n").length;
        split.push(performance.now() - t);
        t = performance.now();
        const index = E.sectionIndex(text);
        build.push(performance.now() - t);
        sections = index.sections.length;
        const q = eval(query);
        // One read takes less than the engine's timer step: the mean of a batch.
        let res;
        const batch = q === null ? 5 : 200;
        t = performance.now();
        for (let k = 0; k < batch; k++) res = E.readSectionIn(index, (f, to) => text.slice(f, to), q);
        live.push((performance.now() - t) / batch);
        if (!("range" in res) && !("outline" in res)) throw new Error("read failed: " + JSON.stringify(res).slice(0, 200));
        t = performance.now();
        E.readSectionIn(index, (f, to) => text.slice(f, to), null);
        whole.push(performance.now() - t);
        if (lines < 0) throw new Error();
      }
      const m = window.__median;
      return { label, sections, bytes: base.length, split: m(split), build: m(build), live: m(live), whole: m(whole) };`,
      [label, make, query],
    );
  const show = (row) =>
    console.log(
      `${row.label.padStart(13)}  ${String(row.sections).padStart(6)} headings  split ${row.split.toFixed(1)} ms  ` +
        `index build ${row.build.toFixed(1)} ms (${(row.build / row.split).toFixed(2)}x split)  ` +
        `live read ${row.live.toFixed(3)} ms (${(row.live / row.build).toFixed(4)}x build)  ` +
        `whole-document read ${row.whole.toFixed(1)} ms`,
    );
  const doublings = (rows, sizeOf) => {
    console.log("Time per doubling (linear = 2.0, target <= 2.2):");
    for (const key of ["build", "live", "whole"]) {
      const steps = [];
      for (let k = 1; k < rows.length; k++) steps.push(`${sizeOf(rows[k - 1])}->${sizeOf(rows[k])}: ${(rows[k][key] / rows[k - 1][key]).toFixed(2)}`);
      console.log(`  ${key.padEnd(6)} ${steps.join("  ")}`);
    }
  };

  const rows = [];
  for (const mb of SIZES) {
    const q = `"Part " + Math.floor(sections / 20) + "::A\\\\::B"`;
    const row = { mb, ...(await measure(`${mb} MB`, `window.__doc(${mb})`, q)) };
    rows.push(row);
    show(row);
  }
  if (rows.length > 1) doublings(rows, (r) => r.mb);

  console.log("\nBad input (eighths of the full document):");
  for (const kind of ["line", "headings", "same", "colons"]) {
    const bad = [];
    for (const eighths of [1, 2, 4, 8]) {
      const row = { eighths, ...(await measure(`${kind} ${eighths}/8`, `window.__bad("${kind}", ${eighths})`, `window.__badQuery("${kind}", ${eighths})`)) };
      bad.push(row);
      show(row);
    }
    doublings(bad, (r) => `${r.eighths}/8`);
  }
} finally {
  await browser.close();
}
