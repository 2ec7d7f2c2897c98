// Benchmarks of the side panels in headless Chromium against the built interface and the IPC
// double, each against a baseline in the same page and the same run:
//  (a) a home of 10,000 files in 1,000 folders: entering it until the file tree is painted (root
//      only, and with every folder open), 100 scroll steps, and opening a folder of 500 entries,
//      against a bare virtualised list (@tanstack/react-virtual) of the same rows;
//  (c) a home-memory write with 20 homes of 200 positions each, against JSON.stringify and
//      localStorage.setItem of that one record.
// The double's listings are answered from a prepared map, so that the in-memory disk's own search
// is not measured. Results are medians of several runs.
//
// Run: node bench/web/panels_bench.mjs (after building web/). Targets: (a) within 1.5x of the bare
// list; (c) within 2x of the plain write.

import { launchBrowser, openPage, serveDist } from "../../e2e/browser-harness.mjs";
import { STARTUP_RESPONSES } from "../../e2e/support/workspace.mjs";

const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const server = await serveDist();
  const browser = await launchBrowser();
  const { page, context } = await openPage(browser, server.url, { double: { responses: STARTUP_RESPONSES } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.waitForFunction(() => window.__twWorkspace?.ws.state.entered && window.__twTreeBench);

  await page.evaluate(() => {
    const ROOT = "/w/big";
    const listings = new Map();
    const top = [];
    for (let d = 0; d < 1000; d++) {
      const dir = `${ROOT}/d${String(d).padStart(4, "0")}`;
      top.push({ name: dir.slice(ROOT.length + 1), path: dir, is_dir: true });
      const files = [];
      for (let f = 0; f < 10; f++) files.push({ name: `n${f}.md`, path: `${dir}/n${f}.md`, is_dir: false });
      listings.set(dir, files);
    }
    const wide = [];
    for (let f = 0; f < 500; f++) wide.push({ name: `w${String(f).padStart(3, "0")}.md`, path: `${ROOT}/wide/w${f}.md`, is_dir: false });
    listings.set(`${ROOT}/wide`, wide);
    top.push({ name: "wide", path: `${ROOT}/wide`, is_dir: true });
    listings.set(ROOT, top);
    listings.set("/w/small", [{ name: "s.md", path: "/w/small/s.md", is_dir: false }]);
    window.__bench = { ROOT, listings, folders: top.filter((e) => e.name !== "wide").map((e) => e.path) };

    const double = window.__twDouble;
    const invoke = double.invoke.bind(double);
    double.invoke = async (cmd, args) => {
      if (cmd === "home_list_dir" && listings.has(args.dir)) {
        await Promise.resolve();
        return listings.get(args.dir);
      }
      if (cmd === "paths_exist") return args.paths.map(() => true);
      if (cmd === "git_root_of") return { path: args.path, root: null };
      if (cmd === "home_refresh" || cmd === "watch_file" || cmd === "unwatch_file") return null;
      return invoke(cmd, args);
    };
    window.__frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    window.__until = (cond) =>
      new Promise((ok, fail) => {
        const end = performance.now() + 20000;
        const step = () => (cond() ? ok() : performance.now() > end ? fail(new Error("timed out")) : requestAnimationFrame(step));
        step();
      });
  });

  /** Rows of the bare list: the root's listing, and each open folder's below it. */
  const rowsScript = (expandAll) => {
    const { ROOT, listings } = window.__bench;
    const out = [];
    for (const e of listings.get(ROOT)) {
      out.push(e.name);
      if (expandAll && e.is_dir && e.name !== "wide") for (const f of listings.get(e.path)) out.push(f.name);
    }
    return out.concat(["", ""]);
  };

  async function treeEnter(expandAll) {
    return page.evaluate(async (expandAll) => {
      const { ws } = window.__twWorkspace;
      const { ROOT, folders } = window.__bench;
      await ws.enterHome("/w/small", { kind: "opened" });
      const memory = {
        root: ROOT,
        kind: "opened",
        tabs: [],
        activePath: null,
        expandedDirs: expandAll ? folders : [],
        regions: { left: { docked: true, open: ["home", "files", "outline"] }, right: { docked: false, open: [] }, folded: [] },
        sidebar: { open: true, width: 224 },
        addedAt: 1,
        lastActive: 1,
      };
      localStorage.setItem("tw.home:" + ROOT, JSON.stringify(memory));
      await window.__frame();
      const want = (expandAll ? 1001 + 10000 + 2 : 1001 + 2) * 24;
      const t0 = performance.now();
      await ws.enterHome(ROOT, { kind: "opened" });
      await window.__until(() => {
        const inner = document.querySelector(`.tw-file-tree[data-tw-tree="${ROOT}"] > div`);
        return inner !== null && parseFloat(inner.style.height) === want && document.querySelector(".tw-tree-row") !== null;
      });
      await window.__frame();
      return performance.now() - t0;
    }, expandAll);
  }

  async function bareEnter(expandAll) {
    const rows = await page.evaluate(rowsScript, expandAll);
    return page.evaluate(async (rows) => {
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:224px;height:800px;z-index:9999;background:#fff";
      document.body.append(host);
      const list = window.__twTreeBench.mount(host);
      const t0 = performance.now();
      list.render(rows);
      await window.__until(() => host.querySelector(".tw-bare-row") !== null);
      await window.__frame();
      const t = performance.now() - t0;
      list.unmount();
      host.remove();
      return t;
    }, rows);
  }

  async function scrolls(selector) {
    return page.evaluate(async (selector) => {
      const el = document.querySelector(selector);
      el.scrollTop = 0;
      await window.__frame();
      const t0 = performance.now();
      for (let i = 0; i < 100; i++) {
        el.scrollTop += 240;
        await new Promise((ok) => requestAnimationFrame(ok));
      }
      await window.__frame();
      return performance.now() - t0;
    }, selector);
  }

  const result = {};
  for (const expandAll of [false, true]) {
    const tree = [];
    const bare = [];
    for (let i = 0; i < RUNS; i++) {
      tree.push(await treeEnter(expandAll));
      bare.push(await bareEnter(expandAll));
    }
    result[expandAll ? "enter, all open" : "enter, root only"] = { tree: median(tree), bare: median(bare) };
  }

  // Scrolling the tree with every folder open, against the bare list of the same rows.
  {
    const tree = [];
    const bare = [];
    for (let i = 0; i < RUNS; i++) tree.push(await scrolls(".tw-file-tree"));
    const rows = await page.evaluate(rowsScript, true);
    await page.evaluate((rows) => {
      const host = document.createElement("div");
      host.id = "bare-host";
      host.style.cssText = "position:fixed;left:0;top:0;width:224px;height:800px;z-index:9999;background:#fff";
      document.body.append(host);
      window.__bareList = window.__twTreeBench.mount(host);
      window.__bareList.render(rows);
    }, rows);
    await page.waitForFunction(() => document.querySelector(".tw-bare-row") !== null);
    for (let i = 0; i < RUNS; i++) bare.push(await scrolls(".tw-bare-list"));
    await page.evaluate(() => {
      window.__bareList.unmount();
      document.getElementById("bare-host").remove();
    });
    result["100 scroll steps"] = { tree: median(tree), bare: median(bare) };
  }

  // Opening the folder of 500 entries.
  {
    const tree = [];
    const bare = [];
    for (let i = 0; i < RUNS; i++) {
      tree.push(
        await page.evaluate(async () => {
          const { ws } = window.__twWorkspace;
          const wide = `${window.__bench.ROOT}/wide`;
          if (ws.state.expandedDirs.includes(wide)) ws.toggleDir(wide);
          const inner = () => document.querySelector(".tw-file-tree > div");
          await window.__until(() => parseFloat(inner().style.height) === (1001 + 10000 + 2) * 24);
          await window.__frame();
          const t0 = performance.now();
          ws.toggleDir(wide);
          await window.__until(() => parseFloat(inner().style.height) === (1001 + 10000 + 500 + 2) * 24);
          await window.__frame();
          return performance.now() - t0;
        }),
      );
      const rows = await page.evaluate(rowsScript, true);
      bare.push(
        await page.evaluate(async (rows) => {
          const { listings, ROOT } = window.__bench;
          const host = document.createElement("div");
          host.style.cssText = "position:fixed;left:0;top:0;width:224px;height:800px;z-index:9999;background:#fff";
          document.body.append(host);
          const list = window.__twTreeBench.mount(host);
          list.render(rows);
          await window.__until(() => host.querySelector(".tw-bare-row") !== null);
          await window.__frame();
          const at = rows.indexOf("wide") + 1;
          const more = [...rows.slice(0, at), ...listings.get(`${ROOT}/wide`).map((e) => e.name), ...rows.slice(at)];
          const t0 = performance.now();
          list.render(more);
          await window.__until(() => parseFloat(host.querySelector(".tw-bare-list > div").style.height) === more.length * 24);
          await window.__frame();
          const t = performance.now() - t0;
          list.unmount();
          host.remove();
          return t;
        }, rows),
      );
    }
    result["open a 500-entry folder"] = { tree: median(tree), bare: median(bare) };
  }

  // (c) A home-memory write with 20 homes of 200 positions.
  {
    const r = await page.evaluate(async () => {
      const { ws } = window.__twWorkspace;
      for (let h = 0; h < 20; h++) {
        const root = `/w/mem${h}`;
        const positions = {};
        for (let p = 0; p < 200; p++) positions[`${root}/n${p}.md`] = { anchor: p, head: p, top: 0 };
        localStorage.setItem(
          "tw.home:" + root,
          JSON.stringify({ root, kind: "opened", tabs: [], activePath: null, expandedDirs: [], sidebar: { open: false, width: 224 }, addedAt: 1, lastActive: h, positions }),
        );
      }
      await ws.enterHome("/w/mem0", { kind: "opened" });
      const N = 300;
      const app = [];
      const plain = [];
      for (let run = 0; run < 5; run++) {
        let t0 = performance.now();
        for (let i = 0; i < N; i++) ws.recordPosition("/w/mem0", `/w/mem0/n${i % 200}.md`, { anchor: run * N + i, head: i, top: 0 });
        app.push((performance.now() - t0) / N);
        const record = JSON.parse(localStorage.getItem("tw.home:/w/mem0"));
        t0 = performance.now();
        for (let i = 0; i < N; i++) {
          record.positions[`/w/mem0/n${i % 200}.md`] = { anchor: run * N + i + 1, head: i, top: 0 };
          localStorage.setItem("tw.home:/w/mem0", JSON.stringify(record));
        }
        plain.push((performance.now() - t0) / N);
      }
      const med = (xs) => [...xs].sort((a, b) => a - b)[2];
      return { tree: med(app), bare: med(plain) };
    });
    result["home-memory write (per write)"] = r;
  }

  let ok = true;
  for (const [name, { tree, bare }] of Object.entries(result)) {
    const ratio = tree / bare;
    const limit = name.startsWith("home-memory") ? 2 : 1.5;
    if (ratio > limit) ok = false;
    console.log(`${name.padEnd(32)} app ${tree.toFixed(2)} ms   baseline ${bare.toFixed(2)} ms   ratio ${ratio.toFixed(2)} (target ≤ ${limit})`);
  }
  await context.close();
  await browser.close();
  await server.close();
  process.exitCode = ok ? 0 : 1;
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
