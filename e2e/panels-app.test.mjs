// End to end on the real application under a private Xvfb with a temporary HOME: text typed with
// every tab closed becomes today's note in a pinned tab; in the file tree a note is created, a file
// renamed and another moved to the Trash, each checked on disk; `twick open` of an image shows it
// in the viewer. Screenshots of the tree, the outline and the viewer are kept in e2e/artifacts.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, openXdoSession, readText, waitFor } from "./support/real_app.mjs";

const { twick, skip } = appUnderTest();

// A 64×48 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAZElEQVR4nO3PUQkAIBTAwBfHOMY2liH8OITBAtzm7PV1wwUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY8dgGMoQDivq/y5gAAAABJRU5ErkJggg==",
  "base64",
);

// The frame's geometry with the left region docked at its default width, below the window's menu
// bar: a 40 px top bar, the folded Homes panel's 28 px head, the Files panel's head, then 24 px rows.
const MENU_BAR = 25;
const LEFT_WIDTH = 224;
const TOGGLE = [26, MENU_BAR + 20];
const FILES_HEAD_Y = MENU_BAR + 40 + 28 + 14;
const NEW_NOTE_X = LEFT_WIDTH - 1 - 8 - 24 * 2 - 4 * 2 - 12;
const rowY = (i) => MENU_BAR + 40 + 28 + 28 + 24 * i + 12;

let s;

after(async () => {
  await s?.close();
});

/** Repeats a pointer-and-keys step until its effect shows (the panels arrive lazily). */
async function until(what, step, done, tries = 5) {
  for (let i = 0; i < tries; i++) {
    step();
    try {
      await waitFor(what, done, 4000);
      return;
    } catch (e) {
      if (i === tries - 1) throw e;
    }
  }
}

function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

test("typed text with no tab open, and the file tree's create, rename and delete, on disk", { timeout: 180_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-panels-e2e-" });
  const home = s.home;
  const proj = path.join(home, "proj");
  fs.mkdirSync(proj);
  fs.writeFileSync(path.join(proj, "a.md"), "# Alpha\n\ntext\n\n## Beta\n\nmore\n");
  fs.writeFileSync(path.join(proj, "old.md"), "old\n");
  fs.writeFileSync(path.join(proj, "photo.png"), PNG);
  fs.writeFileSync(path.join(proj, "trashme.md"), "bye\n");
  const scratch = path.join(home, "Tarnwick");
  fs.mkdirSync(scratch);
  const first = path.join(scratch, "first.md");
  fs.writeFileSync(first, "first\n");

  await s.launch(first);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }

  // Every tab closed, then text typed into the empty editor: today's note holds it, pinned.
  await until(
    "no tab left",
    () => s.key("ctrl+w"),
    () => (s.status()?.tabs ?? ["x"]).length === 0,
    10,
  );
  s.click(420, 90);
  s.type("hello");
  const note = path.join(scratch, `${today()}.md`);
  await waitFor("today's note holding the text", () => readText(note) === "hello", 20000);
  await waitFor("its tab", () => (s.status()?.tabs ?? []).includes(note), 10000);

  // The project's home, its left region docked.
  const a = path.join(proj, "a.md");
  await s.open(a);
  s.click(TOGGLE[0], TOGGLE[1]);
  s.shot("panels-docked.png");

  // A new note from the Files head: its name field takes "fresh".
  await until(
    "the new note on disk",
    () => {
      s.click(NEW_NOTE_X, FILES_HEAD_Y);
      s.type("fresh");
      s.key("Return");
    },
    () => fs.existsSync(path.join(proj, "fresh.md")),
  );
  s.shot("panels-tree.png");

  // Rows now: a.md, fresh.md, old.md, photo.png, trashme.md. Rename old.md from its menu.
  await until(
    "old.md renamed",
    () => {
      s.click(60, rowY(2), 3);
      s.key("Tab", "Return");
      s.type("renamed");
      s.key("Return");
    },
    () => fs.existsSync(path.join(proj, "renamed.md")) && !fs.existsSync(path.join(proj, "old.md")),
  );
  // The file itself moved (a step repeated before the menu was up may have typed into a document).
  assert.ok(readText(path.join(proj, "renamed.md")).startsWith("old\n"));

  // Rows now: a.md, fresh.md, photo.png, renamed.md, trashme.md. Move trashme.md to the Trash.
  await until(
    "trashme.md in the Trash",
    () => {
      s.click(60, rowY(4), 3);
      s.key("Tab", "Tab", "Tab", "Tab", "Return");
      s.key("Return");
    },
    () => !fs.existsSync(path.join(proj, "trashme.md")),
  );
  assert.equal(readText(path.join(home, ".local/share/Trash/files/trashme.md")), "bye\n");
  s.shot("panels-outline.png");

  // An image opened with twick shows in the viewer beside the text.
  const photo = path.join(proj, "photo.png");
  const activeBefore = s.status()?.active;
  const shown = spawnSync(twick, ["open", photo], { env: s.env, encoding: "utf8", timeout: 20000 });
  assert.equal(shown.status, 0, `${shown.stdout}${shown.stderr}`);
  // The document beside it stays the active one.
  assert.equal(s.status()?.active, activeBefore, s.output());
  s.shot("panels-viewer.png");
});
