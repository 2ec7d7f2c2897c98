// End to end on the real application under a private Xvfb with a temporary HOME, driven with
// xdotool and read through WebKitWebDriver: text typed with every tab closed becomes today's note
// in a pinned tab; in the file tree a note is created, a file renamed and another moved to the
// Trash, each checked on disk and in the tree; the outline lists a document's headings; `twick
// open` of an image shows it in the viewer (on the page and on the screen). Screenshots of the
// tree, the outline and the viewer, each taken once its content is drawn, are kept in
// e2e/artifacts.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { appStatus, appUnderTest, readText, waitFor, waitShown, xdotool, xdoWindow } from "./support/real_app.mjs";
import { solidPng } from "./support/png.mjs";
import { openAppSession, until as poll, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, twick, skip: appSkip } = appUnderTest();
const skip = appSkip || (!fs.existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);

// A solid magenta picture, a colour the interface never draws, so that the viewer's image can be
// counted in a screenshot.
const MAGENTA = [255, 0, 255];
const PHOTO = { w: 160, h: 120 };

/** How many pixels of the colour [r, g, b] a PNG holds, and where they are (ImageMagick). */
function pixelsOf(file, [r, g, b]) {
  const [w, h] = spawnSync("identify", ["-format", "%w %h", file], { encoding: "utf8" }).stdout.split(" ").map(Number);
  const px = spawnSync("convert", [file, "-alpha", "off", "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 }).stdout;
  let n = 0;
  let x0 = w;
  let x1 = -1;
  for (let i = 0; i + 2 < px.length; i += 3) {
    if (px[i] !== r || px[i + 1] !== g || px[i + 2] !== b) continue;
    n++;
    const x = (i / 3) % w;
    x0 = Math.min(x0, x);
    x1 = Math.max(x1, x);
  }
  return { n, x0, x1, w, h };
}

// The frame's geometry with the left region docked at its default width, below the window's menu
// bar: a 40 px top bar, the folded Homes panel's 28 px head, the Files panel's head, then 24 px rows.
const MENU_BAR = 25;
const LEFT_WIDTH = 224;
const TOGGLE = [26, MENU_BAR + 20];
const FILES_HEAD_Y = MENU_BAR + 40 + 28 + 14;
const NEW_NOTE_X = LEFT_WIDTH - 1 - 8 - 24 * 2 - 4 * 2 - 12;
const rowY = (i) => MENU_BAR + 40 + 28 + 28 + 24 * i + 12;

let real;

after(async () => {
  await real?.close();
});

/** Repeats a pointer-and-keys step until its effect shows (the panels arrive lazily). */
async function until(what, step, done, tries = 5) {
  for (let i = 0; i < tries; i++) {
    step();
    try {
      await poll(what, done, 4000);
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

test("typed text with no tab open, the file tree's create, rename and delete, the outline and the viewer", { timeout: 180_000, skip }, async () => {
  real = await openAppSession({
    bin,
    prefix: "tw-panels-e2e-",
    prepare: (home) => {
      const proj = path.join(home, "proj");
      fs.mkdirSync(proj);
      fs.writeFileSync(path.join(proj, "a.md"), "# Alpha\n\ntext\n\n## Beta\n\nmore\n");
      fs.writeFileSync(path.join(proj, "old.md"), "old\n");
      fs.writeFileSync(path.join(proj, "photo.png"), solidPng(MAGENTA, PHOTO.w, PHOTO.h));
      fs.writeFileSync(path.join(proj, "trashme.md"), "bye\n");
      fs.mkdirSync(path.join(home, "Tarnwick"));
      fs.writeFileSync(path.join(home, "Tarnwick", "first.md"), "first\n");
    },
  });
  const home = real.home;
  const env = real.appEnv;
  const run = (body) => real.run(body);
  const status = () => appStatus({ twick, env });
  const open = async (doc) => {
    const r = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
    assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
    await waitShown({ twick, env, doc });
  };
  const shot = (name) => {
    const dir = path.join(root, "e2e/artifacts");
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, name);
    assert.equal(spawnSync("import", ["-window", "root", file], { env }).status, 0, `screenshot ${name}`);
    return file;
  };
  /** The names of the file tree's rows, top down. */
  const treeRows = () => run(`return [...document.querySelectorAll(".tw-tree-row")].map((r) => r.textContent.trim());`);
  const proj = path.join(home, "proj");
  const scratch = path.join(home, "Tarnwick");
  const first = path.join(scratch, "first.md");

  await poll("the application's socket", () => status()?.folder !== undefined, 30_000);
  await open(first);
  const win = await waitFor("the main window", () => xdotool(env, "search", "--onlyvisible", "--name", "Tarnwick").split("\n").filter(Boolean)[0], 20_000);
  xdotool(env, "windowactivate", "--sync", win);
  const s = xdoWindow(env, win);

  // Every tab closed, then text typed into the empty editor: today's note holds it, in a tab of
  // its own that is pinned (not the preview tab a next opening would replace).
  await until(
    "no tab left",
    () => s.key("ctrl+w"),
    () => (status()?.tabs ?? ["x"]).length === 0,
    10,
  );
  s.click(420, 90);
  s.type("hello");
  const note = path.join(scratch, `${today()}.md`);
  await waitFor("today's note holding the text", () => readText(note) === "hello", 20000);
  await waitFor("its tab", () => (status()?.tabs ?? []).some((t) => (t.path ?? t) === note), 10000);
  const noteTab = await poll("the note's tab drawn", () =>
    run(`const t = [...document.querySelectorAll(".tw-tab")].find((e) => e.getAttribute("data-path") === ${JSON.stringify(note)});
      return t ? { pinned: t.getAttribute("data-pinned"), italic: getComputedStyle(t).fontStyle, tabs: document.querySelectorAll(".tw-tab").length } : null;`),
  );
  assert.deepEqual(noteTab, { pinned: "true", italic: "normal", tabs: 1 });

  // The project's home, its left region docked, the tree's rows drawn.
  const a = path.join(proj, "a.md");
  await open(a);
  s.click(TOGGLE[0], TOGGLE[1]);
  await poll("the tree's rows", async () => (await treeRows()).join(",") === "a.md,old.md,photo.png,trashme.md");
  shot("panels-docked.png");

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
  await poll("the tree showing the new note, its name field gone", async () =>
    (await treeRows()).join(",") === "a.md,fresh.md,old.md,photo.png,trashme.md" && (await run(`return document.querySelector(".tw-name-field") === null;`)),
  );
  shot("panels-tree.png");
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
  await poll("the tree without the deleted file", async () => (await treeRows()).join(",") === "a.md,fresh.md,photo.png,renamed.md");

  // The outline of a document with headings: both rows drawn, the second indented.
  await open(a);
  const outline = await poll("the outline's rows", () =>
    run(`const rows = [...document.querySelectorAll(".tw-outline-row")];
      return rows.length === 2 ? rows.map((r) => ({ text: r.textContent.trim(), left: r.querySelector("span").getBoundingClientRect().left })) : null;`),
  );
  assert.deepEqual(outline.map((r) => r.text), ["Alpha", "Beta"]);
  assert.ok(outline[1].left > outline[0].left, JSON.stringify(outline));
  shot("panels-outline.png");

  // An image opened with twick shows in the viewer beside the text, the document staying active.
  const photo = path.join(proj, "photo.png");
  const activeBefore = status()?.active;
  assert.equal(activeBefore, a);
  const shown = spawnSync(twick, ["open", photo], { env, encoding: "utf8", timeout: 20000 });
  assert.equal(shown.status, 0, `${shown.stdout}${shown.stderr}`);
  const viewer = await poll("the image loaded in the viewer", () =>
    run(`const img = document.querySelector(".tw-viewer-image img");
      const failed = document.querySelector(".tw-viewer-failed");
      if (failed) return { failed: failed.textContent };
      return img && img.complete && img.naturalWidth > 0
        ? { alt: img.alt, natural: [img.naturalWidth, img.naturalHeight], shown: [img.getBoundingClientRect().width, img.getBoundingClientRect().height] } : null;`),
  ).catch(async (e) => {
    throw new Error(`${e.message}: ${await run(`return document.querySelector(".tw-viewer-image, .tw-viewer-empty, .tw-viewer-failed")?.outerHTML ?? "no viewer";`)}`);
  });
  assert.deepEqual(viewer, { alt: "photo.png", natural: [PHOTO.w, PHOTO.h], shown: [PHOTO.w, PHOTO.h] });
  assert.equal(status()?.active, activeBefore);
  // On the screen: the whole picture, right of the editor's column.
  const counted = await poll("the picture on the screen", () => {
    const got = pixelsOf(shot("panels-viewer.png"), MAGENTA);
    // Edges that fall between pixels may blend with the background.
    return got.n >= PHOTO.w * PHOTO.h * 0.95 && got.n <= PHOTO.w * PHOTO.h ? got : null;
  }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(pixelsOf(path.join(root, "e2e/artifacts/panels-viewer.png"), MAGENTA))}`);
  });
  assert.ok(counted.x0 > counted.w / 2, JSON.stringify(counted));
});
