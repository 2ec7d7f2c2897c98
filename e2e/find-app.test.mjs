// End to end on the real application under a private Xvfb with a temporary HOME: Ctrl+F opens the
// find panel while the focus is on the tab bar, and a file with a lone CR keeps it through an
// autosave, with the same section hash whether an agent reads the live buffer or the file on disk.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, openXdoSession, readText, waitFor } from "./support/real_app.mjs";
import { startMcp } from "./support/mcp.mjs";

const { twick, skip } = appUnderTest();

let s;

after(async () => {
  await s?.close();
});

const read = readText;

/** The section engines' content hash: 64-bit FNV-1a over the UTF-8 bytes, 16 hex digits. */
function fnv(text) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, "utf8")) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, "0");
}

let folder;

test("Ctrl+F after a click on the tab bar opens the find panel", { timeout: 120_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-find-e2e-" });
  folder = path.join(s.home, "notes-folder");
  fs.mkdirSync(folder);
  const hay = path.join(folder, "hay.md");
  fs.writeFileSync(hay, "# Hay\n\nneedle one\nneedle two\n");
  await s.launch(hay);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }

  // The editor first, then the empty part of the tab bar beside the tab: the focus leaves the editor.
  s.click(700, 300);
  s.click(450, 20);
  // Ctrl+F opens the panel with the focus in its find field; Enter selects a match; Escape closes
  // the panel and gives the editor the focus, so the next key replaces the selected match. Without
  // the panel none of these keys would reach the document.
  s.key("ctrl+f");
  s.type("needle");
  s.key("Return");
  s.key("Escape");
  s.type("X");
  await waitFor("the replaced match on disk", () => read(hay).includes("X"), 15000);
  assert.ok(
    ["# Hay\n\nX one\nneedle two\n", "# Hay\n\nneedle one\nX two\n"].includes(read(hay)),
    `${JSON.stringify(read(hay))}\n${s.output()}`,
  );
});

test("a lone CR survives an autosave, and the live buffer and the file give one hash", { timeout: 120_000 }, async (t) => {
  if (skip || s?.skip || !s?.win) {
    t.skip(skip || s?.skip || "the application did not start");
    return;
  }
  const cr = path.join(folder, "cr.md");
  fs.writeFileSync(cr, "a\r# B\nbody\n");
  await s.open(cr);

  s.click(700, 300);
  s.key("ctrl+End");
  s.type("typed");
  await waitFor("the typed text on disk", () => read(cr).includes("typed"), 15000);
  const text = "a\r# B\nbody\ntyped";
  assert.equal(read(cr), text, s.output());

  const server = startMcp(twick, s.env, 15000);
  s.adopt(server.child);
  await server.init();

  // The document is the active one: the window answers from its live buffer.
  assert.equal(s.status()?.active, cr);
  const live = await server.tool("read_section", { path: cr });
  assert.equal(live.isError, false, JSON.stringify(live.value));
  assert.equal(live.value.content, text);
  assert.deepEqual(live.value.outline, []);
  assert.equal(live.value.baseHash, fnv(text));
  const liveB = await server.tool("read_section", { path: cr, heading: "B" });
  assert.equal(liveB.isError, true, JSON.stringify(liveB.value));

  // Closed: the native side reads the file.
  s.key("ctrl+w");
  await waitFor("the tab closed", () => {
    const status = s.status();
    return status !== null && status.active !== cr && !JSON.stringify(status.tabs ?? []).includes(cr);
  }, 15000);
  const disk = await server.tool("read_section", { path: cr });
  assert.equal(disk.isError, false, JSON.stringify(disk.value));
  assert.equal(disk.value.baseHash, live.value.baseHash);
  assert.deepEqual(disk.value.outline, live.value.outline);
  assert.equal(read(cr), text);
});
