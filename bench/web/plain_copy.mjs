// Copying as plain text in the engine the application ships (WebKitGTK's MiniBrowser under Xvfb,
// driven through WebKitWebDriver, in the interface's page against the IPC double): the plain text
// of a whole 1 MB Markdown document holding every element the copy rewrites (headings, emphasis,
// links and empty links, images, bullets, tasks, quotes, callouts, code, rules, math, tables).
//
// Timed as the user meets it: the document is opened the way the editor host opens one (the
// editor's own stack in live mode, cursor at the end, the visible part parsed before the first
// frame, focused), its background parse is let finish, everything is selected, and the time runs
// from the keyboard's call of the command "edit.copyAsPlainText" in the registry until the text is
// handed to the clipboard write. Baseline: a bare @lezer/markdown parse of the same text, in the
// same page and run, in alternating turns — target: median copy <= 2x median parse.
// Information: how long the background parse took to cover the document after opening; the copy's
// function alone on that state; the copy from a state whose parse has not started (its parse run
// to the end; the case of a copy asked for before the background parse is done), the editor's own
// parse alone, visiting every node of the tree, a bare parse with the GitHub-flavoured extensions;
// and a 1 MB document that is one table (against a parse with those extensions, without which it
// is one long paragraph).
//
// The copy code, the editor stack, the registry and the parser are bundled from web/ for the page
// with vite.
// Usage: node bench/web/plain_copy.mjs   (after building web/; needs Xvfb, WebKitWebDriver)

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { openWebKitPage } from "./webkit_page.mjs";

const ROUNDS = 9;
const WARMUP = 2;
const TABLE_ROUNDS = 3;
const BYTES = 1 << 20;

const root = process.env.TW_ROOT ? resolve(process.env.TW_ROOT) : resolve(import.meta.dirname, "../..");
const web = join(root, "web");

/** The copy command with its registry, the editor stack and the bare parser as one script for the page. */
async function bundle() {
  const dir = mkdtempSync(join(tmpdir(), "tw-plain-copy-"));
  const src = (p) => JSON.stringify(join(web, "src", p));
  const pkg = (p) => JSON.stringify(join(web, "node_modules", p));
  try {
    const entry = join(dir, "entry.ts");
    writeFileSync(
      entry,
      [
        `export { createEditorState } from ${src("editor/extensions.ts")};`,
        `export { parseVisible } from ${src("editor/parseAhead.ts")};`,
        `export { plainTextOf } from ${src("editor/format/plainText.ts")};`,
        `export { formatCommands } from ${src("editor/format/commands.ts")};`,
        `export { runCommand, setClipboardWriter } from ${src("lib/commands.ts")};`,
        `export { registerCatalogue } from ${src("commands/catalogue.ts")};`,
        `export { notices } from ${src("lib/notices.ts")};`,
        `export { parser, GFM } from ${pkg("@lezer/markdown/dist/index.js")};`,
        `export { ensureSyntaxTree, syntaxTreeAvailable } from ${pkg("@codemirror/language/dist/index.js")};`,
        `export { EditorView } from ${pkg("@codemirror/view/dist/index.js")};`,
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
    const P = (window.__pc = __twPlainCopy);
    // The command as the application registers it: the feature's behaviour, the catalogue's entry.
    P.registerCatalogue(P.formatCommands(), { insideShell: true });
    // The clipboard write: takes note of the moment and the text it was handed.
    window.__pcWrite = null;
    P.setClipboardWriter((text) => {
      window.__pcWrite = { at: performance.now(), text };
      return Promise.resolve();
    });
    // Where the editor goes: the size of a document editor in a large window.
    const host = document.createElement("div");
    host.style.cssText = "position:fixed;left:0;top:0;width:900px;height:800px;overflow:hidden;z-index:100000;background:white";
    document.body.appendChild(host);
    window.__pcHost = host;
    window.__pcFrame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
    // Opens a text as the editor host does: cursor and view at its end, the visible part parsed for
    // the first frame, focused; resolves with the view once the background parse covers the text.
    window.__pcOpen = async (text, deadlineMs) => {
      const opts = { config: { docPath: "/w/proj/long.md", mode: "live", host: {} }, dark: false };
      const t0 = performance.now();
      const view = new P.EditorView({ state: P.createEditorState(text, text.length, text.length, opts), parent: host });
      view.dispatch({ effects: P.EditorView.scrollIntoView(text.length, { y: "end" }) });
      P.parseVisible(view, text.length);
      view.focus();
      while (!P.syntaxTreeAvailable(view.state, text.length)) {
        if (performance.now() - t0 > deadlineMs) throw new Error("the background parse did not cover the document");
        await window.__pcFrame();
      }
      return { view, parsedAfter: performance.now() - t0 };
    };
    // Select all, let it be drawn, then the command as the keyboard calls it.
    window.__pcCopy = async (view) => {
      view.dispatch({ selection: { anchor: 0, head: view.state.doc.length } });
      await window.__pcFrame();
      window.__pcWrite = null;
      const t = performance.now();
      if (!P.runCommand("edit.copyAsPlainText", { editor: view }, { source: "keyboard" })) throw new Error("the command did not run");
      const w = window.__pcWrite;
      if (!w) throw new Error("nothing was handed to the clipboard write");
      const incomplete = P.notices.notices.some((n) => n.key === "copy.plainIncomplete");
      return { ms: w.at - t, text: w.text, incomplete };
    };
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
    const whole = [{ from: 0, to: text.length }];
    const info = { config: { docPath: null, mode: "live", host: {} }, dark: false };
    const gfm = P.parser.configure(P.GFM);
    const copy = [], walk = [], bare = [], gfmBare = [], parsedAfter = [], fresh = [], visit = [], editorParse = [];
    let nodeCount = 0, outLen = -1, same = true, incomplete = false, freshSame = true;
    try {
      for (let r = 0; r < warmup + rounds; r++) {
        const sides = r % 2 === 0 ? ["copy", "bare", "gfm"] : ["gfm", "bare", "copy"];
        for (const side of sides) {
          if (side === "copy") {
            const { view, parsedAfter: pa } = await window.__pcOpen(text, 60000);
            const res = await window.__pcCopy(view);
            incomplete = incomplete || res.incomplete;
            if (outLen < 0) outLen = res.text.length;
            // The copy's own function on the same state: the walk and the rewriting alone.
            const t0 = performance.now();
            const expected = P.plainTextOf(view.state, whole, 1e9).text;
            const ms0 = performance.now() - t0;
            same = same && res.text === expected;
            // Visiting every node of that tree and nothing more: the floor of any walk.
            const t3 = performance.now();
            let nodes = 0;
            P.ensureSyntaxTree(view.state, text.length, 1e9).iterate({ enter: () => { nodes++; } });
            const ms3 = performance.now() - t3;
            view.destroy();
            // A state whose parse has not started: the copy with its parse run to the end.
            const s1 = P.createEditorState(text, 0, text.length, info);
            const t1 = performance.now();
            const f1 = P.plainTextOf(s1, whole, 1e9);
            const ms1 = performance.now() - t1;
            freshSame = freshSame && f1.complete && f1.text === expected;
            // The editor's own parse alone.
            const s2 = P.createEditorState(text, 0, text.length, info);
            const t2 = performance.now();
            P.ensureSyntaxTree(s2, text.length, 1e9);
            const ms2 = performance.now() - t2;
            if (r >= warmup) {
              copy.push(res.ms);
              walk.push(ms0);
              parsedAfter.push(pa);
              fresh.push(ms1);
              editorParse.push(ms2);
              visit.push(ms3);
              nodeCount = nodes;
            }
          } else {
            const t = performance.now();
            const tree = (side === "bare" ? P.parser : gfm).parse(text);
            const ms = performance.now() - t;
            if (tree.length !== text.length) throw new Error("short parse");
            if (r >= warmup) (side === "bare" ? bare : gfmBare).push(ms);
          }
        }
      }
      done({ bytes: text.length, copy, walk, bare, gfmBare, parsedAfter, fresh, visit, editorParse, nodeCount, outLen, same, incomplete, freshSame });
    } catch (e) {
      done({ error: String(e && e.stack || e) });
    }`,
    [BYTES, ROUNDS, WARMUP],
  );
  if (row.error) throw new Error(row.error);

  // A document that is one long table: each cell's rewriting must not grow with the table.
  const table = await run(
    `const done = arguments[arguments.length - 1];
    const [bytes, rounds] = arguments;
    const P = window.__pc;
    const rows = ["| name | value | link |", "|---|:-:|---|"];
    let size = 0;
    for (let i = 0; size < bytes; i++) {
      const line = "| **a" + i + "** | *b* " + i + " | [c](https://example.com/" + i + ") |";
      rows.push(line);
      size += line.length + 1;
    }
    const text = rows.join("\\n") + "\\n";
    const gfm = P.parser.configure(P.GFM);
    const copy = [], bare = [];
    let lines = 0;
    try {
      for (let r = 0; r < rounds + 1; r++) {
        const { view } = await window.__pcOpen(text, 120000);
        const res = await window.__pcCopy(view);
        view.destroy();
        lines = res.text.split("\\n").length;
        // Without the table extension the text is one long paragraph: the baseline parses tables.
        const t = performance.now();
        gfm.parse(text);
        const ms = performance.now() - t;
        if (r > 0) {
          copy.push(res.ms);
          bare.push(ms);
        }
      }
      done({ bytes: text.length, rows: rows.length, lines, copy, bare });
    } catch (e) {
      done({ error: String(e && e.stack || e) });
    }`,
    [BYTES, TABLE_ROUNDS],
  );
  if (table.error) throw new Error(table.error);

  const c = median(row.copy);
  const b = median(row.bare);
  const fr = median(row.fresh);
  console.log(`document: ${row.bytes} bytes; plain text ${row.outLen} characters${row.same ? "" : " (DIFFERS from the copy's own result on that state)"}`);
  console.log(`  info: after opening, the background parse covered the document in median ${f(median(row.parsedAfter))} ms (runs ${row.parsedAfter.map(f).join(", ")})`);
  console.log(`plain copy, command to clipboard write: median ${f(c)} ms (runs ${row.copy.map(f).join(", ")})`);
  console.log(`bare @lezer/markdown parse:             median ${f(b)} ms (runs ${row.bare.map(f).join(", ")})`);
  console.log(`  info: the copy's function alone on that state (no command, no focus) median ${f(median(row.walk))} ms`);
  console.log(`  info: copy of a state not parsed yet (parse included): median ${f(fr)} ms = ${(fr / b).toFixed(2)}x the bare parse${row.freshSame ? "" : " (DIFFERS or incomplete)"}`);
  console.log(`  info: the editor's own parse alone median ${f(median(row.editorParse))} ms = ${(median(row.editorParse) / b).toFixed(2)}x; visiting its ${row.nodeCount} nodes median ${f(median(row.visit))} ms; GFM-configured parse median ${f(median(row.gfmBare))} ms`);
  const tc = median(table.copy);
  const tb = median(table.bare);
  console.log(`  info: one table of ${table.rows} rows (${table.bytes} bytes, ${table.lines} lines copied): copy median ${f(tc)} ms, GFM-configured parse median ${f(tb)} ms = ${(tc / tb).toFixed(2)}x`);
  const ratio = c / b;
  const ok = ratio <= 2 && row.same && !row.incomplete;
  console.log(`ratio copy / bare parse: ${ratio.toFixed(2)} (target <= 2.00) ${ok ? "PASS" : "FAIL"}${row.incomplete ? " (the copy said its parse was incomplete)" : ""}`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await page.close();
}
