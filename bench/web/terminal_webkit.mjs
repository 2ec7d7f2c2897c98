// Terminal output into a WebKitGTK page: the real application under a private Xvfb, started by
// WebKitWebDriver with `--automation`. Through the page's IPC bridge a shell session is opened and
// attached to a byte channel whose page side decodes and counts every chunk, so the bytes go the
// whole way: pseudo-terminal, pump, ring, the GTK channel (its calls in flight and the pump held
// back while the page lags) and the page. Timed in the page, from the write of the command until
// its end marker has been decoded there.
// Baseline, in the same run: the same command on a bare pseudo-terminal read in 8192-byte reads
// (`bench_terminal --bare`). Target: page / bare >= 0.8.
//   - 100 MB of random bytes (`head -c` of a random file);
//   - 20 MB of `yes`.
// Usage: node bench/web/terminal_webkit.mjs
//        TW_APP_BIN=<build>/bin/tarnwick (default build/bin/tarnwick); the baseline is
//        <build>/bench/bench_terminal beside it (TW_BENCH_TERMINAL to name another).

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { closeSync, existsSync, openSync, writeSync } from "node:fs";
import { dirname, join } from "node:path";
import { appUnderTest } from "../../e2e/support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "../../e2e/support/webdriver.mjs";

const { bin } = appUnderTest();
const bare = process.env.TW_BENCH_TERMINAL ?? join(dirname(dirname(bin)), "bench/bench_terminal");
for (const need of [bin, bare, WEBDRIVER]) {
  if (!existsSync(need)) {
    console.error(`missing ${need}`);
    process.exit(2);
  }
}

const CHANNEL = 515151;
const real = await openAppSession({
  bin,
  prefix: "tw-term-bench-",
  env: { SHELL: "/bin/sh" },
  prepare: (home) => {
    const fd = openSync(join(home, "random.bin"), "w");
    for (let i = 0; i < 100; i++) writeSync(fd, randomBytes(1 << 20));
    closeSync(fd);
  },
});
const { home } = real;
const random = join(home, "random.bin");
try {
  await real.wd("POST", `/session/${real.session}/timeouts`, { script: 600_000 });
  // Runs `body` (which may await `call(cmd, args)`) in the page and answers its result.
  const page = (body) => real.page(body);

  // The page's side of the channel: every chunk decoded and counted; the time at which the marker
  // `want` first shows in the decoded stream.
  await until("the page's bridge", () =>
    page(`if (!window.webkit?.messageHandlers?.tw) return false;
      const b = (window.__twBench = { bytes: 0, tail: "", want: null, t0: 0, t1: 0 });
      const ch = window.__twChannel;
      window.__twChannel = (id, chunk) => {
        if (id !== ${CHANNEL}) return ch && ch(id, chunk);
        const text = atob(chunk);
        b.bytes += text.length;
        b.tail = (b.tail + text).slice(-64);
        if (b.want && !b.t1 && b.tail.includes(b.want)) b.t1 = performance.now();
      };
      return true;`),
  );
  const meta = await page(
    `return await call("terminal_open", { home: ${JSON.stringify(home)}, profile: "shell", resume: false });`,
  );
  if (!meta || meta.failed) throw new Error(`terminal_open: ${JSON.stringify(meta)}`);
  await page(`await call("terminal_attach", { id: ${meta.id}, output: { __channel: ${CHANNEL} } }); return true;`);

  // Types `command` followed by an echo of a marker, and answers the bytes and seconds until the
  // marker reached the page.
  let n = 0;
  const run = async (command) => {
    n += 1;
    const marker = `end-${n}-$((20+22))`;
    const want = `end-${n}-42`;
    await page(`const b = window.__twBench;
      b.want = ${JSON.stringify(want)}; b.t1 = 0; b.bytes = 0; b.t0 = performance.now();
      await call("terminal_write", { id: ${meta.id}, data: ${JSON.stringify(`${command}; echo ${marker}\r`)} });
      return true;`);
    const r = await until(`${want} in the page`, () =>
      page(`const b = window.__twBench; return b.t1 ? { bytes: b.bytes, ms: b.t1 - b.t0 } : null;`),
      600_000,
    );
    return { bytes: r.bytes, secs: r.ms / 1000 };
  };
  await run("echo ready");

  for (const [what, command] of [
    ["100 MB random (head -c)", `head -c 100000000 ${random}`],
    ["20 MB of yes", "yes | head -c 20000000"],
  ]) {
    const b = JSON.parse(spawnSync(bare, ["--bare", command], { encoding: "utf8" }).stdout);
    const p = await run(command);
    const bareMb = b.bytes / 1e6 / b.secs;
    const pageMb = p.bytes / 1e6 / p.secs;
    console.log(
      `${what.padEnd(26)} bare ${bareMb.toFixed(1).padStart(7)} MB/s (${b.bytes} bytes)   ` +
        `page ${pageMb.toFixed(1).padStart(7)} MB/s (${p.bytes} bytes)   ratio ${(pageMb / bareMb).toFixed(2)}`,
    );
  }
} finally {
  await real.close();
}
