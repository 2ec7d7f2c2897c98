// End to end on the real application under a private Xvfb: what an input method gets of a long
// paragraph. GTK loads a probe input-method module (e2e/support/im_probe.c, built here): GTK's own
// simple input method that asks for the surrounding text at every key press and writes down what
// the web view hands it. With the caret at the end of a 100,000-character paragraph, no surrounding
// text over 256 UTF-16 units reaches it, what does reach it is valid UTF-8 and the window that ends
// at the caret, and the input method still composes "é" from Ctrl+Shift+U e 9 Space (the character
// lands in the file).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, have, openXdoSession, readText, waitFor } from "./support/real_app.mjs";

const { root, skip: baseSkip } = appUnderTest();
const gtkQuery = "/usr/lib/x86_64-linux-gnu/libgtk-3-0/gtk-query-immodules-3.0";
const skip =
  baseSkip ||
  (!have("cc") || spawnSync("pkg-config", ["--exists", "gtk+-3.0"]).status !== 0
    ? "no C compiler or GTK development files to build the probe input method"
    : !fs.existsSync(gtkQuery)
      ? "gtk-query-immodules-3.0 is not installed"
      : false);

let s;

after(async () => {
  await s?.close();
});

/** Builds the probe module into `dir` and writes the module cache naming it; the cache's path. */
function buildProbe(dir) {
  const so = path.join(dir, "im-twprobe.so");
  const flags = spawnSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0"], { encoding: "utf8" }).stdout.trim().split(/\s+/);
  const cc = spawnSync("cc", ["-shared", "-fPIC", "-o", so, path.join(root, "e2e/support/im_probe.c"), ...flags], { encoding: "utf8" });
  assert.equal(cc.status, 0, cc.stderr);
  const cache = spawnSync(gtkQuery, [so], { encoding: "utf8" });
  assert.equal(cache.status, 0, cache.stderr);
  assert.match(cache.stdout, /"twprobe"/);
  const file = path.join(dir, "immodules.cache");
  fs.writeFileSync(file, cache.stdout);
  return file;
}

const utf16Units = (s) => s.length;

test("the input method gets at most 256 units around the caret of a long paragraph and still composes", { skip, timeout: 120_000 }, async (t) => {
  s = await openXdoSession({ prefix: "tw-ime-e2e-" });
  const probeDir = path.join(s.home, "probe");
  fs.mkdirSync(probeDir);
  const probeLog = path.join(probeDir, "surrounding.jsonl");
  // The application inherits these through appEnv.
  process.env.GTK_IM_MODULE_FILE = buildProbe(probeDir);
  process.env.GTK_IM_MODULE = "twprobe";
  process.env.TW_IM_PROBE_LOG = probeLog;

  // Three-byte and astral characters among ASCII, so the window's cuts meet multi-byte characters
  // and surrogate pairs.
  let paragraph = "";
  for (let i = 0; utf16Units(paragraph) < 100_000; ++i) paragraph += `字w${String(i).padStart(5, "0")}😀 `;
  paragraph = paragraph.trimEnd();
  const folder = path.join(s.home, "notes");
  fs.mkdirSync(folder);
  const doc = path.join(folder, "long.md");
  const head = "# Long\n\n";
  fs.writeFileSync(doc, head + paragraph);

  await s.launch(doc);
  if (s.skip) return t.skip(s.skip);
  // Without a window manager the window takes the keyboard focus from the X server directly.
  s.xdo("windowfocus", "--sync", s.win);
  s.click(700, 300);
  s.key("ctrl+End");
  // GTK's hexadecimal entry: Ctrl+Shift+U, the digits, Space.
  s.key("--delay", "80", "ctrl+shift+u", "e", "9", "space");
  await waitFor("the composed character on disk", () => readText(doc).endsWith("é"), 20000).catch((e) => {
    throw new Error(`${e.message}: the file ends ${JSON.stringify(readText(doc).slice(-40))}; probe: ${readText(probeLog).split("\n").length - 1} calls, ${readText(probeLog).slice(-300)}; app: ${s.output().slice(-800)}`);
  });
  assert.equal(readText(doc), head + paragraph + "é", "one character composed, nothing else typed");

  // One more key after the edit: the input method asks again and is handed the text with "é".
  s.key("End");
  const read = () =>
    readText(probeLog)
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  await waitFor("the composed character in the surrounding text", () => read().some((c) => c.text && Buffer.from(c.text, "base64").toString("utf8").endsWith("é")), 20000).catch(() => {});
  const lines = read();
  assert.ok(lines.some((c) => c.created), "the probe input method is the one in use");
  const calls = lines.filter((c) => !c.created).map((c) => ({ ...c, text: Buffer.from(c.text, "base64").toString("utf8") }));
  assert.ok(calls.length > 0, `the input method was handed surrounding text; log: ${s.output().slice(-1500)}`);
  for (const c of calls) {
    assert.ok(c.units >= 0, `valid UTF-8 reaches the input method (${c.bytes} bytes)`);
    assert.ok(c.units <= 256, `a surrounding text of ${c.units} units reached the input method`);
    assert.ok(c.cursor >= 0 && c.cursor <= c.bytes, `the caret ${c.cursor} lies inside the text of ${c.bytes} bytes`);
  }
  // The paragraph itself reached the input method, cut to the window that ends at the caret: at
  // most 224 units before it (223 when the 224th would be half of a surrogate pair), before and
  // after the composition.
  for (const [what, whole] of [
    ["before", paragraph],
    ["after", paragraph + "é"],
  ]) {
    const seen = calls.findLast((c) => c.text.length > 0 && whole.endsWith(c.text) && c.text.endsWith(whole.slice(-1)));
    assert.ok(seen, `the end of the paragraph ${what} the composition reached the input method: ${JSON.stringify(calls.slice(-3))}`);
    assert.equal(seen.cursor, seen.bytes, "the caret stands at the window's end");
    assert.ok(seen.units === 224 || seen.units === 223, `224 units before the caret, got ${seen.units}`);
  }
});
