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
// Usage: node bench/web/section_webkit.mjs [max MB]   (needs web/node_modules, Xvfb, WebKitWebDriver)

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { openWebKit, requireWebKit } from "./webkit_page.mjs";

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
    window.__median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return true;`);

  console.log(`engine: ${version}`);
  const rows = [];
  for (const mb of SIZES) {
    const row = await run(
      `const mb = arguments[0];
      const E = window.__engine;
      const base = window.__doc(mb);
      const reps = mb <= 4 ? 7 : 3;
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
        const query = "Part " + Math.floor(sections / 20) + "::A\\\\::B";
        // One read takes less than the engine's timer step: the mean of a batch.
        let res;
        t = performance.now();
        for (let k = 0; k < 200; k++) res = E.readSectionIn(index, (f, to) => text.slice(f, to), query);
        live.push((performance.now() - t) / 200);
        if (!("range" in res)) throw new Error("read failed: " + JSON.stringify(res).slice(0, 200));
        t = performance.now();
        E.readSectionIn(index, (f, to) => text.slice(f, to), null);
        whole.push(performance.now() - t);
        if (lines < 0) throw new Error();
      }
      const m = window.__median;
      return { mb, sections, split: m(split), build: m(build), live: m(live), whole: m(whole) };`,
      [mb],
    );
    rows.push(row);
    console.log(
      `${String(mb).padStart(2)} MB  ${String(row.sections).padStart(6)} headings  split ${row.split.toFixed(1)} ms  ` +
        `index build ${row.build.toFixed(1)} ms (${(row.build / row.split).toFixed(2)}x split)  ` +
        `live read ${row.live.toFixed(3)} ms (${(row.live / row.build).toFixed(4)}x build)  ` +
        `whole-document read ${row.whole.toFixed(1)} ms`,
    );
  }
  console.log("\nTime per doubling (linear = 2.0, target <= 2.2):");
  for (const key of ["build", "live", "whole"]) {
    const steps = [];
    for (let k = 1; k < rows.length; k++) steps.push(`${rows[k - 1].mb}->${rows[k].mb}: ${(rows[k][key] / rows[k - 1][key]).toFixed(2)}`);
    console.log(`  ${key.padEnd(6)} ${steps.join("  ")}`);
  }
} finally {
  await browser.close();
}
