// Memory per opened document in the engine the application ships: the real application under a
// private Xvfb, started by WebKitWebDriver with `--automation`, documents opened from outside with
// `twick open`. Memory is that of the application's whole process tree (the application and every
// descendant: WebKit's web and network processes among them), read from /proc/<pid>/smaps_rollup,
// as USS (pages only this tree maps) and PSS (its proportional share of shared pages); never summed
// RSS.
//
// Steps: one small document; then four 5 MB documents of varied Markdown (generated from a seed),
// each opened while the previous ones stay open in their tabs. After each open: until the page
// reports it as the active document, its end is on the screen and the visible lines are styled,
// and the page answers two animation frames in a row; then a garbage collection of the page's
// JavaScript heap when the engine offers one to automation (JavaScriptCore's `$vm.gc()`, which
// needs JSC_useDollarVM=1, set here, and an engine built to accept it: WebKitGTK 2.50 is not, and
// the benchmark then says that no collection was forced; provoking one with short-lived garbage
// grows the engine's heap more than it frees), and then memory is sampled every second until two samples in a row differ by less than
// 1 MiB (at most 90 s). Printed: USS and PSS after each step, the growth of each step, and each
// further 5 MB document: (USS with four - USS with the first) / 3, which evens out collections
// that land in one step or the next.
// Target: each further 5 MB document <= 30 MiB of USS.
//
// Usage: node bench/web/memory_webkit.mjs [--runs N] [--seed S] [--env NAME=VALUE ...]
//        TW_APP_BIN=<build>/bin/tarnwick (default build/bin/tarnwick); TW_APP_BIN_BASE=<other
//        build>/bin/tarnwick runs that build too, alternating with the first, run for run.

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { appUnderTest } from "../../e2e/support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "../../e2e/support/webdriver.mjs";

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const RUNS = Number(opt("--runs", "1"));
const SEED = Number(opt("--seed", "1515"));
const DOC_BYTES = 5 * 1024 * 1024;
// Extra environment of the application's processes, for experiments: --env NAME=VALUE (repeatable).
const extraEnv = Object.fromEntries(args.flatMap((a, i) => (a === "--env" ? [args[i + 1].split(/=(.*)/s).slice(0, 2)] : [])));

const { bin } = appUnderTest();
const builds = [["build", bin]];
if (process.env.TW_APP_BIN_BASE) builds.unshift(["base", process.env.TW_APP_BIN_BASE]);
for (const [, b] of builds) {
  for (const need of [b, join(dirname(b), "twick"), WEBDRIVER]) {
    if (!existsSync(need)) {
      console.error(`missing ${need}`);
      process.exit(2);
    }
  }
}

/** A small seeded generator (mulberry32). */
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = (
  "the of and a to in is you that it he was for on are as with his they at be this have from or one " +
  "had by word but not what all were we when your can said there use an each which she do how their " +
  "if will up other about out many then them these so some her would make like him into time has look " +
  "two more write go see number no way could people my than first water been call who oil its now find " +
  "long down day did get come made may part über café naïve 日本語 テキスト"
).split(" ");

/** About `bytes` of Markdown of every common kind: headings, paragraphs with inline markup, lists,
 * quotes, fenced code, tables, links and images, rules; different for every seed. */
function markdown(bytes, seed) {
  const r = rng(seed);
  const pick = (a) => a[Math.floor(r() * a.length)];
  const words = (n) => Array.from({ length: n }, () => pick(WORDS)).join(" ");
  const inline = () => {
    const w = words(3 + Math.floor(r() * 12));
    switch (Math.floor(r() * 8)) {
      case 0: return `*${w}*`;
      case 1: return `**${w}**`;
      case 2: return `\`${pick(WORDS)}()\``;
      case 3: return `[${w}](notes/${pick(WORDS)}-${Math.floor(r() * 999)}.md)`;
      case 4: return `~~${w}~~`;
      default: return w;
    }
  };
  const para = () => Array.from({ length: 2 + Math.floor(r() * 6) }, inline).join(" ") + ".\n\n";
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    let block;
    const k = r();
    if (i % 25 === 0) block = `${"#".repeat(1 + Math.floor(r() * 4))} ${words(2 + Math.floor(r() * 5))} ${i}\n\n`;
    else if (k < 0.45) block = para();
    else if (k < 0.6) block = Array.from({ length: 2 + Math.floor(r() * 6) }, () => `${r() < 0.5 ? "-" : "1."} ${inline()}\n`).join("") + "\n";
    else if (k < 0.68) block = `> ${para()}`;
    else if (k < 0.76) block = "```js\n" + Array.from({ length: 3 + Math.floor(r() * 8) }, () => `const ${pick(WORDS)}_${i} = ${Math.floor(r() * 1e6)}; // ${words(4)}\n`).join("") + "```\n\n";
    else if (k < 0.84) {
      const cols = 2 + Math.floor(r() * 4);
      const row = () => `| ${Array.from({ length: cols }, () => words(2)).join(" | ")} |\n`;
      block = row() + `|${" --- |".repeat(cols)}\n` + Array.from({ length: 2 + Math.floor(r() * 6) }, row).join("") + "\n";
    } else if (k < 0.88) block = `![${words(2)}](images/${pick(WORDS)}.png)\n\n`;
    else if (k < 0.9) block = "---\n\n";
    else block = `- [${r() < 0.5 ? " " : "x"}] ${inline()}\n- [ ] ${inline()}\n\n`;
    parts.push(block);
    size += Buffer.byteLength(block);
  }
  return parts.join("");
}

/** The application process and all its descendants, by their parent links in /proc. */
function treeOf(pid) {
  const children = new Map();
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(e));
    } catch {
      // Ended meanwhile.
    }
  }
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(children.get(p) ?? []));
  }
  return out;
}

/** {uss, pss} of the tree in KiB, and each process's USS by its command name. */
function treeMemory(pid) {
  let uss = 0;
  let pss = 0;
  const each = [];
  for (const p of treeOf(pid)) {
    let text;
    let comm = "?";
    try {
      text = readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      comm = readFileSync(`/proc/${p}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
    const u = field("Private_Clean") + field("Private_Dirty");
    uss += u;
    pss += field("Pss");
    each.push(`${comm}:${(u / 1024).toFixed(0)}`);
  }
  return { uss, pss, each: each.join(" ") };
}

const mib = (kib) => (kib / 1024).toFixed(1);

/** Samples every second until two samples in a row differ by less than 1 MiB of USS. */
async function settled(pid) {
  let prev = treeMemory(pid);
  const end = Date.now() + 90_000;
  for (;;) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = treeMemory(pid);
    if (Math.abs(now.uss - prev.uss) < 1024 || Date.now() > end) return { ...now, stable: Math.abs(now.uss - prev.uss) < 1024 };
    prev = now;
  }
}

// The documents, written once and shared by every run.
const docDir = join("/tmp", `tw-mem-docs-${SEED}`);
mkdirSync(docDir, { recursive: true });
const small = join(docDir, "small.md");
if (!existsSync(small)) writeFileSync(small, "# Small\n\nA *small* document with a [link](a.md).\n");
const large = [1, 2, 3, 4].map((k) => {
  const file = join(docDir, `large${k}.md`);
  if (!existsSync(file)) writeFileSync(file, markdown(DOC_BYTES, SEED * 10 + k) + `\nLast line of large${k}\n`);
  return file;
});

async function runOnce(name, appBin) {
  const real = await openAppSession({ bin: appBin, prefix: "tw-mem-bench-", env: { JSC_useDollarVM: "1", ...extraEnv } });
  const twick = join(dirname(appBin), "twick");
  const rows = [];
  try {
    const pid = await until("the application's process", () => {
      const out = spawnSync("sh", ["-c", `pgrep -u ${process.getuid()} -x tarnwick`], { encoding: "utf8" }).stdout;
      return out.split("\n").filter(Boolean).map(Number).find((p) => {
        try {
          return readFileSync(`/proc/${p}/environ`, "utf8").split("\0").includes(`HOME=${real.home}`);
        } catch {
          return false;
        }
      });
    });
    const gc = await real.run(`return typeof $vm !== "undefined" && typeof $vm.gc === "function";`);
    const open = async (file, lastWords) => {
      const opened = spawnSync(twick, ["open", file], { env: real.appEnv, encoding: "utf8", timeout: 60_000 });
      if (opened.status !== 0) throw new Error(`twick open ${file}: ${opened.stdout}${opened.stderr}`);
      // Shown, its end on the screen, the visible lines styled, two frames in a row answered.
      await until(`${file} shown and styled`, () =>
        real.page(`
          const lines = [...document.querySelectorAll(".cm-content .cm-line")];
          const scroller = document.querySelector(".cm-scroller");
          if (!scroller) return false;
          const box = scroller.getBoundingClientRect();
          const visible = lines.filter((l) => { const r = l.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom && l.textContent.length > 0; });
          if (!visible.some((l) => l.textContent.includes(${JSON.stringify(lastWords)}))) return false;
          const styled = visible.every((l) => !/[*\`\\[#>|]/.test(l.textContent) || l.querySelector("span, a, code, strong, em"));
          if (!styled) return false;
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          return true;`),
        120_000,
      );
      if (gc) await real.run(`$vm.gc(); return true;`);
      return settled(pid);
    };
    const base = await open(small, "small");
    rows.push({ what: "small document", ...base });
    let prev = base;
    for (const [k, file] of large.entries()) {
      const m = await open(file, `Last line of large${k + 1}`);
      rows.push({ what: `+ 5 MB document ${k + 1}`, ...m, growth: m.uss - prev.uss, growthPss: m.pss - prev.pss });
      prev = m;
    }
    console.log(`${name} (${appBin}): $vm.gc ${gc ? "available, run after each open" : "not offered: no forced collection"}`);
    for (const r of rows) {
      console.log(
        `  ${r.what.padEnd(20)} USS ${mib(r.uss).padStart(7)} MiB  PSS ${mib(r.pss).padStart(7)} MiB` +
          (r.growth !== undefined ? `  growth USS ${mib(r.growth).padStart(6)} MiB  PSS ${mib(r.growthPss).padStart(6)} MiB` : "") +
          (r.stable ? "" : "  (not stable after 90 s)") +
          `   [${r.each}]`,
      );
    }
    return rows;
  } finally {
    await real.close();
  }
}

const results = new Map(builds.map(([n]) => [n, []]));
for (let run = 0; run < RUNS; run++) {
  for (const [name, appBin] of run % 2 ? [...builds].reverse() : builds) {
    results.get(name).push(await runOnce(name, appBin));
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const [name, runs] of results) {
  const growths = runs.flatMap((rows) => rows.filter((r) => r.growth !== undefined).map((r) => r.growth));
  const last = runs.map((rows) => rows.at(-1).uss);
  const first = runs.map((rows) => rows[0].uss);
  // Each further document: from the first 5 MB document shown to the fourth, per document.
  const further = runs.map((rows) => (rows.at(-1).uss - rows[1].uss) / (rows.length - 2));
  console.log(
    `${name}: small document USS median ${mib(median(first))} MiB; with four 5 MB documents ${mib(median(last))} MiB ` +
      `(runs: ${last.map(mib).join(", ")}); first 5 MB document ${mib(median(runs.map((rows) => rows[1].growth)))} MiB; ` +
      `each further 5 MB document ${mib(median(further))} MiB (runs: ${further.map(mib).join(", ")}; target <= 30 MiB); ` +
      `single steps ${growths.map(mib).join(", ")}`,
  );
}
