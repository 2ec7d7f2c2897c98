// Benchmark of the web interface's section engine inside headless Chromium, on the ~10 MB,
// 10,000-heading document of section_doc.mjs. Prints the median time of each operation and the
// ratios against baselines measured in the same run:
//   - index build vs. splitting the text into lines (the floor of any line scan);
//   - the section hash (64-bit FNV-1a on 16-bit limbs) vs. the same hash with a BigInt per byte,
//     and vs. only encoding the text as UTF-8 (TextEncoder);
//   - a cached index lookup vs. building the index.
// Usage: node bench/web/section_bench.mjs   (needs web/node_modules; TW_ROOT optional)

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { HEADINGS, pathOf, sectionDocument } from "./section_doc.mjs";

const root = process.env.TW_ROOT ? resolve(process.env.TW_ROOT) : resolve(import.meta.dirname, "../..");
const require = createRequire(join(root, "web", "package.json"));
const ts = require("typescript");
const { chromium } = require("playwright-core");

const source = readFileSync(join(root, "web", "src", "lib", "sections.ts"), "utf8");
const engine = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
}).outputText;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run"],
});

try {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><title>section bench</title>");
  await page.addScriptTag({
    type: "module",
    content: `${engine}\nwindow.__engine = { sectionIndex, sectionHash, readSection, planSectionWrite };`,
  });
  await page.waitForFunction(() => window.__engine !== undefined);

  const doc = sectionDocument();
  const target = pathOf(Math.floor(HEADINGS / 2) + 3); // "Part 5001::Chapter 5002::Notes", mid-document
  const results = await page.evaluate(
    ({ doc, target, headings }) => {
      const { sectionIndex, sectionHash, readSection, planSectionWrite } = window.__engine;
      const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      // The page clock is coarse (0.1 ms), so fast operations are timed in batches.
      const time = (runs, fn, batch = 1) => {
        const out = [];
        for (let r = 0; r < runs; r++) {
          const t0 = performance.now();
          for (let b = 0; b < batch; b++) fn(r * batch + b);
          out.push((performance.now() - t0) / batch);
        }
        return median(out);
      };
      // Two texts that differ in their last character, so alternating defeats the one-text cache.
      const docs = [doc, doc.slice(0, -1) + " "];
      const index = sectionIndex(doc);
      if (index.sections.length !== headings) throw new Error(`indexed ${index.sections.length} headings`);

      function bigintFnv(text) {
        let h = 0xcbf29ce484222325n;
        for (const b of new TextEncoder().encode(text)) {
          h ^= BigInt(b);
          h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
        }
        return h.toString(16).padStart(16, "0");
      }
      if (bigintFnv(doc) !== sectionHash(doc)) throw new Error("hash disagrees with the BigInt reference");

      const r = {};
      r.bytes = new TextEncoder().encode(doc).length;
      r.splitLines = time(9, (i) => docs[i % 2].split("\n").length);
      r.indexBuild = time(9, (i) => sectionIndex(docs[i % 2]));
      sectionIndex(doc);
      r.indexCached = time(21, () => sectionIndex(doc), 10000);
      r.readSection = time(21, () => readSection(doc, target), 1000);
      r.readNotesOrdinal = time(21, () => readSection(doc, "Notes#1234"), 100);
      r.encodeOnly = time(9, () => new TextEncoder().encode(doc).length);
      r.hashLimbs = time(9, () => sectionHash(doc));
      r.hashBigint = time(3, () => bigintFnv(doc));
      const base = readSection(doc, target).baseHash;
      r.writeAppend = time(5, () => planSectionWrite(doc, { heading: target, operation: "append", content: "new line", baseHash: base }));
      return r;
    },
    { doc, target, headings: HEADINGS },
  );

  const ms = (v) => (v < 0.01 ? `${(v * 1000).toFixed(3)} µs` : `${v.toFixed(3)} ms`);
  console.log(`document: ${(results.bytes / 1e6).toFixed(2)} MB UTF-8, ${HEADINGS} headings (Chromium ${browser.version()})`);
  for (const [k, v] of Object.entries(results)) if (k !== "bytes") console.log(`${k.padEnd(18)} ${ms(v)}`);
  console.log("ratios (same run):");
  console.log(`  index build / split into lines        ${(results.indexBuild / results.splitLines).toFixed(2)}`);
  console.log(`  cached index / index build            ${(results.indexCached / results.indexBuild).toExponential(2)}`);
  console.log(`  hash (limbs) / hash (BigInt per byte) ${(results.hashLimbs / results.hashBigint).toFixed(3)}`);
  console.log(`  hash (limbs) / UTF-8 encode only      ${(results.hashLimbs / results.encodeOnly).toFixed(2)}`);
  console.log(`  hash throughput                       ${(results.bytes / 1e6 / (results.hashLimbs / 1000)).toFixed(0)} MB/s`);
} finally {
  await browser.close();
}
