// Copying as plain text in the engine the application ships (WebKitGTK's MiniBrowser under Xvfb,
// driven through WebKitWebDriver, in the interface's page against the IPC double): the plain text
// of a whole 1 MB Markdown document holding every element the copy rewrites (headings, emphasis,
// links and empty links, images, bullets, tasks, quotes, callouts, code, rules, math, tables),
// from a fresh editor state with the document editor's own stack (so the parse is part of the
// cost, as for a document not parsed yet), against a bare @lezer/markdown parse of the same text,
// in the same page and the same run, in alternating turns — target: median copy <= 2x median parse.
// The copy is timed with its parse let run to the end (the command itself gives the parse 500 ms
// and copies what it did not reach as source). Information: how often the command's budget was
// enough, the copy on a state parsed beforehand (the walk and the rewriting alone), visiting every
// node of that tree, the editor's own parse alone, and a bare parse with the GitHub-flavoured
// extensions.
//
// The copy code, the editor stack and the parser are bundled from web/ for the page with vite.
// Usage: node bench/web/plain_copy.mjs   (after building web/; needs Xvfb, WebKitWebDriver)

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { openWebKitPage } from "./webkit_page.mjs";

const ROUNDS = 9;
const WARMUP = 2;
const BYTES = 1 << 20;

const root = process.env.TW_ROOT ? resolve(process.env.TW_ROOT) : resolve(import.meta.dirname, "../..");
const web = join(root, "web");

/** The copy, the editor stack and the bare parser as one script for the page. */
async function bundle() {
  const dir = mkdtempSync(join(tmpdir(), "tw-plain-copy-"));
  try {
    const entry = join(dir, "entry.ts");
    writeFileSync(
      entry,
      [
        `export { createEditorState } from ${JSON.stringify(join(web, "src/editor/extensions.ts"))};`,
        `export { plainTextOf } from ${JSON.stringify(join(web, "src/editor/format/plainText.ts"))};`,
        `export { parser, GFM } from ${JSON.stringify(join(web, "node_modules/@lezer/markdown/dist/index.js"))};`,
        `export { ensureSyntaxTree } from ${JSON.stringify(join(web, "node_modules/@codemirror/language/dist/index.js"))};`,
      ].join("\n"),
    );
    const { build } = await import(pathToFileURL(join(web, "node_modules/vite/dist/node/index.js")).href);
    const out = await build({
      configFile: false,
      root: web,
      logLevel: "warn",
      define: { "process.env.NODE_ENV": JSON.stringify("production") },
      build: { write: false, minify: false, lib: { entry, formats: ["iife"], name: "__twPlainCopy", fileName: "plain" } },
    });
    const chunk = (Array.isArray(out) ? out[0] : out).output.find((o) => o.type === "chunk");
    return chunk.code;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => x.toFixed(1);

const code = await bundle();
const page = await openWebKitPage();
const { run } = page;
try {
  console.log(`engine: ${page.engine}`);
  await run(`const done = arguments[arguments.length - 1];
    ${code}
    window.__pc = __twPlainCopy;
    done(true);`);
  const row = await run(
    `const done = arguments[arguments.length - 1];
    const [bytes, rounds, warmup] = arguments;
    const P = window.__pc;
    const blocks = [
      (i) => "## Section " + i + "\\n\\n",
      (i) => "Paragraph " + i + " with *emphasis*, **strong**, ~~struck~~, \`code\`, $x_" + i + "^2$, a [link](https://example.com/docs/" + i + "/page) and [](https://example.com/a/b/c).\\n\\n",
      (i) => "![pic " + i + "|24](pic" + i + ".png)\\n\\n",
      (i) => "- item " + i + "\\n  - nested item\\n- [x] done task " + i + "\\n- [ ] open task @agent\\n\\n1. first\\n2. second\\n\\n",
      (i) => "> quoted " + i + "\\n> more quote\\n\\n> [!note]\\n> a callout " + i + "\\n\\n",
      (i) => "\`\`\`\\nconst x = " + i + ";\\n\`\`\`\\n\\n",
      () => "---\\n\\n$$\\n\\\\sum_i i\\n$$\\n\\n",
      (i) => "| name | value |\\n|---|---|\\n| a" + i + " | **b** |\\n| [c](u) | d |\\n\\n",
    ];
    const parts = [];
    let size = 0;
    for (let i = 0; size < bytes; i++) {
      const b = blocks[i % blocks.length](i);
      parts.push(b);
      size += b.length;
    }
    const text = parts.join("");
    const opts = { config: { docPath: null, mode: "source", host: {} }, dark: false };
    const gfm = P.parser.configure(P.GFM);
    const copy = [], bare = [], gfmBare = [], walk = [], visit = [], editorParse = [], inBudget = [];
    let nodeCount = 0;
    let complete = true, outLen = 0;
    for (let r = 0; r < warmup + rounds; r++) {
      const sides = r % 2 === 0 ? ["copy", "bare", "gfm"] : ["gfm", "bare", "copy"];
      for (const side of sides) {
        const t = performance.now();
        if (side === "copy") {
          const state = P.createEditorState(text, 0, text.length, opts);
          // The whole copy, its parse not cut short by the command's time budget.
          const res = P.plainTextOf(state, [{ from: 0, to: text.length }], 1e9);
          const ms = performance.now() - t;
          complete = complete && res.complete;
          outLen = res.text.length;
          // The same state again: parsed now, so only the walk and the rewriting remain.
          const t2 = performance.now();
          P.plainTextOf(state, [{ from: 0, to: text.length }]);
          const ms2 = performance.now() - t2;
          // Visiting every node of that tree and nothing more: the floor of any walk.
          const t3 = performance.now();
          let nodes = 0;
          P.ensureSyntaxTree(state, text.length, 1e9).iterate({ enter: () => { nodes++; } });
          const ms3 = performance.now() - t3;
          // The editor's own parse alone, from a fresh state.
          const t4 = performance.now();
          P.ensureSyntaxTree(P.createEditorState(text, 0, text.length, opts), text.length, 1e9);
          const ms4 = performance.now() - t4;
          // With the command's own budget, from a fresh state: does the parse finish in time?
          const fresh = P.createEditorState(text, 0, text.length, opts);
          if (r >= warmup) {
            copy.push(ms);
            walk.push(ms2);
            visit.push(ms3);
            editorParse.push(ms4);
            nodeCount = nodes;
            inBudget.push(P.plainTextOf(fresh, [{ from: 0, to: text.length }]).complete);
          }
        } else {
          const tree = (side === "bare" ? P.parser : gfm).parse(text);
          const ms = performance.now() - t;
          if (tree.length !== text.length) throw new Error("short parse");
          if (r >= warmup) (side === "bare" ? bare : gfmBare).push(ms);
        }
      }
    }
    done({ bytes: text.length, copy, bare, gfmBare, walk, visit, editorParse, nodeCount, complete, outLen, inBudget });`,
    [BYTES, ROUNDS, WARMUP],
  );
  const c = median(row.copy);
  const b = median(row.bare);
  console.log(`document: ${row.bytes} bytes; plain text ${row.outLen} characters`);
  console.log(`  info: with the command's 500 ms parse budget the copy was complete in ${row.inBudget.filter(Boolean).length} of ${row.inBudget.length} runs`);
  console.log(`plain copy from a fresh state: median ${f(c)} ms (runs ${row.copy.map(f).join(", ")})`);
  console.log(`bare @lezer/markdown parse:    median ${f(b)} ms (runs ${row.bare.map(f).join(", ")})`);
  console.log(`  info: GFM-configured parse median ${f(median(row.gfmBare))} ms; copy on a parsed state median ${f(median(row.walk))} ms; visiting its ${row.nodeCount} nodes median ${f(median(row.visit))} ms`);
  console.log(`  info: the editor's own parse of it (fresh state, its dialect) median ${f(median(row.editorParse))} ms = ${(median(row.editorParse) / b).toFixed(2)}x the bare parse`);
  const ratio = c / b;
  const ok = ratio <= 2 && row.complete;
  console.log(`ratio copy / bare parse: ${ratio.toFixed(2)} (target <= 2.00) ${ok ? "PASS" : "FAIL"}`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await page.close();
}
