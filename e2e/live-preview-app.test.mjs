// The live preview in the application's own web engine, under a private Xvfb with a temporary
// HOME: WebKitWebDriver starts the application with `--automation`, `twick open` shows a document
// with a table, a link and solid-colour images referenced relatively, percent-encoded, as a file:
// URL, by absolute path, from outside the folder and missing. The grid, the link and the images of
// the folder render (counted in a screenshot by colour); a table cell edited in place reaches the
// file on disk through the autosave; the red image's resize handle, found on the screen by its
// pixels and dragged with xdotool at content zoom 1 and 1.5, writes the new width into the file.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appUnderTest, readText, waitFor, waitShown, xdotool } from "./support/real_app.mjs";
import { solidPng } from "./support/png.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, twick, skip: appSkip } = appUnderTest();
const skip = appSkip || (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);
const artifacts = join(root, "e2e/artifacts");

// Colours far from anything the interface draws.
const COLOURS = { red: [255, 0, 0], green: [0, 255, 0], blue: [0, 0, 255], yellow: [255, 255, 0], magenta: [255, 0, 255], cyan: [0, 255, 255] };

/** A solid-colour PNG of 60×30 pixels, unless told otherwise. */
const png = (rgb, w = 60, h = 30) => solidPng(rgb, w, h);

/** How many pixels of each colour a PNG holds (ImageMagick's histogram). */
function colourCounts(file) {
  const out = spawnSync("convert", [file, "-alpha", "off", "-format", "%c", "histogram:info:-"], { encoding: "utf8" }).stdout;
  const counts = {};
  for (const [name, [r, g, b]] of Object.entries(COLOURS)) {
    const re = new RegExp(`^\\s*(\\d+):\\s*\\(\\s*${r},\\s*${g},\\s*${b}\\b`, "m");
    const m = re.exec(out);
    counts[name] = m ? Number(m[1]) : 0;
  }
  return counts;
}

/** The pixels of a PNG as {w, h, px} (3 bytes a pixel, rows top down), read with ImageMagick. */
function rgbOf(file) {
  const [w, h] = spawnSync("identify", ["-format", "%w %h", file], { encoding: "utf8" }).stdout.split(" ").map(Number);
  const px = spawnSync("convert", [file, "-alpha", "off", "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 }).stdout;
  assert.equal(px.length, w * h * 3, `pixels of ${file}`);
  return { w, h, px };
}

/** The bounding box {x0, y0, x1, y1, n} (x1, y1 exclusive) of the pixels where `hit(i)` holds, i the byte offset; null when none. */
function boxWhere({ w, h }, hit, area = { x0: 0, y0: 0, x1: w, y1: h }) {
  let box = null;
  for (let y = Math.max(0, area.y0); y < Math.min(h, area.y1); y++) {
    for (let x = Math.max(0, area.x0); x < Math.min(w, area.x1); x++) {
      if (!hit((y * w + x) * 3)) continue;
      box ??= { x0: x, y0: y, x1: x + 1, y1: y + 1, n: 0 };
      box.x0 = Math.min(box.x0, x);
      box.y0 = Math.min(box.y0, y);
      box.x1 = Math.max(box.x1, x + 1);
      box.y1 = Math.max(box.y1, y + 1);
      box.n++;
    }
  }
  return box;
}

describe("live preview in the application", { skip }, () => {
  let real;
  let home;
  const wd = (...a) => real.wd(...a);
  const run = (body) => real.run(body);

  before(async () => {
    real = await openAppSession({ bin, prefix: "tw-live-e2e-" });
    home = real.home;
  });

  after(() => real?.close());

  it("renders a table, a link and the folder's images; a cell edited in place reaches the file", { timeout: 120_000 }, async () => {
    const folder = join(home, "notes");
    mkdirSync(join(folder, "img"), { recursive: true });
    mkdirSync(join(home, "outside"), { recursive: true });
    writeFileSync(join(folder, "red.png"), png(COLOURS.red));
    writeFileSync(join(folder, "my pic.png"), png(COLOURS.green));
    writeFileSync(join(folder, "img", "blue.png"), png(COLOURS.blue));
    writeFileSync(join(folder, "yellow.png"), png(COLOURS.yellow));
    writeFileSync(join(home, "outside", "magenta.png"), png(COLOURS.magenta));
    const doc = join(folder, "doc.md");
    const text = [
      "# Preview",
      "See [the docs](https://example.com/docs) here.",
      "| name | value |\n|---|---|\n| one | 1 |",
      "![red](red.png) ![green](my%20pic.png) ![blue](file://" + join(folder, "img", "blue.png") + ")",
      "![yellow](" + join(folder, "yellow.png") + ") ![magenta](../outside/magenta.png) ![cyan](cyan.png)",
      "end",
    ].join("\n\n");
    writeFileSync(doc, text);

    const env = real.appEnv;
    await until("the application's socket", () => /"running":true/.test(spawnSync(twick, ["status", "--json"], { env, encoding: "utf8", timeout: 10000 }).stdout), 30_000);
    const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
    assert.equal(opened.status, 0, `${opened.stdout}${opened.stderr}`);
    await waitShown({ twick, env, doc });

    // Cursor at the end, so that nothing shows its source.
    await until("the editor", () => run(`return document.querySelector(".cm-content") !== null;`));
    await until("the preview drawn", () =>
      run(`return document.querySelectorAll(".tw-table-cell").length === 4 && document.querySelectorAll("img.tw-image, .tw-image-broken").length === 5;`),
    ).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await run(`return [document.querySelectorAll(".tw-table-cell").length, [...document.querySelectorAll(".cm-line")].map((l) => l.textContent), [...document.querySelectorAll("img")].map((i) => i.src)];`))}`);
    });
    await until("four images loaded and one failed", () =>
      run(`const imgs = [...document.querySelectorAll("img.tw-image")];
        return imgs.filter((i) => i.complete && i.naturalWidth > 0).length === 4 && document.querySelectorAll(".tw-image-broken").length === 1;`),
    );
    const seen = await run(`return {
      cells: [...document.querySelectorAll(".tw-table-cell")].map((c) => c.textContent),
      links: [...document.querySelectorAll(".cm-content [data-tw-href]")].map((e) => e.getAttribute("data-tw-href")),
      anchors: document.querySelectorAll(".cm-content a").length,
      lines: [...document.querySelectorAll(".cm-line")].map((l) => l.textContent),
    };`);
    assert.deepEqual(seen.cells, ["name", "value", "one", "1"]);
    assert.deepEqual(seen.links, ["https://example.com/docs"]);
    assert.equal(seen.anchors, 0);
    // The heading's marks are hidden; the image outside the folder stays source.
    assert.ok(seen.lines.includes("Preview"), JSON.stringify(seen.lines));
    assert.ok(seen.lines.some((l) => l.includes("![magenta](../outside/magenta.png)")), JSON.stringify(seen.lines));

    mkdirSync(artifacts, { recursive: true });
    const shot = join(artifacts, "live-preview-app.png");
    writeFileSync(shot, Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));
    const counts = colourCounts(shot);
    for (const c of ["red", "green", "blue", "yellow"]) assert.ok(counts[c] >= 60 * 30 * 0.9, `${c}: ${JSON.stringify(counts)}`);
    for (const c of ["magenta", "cyan"]) assert.equal(counts[c], 0, `${c}: ${JSON.stringify(counts)}`);

    // A press on a cell opens its editor in place; typing goes into the file.
    const cell = await wd("POST", `/session/${real.session}/element`, { using: "css selector", value: '.tw-table-cell[data-row="1"][data-col="0"]' });
    await wd("POST", `/session/${real.session}/element/${Object.values(cell)[0]}/click`, {});
    await until("the cell editor focused", () => run(`return document.activeElement?.closest(".tw-table-cell-editing") !== null && document.activeElement?.closest(".tw-table-cell-editing") !== undefined;`));
    const active = await wd("GET", `/session/${real.session}/element/active`);
    await wd("POST", `/session/${real.session}/element/${Object.values(active)[0]}/value`, { text: " more" });
    await waitFor("the cell's text on disk", () => readText(doc).includes("| one more | 1 |"), 20_000);
    writeFileSync(join(artifacts, "live-preview-app-cell.png"), Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));
    // Everything else of the file is as it was.
    assert.equal(readText(doc), text.replace("| one | 1 |", "| one more | 1 |"));
  });

  // At zoom 1 the 60×30 image is under 32 px high, so its handle sits beside its right edge; at
  // 1.5 (90×45 on the screen) the handle is on the image, and the label is the width divided by
  // the zoom.
  for (const setZoom of [1, 1.5]) {
    it(`dragging the red image's handle 100 px at zoom ${setZoom} writes its new width into the file`, { timeout: 120_000 }, async (t) => {
      const env = real.appEnv;
      const zoomNow = () => run(`return Number(getComputedStyle(document.documentElement).getPropertyValue("--tw-content-zoom") || 1);`);
      if ((await zoomNow()) !== setZoom) {
        const win = xdotool(env, "search", "--onlyvisible", "--name", "Tarnwick").split("\n").filter(Boolean)[0];
        assert.ok(win, "the application's window");
        xdotool(env, "windowactivate", "--sync", win);
        // One step of 0.1 a key press, each waited for.
        while ((await zoomNow()) < setZoom) {
          const was = await zoomNow();
          xdotool(env, "key", "--window", win, "ctrl+equal");
          await until(`the content zoom above ${was}`, async () => (await zoomNow()) > was, 5_000);
        }
        assert.equal(await zoomNow(), setZoom);
      }
      const folder = join(home, `resize-${setZoom}`);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, "red.png"), png(COLOURS.red));
      const doc = join(folder, "doc.md");
      const text = "# Resize\n\nBefore ![red](red.png) after.\n\nend";
      writeFileSync(doc, text);
      const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
      assert.equal(opened.status, 0, `${opened.stdout}${opened.stderr}`);
      await waitShown({ twick, env, doc });
      const imgOf = `[...document.querySelectorAll("img.tw-image")].find((i) => i.src.endsWith("red.png"))`;
      const page = await until("the red image loaded", () =>
        run(`const img = ${imgOf};
          return img && img.complete && img.naturalWidth > 0 && img.closest(".tw-image-frame").querySelector(".tw-image-handle")
            ? { css: img.getBoundingClientRect().width, natural: img.naturalWidth, dpr: window.devicePixelRatio } : null;`),
      );
      // With no size in the label the image shows at its natural width times the content zoom.
      const zoom = page.css / page.natural;
      assert.ok(Math.abs(zoom - setZoom) < 0.01, `shown ${page.css} px of ${page.natural} at zoom ${setZoom}`);

      // The whole X screen: its pixels are the coordinates xdotool moves the pointer to.
      const shotDir = mkdtempSync(join(tmpdir(), "tw-live-drag-"));
      t.after(() => rmSync(shotDir, { recursive: true, force: true }));
      const screen = (name) => {
        const file = join(shotDir, name);
        const r = spawnSync("import", ["-window", "root", file], { env });
        assert.equal(r.status, 0, String(r.stderr));
        return rgbOf(file);
      };
      const isRed = (px) => (i) => px[i] === 255 && px[i + 1] === 0 && px[i + 2] === 0;
      // The pointer is moved away first, so that nothing is hovered in the picture taken before.
      xdotool(env, "mousemove", "0", "799");
      const before = await until("the red image on the screen", () => {
        const shot = screen("before.png");
        const red = boxWhere(shot, isRed(shot.px));
        return red && red.x1 - red.x0 === Math.round(page.css * page.dpr) ? { shot, red } : null;
      });
      const { red } = before;
      assert.ok(Math.abs(red.y1 - red.y0 - 30 * zoom * page.dpr) <= 1, `red box ${JSON.stringify(red)}`);
      // Hovering the image shows its handle: the pixels that change near the image are the handle.
      const cy = Math.round((red.y0 + red.y1) / 2);
      xdotool(env, "mousemove", String(Math.round((red.x0 + red.x1) / 2)), String(cy));
      const near = { x0: red.x0 - 4, y0: red.y0 - 4, x1: red.x1 + 24, y1: red.y1 + 4 };
      const handle = await until("the resize handle shown", () => {
        const now = screen("hover.png");
        const a = before.shot.px;
        const b = now.px;
        const changed = boxWhere(now, (i) => Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 60, near);
        // The handle is 12 px square at full opacity; wait until it has faded in.
        return changed && changed.n >= 100 && changed.x1 - changed.x0 >= 10 * page.dpr ? changed : null;
      });
      assert.ok(handle.x0 >= red.x1 - 16 * page.dpr && handle.y1 >= red.y1 - 4, `handle ${JSON.stringify(handle)} beside the image's lower right corner ${JSON.stringify(red)}`);

      // Press on the handle's middle, move 100 px to the right in steps, release.
      const hx = Math.round((handle.x0 + handle.x1) / 2);
      const hy = Math.round((handle.y0 + handle.y1) / 2);
      xdotool(env, "mousemove", String(hx), String(hy));
      xdotool(env, "mousedown", "1");
      for (let dx = 10; dx <= 100; dx += 10) xdotool(env, "mousemove", String(hx + dx), String(hy));
      await until("the resize under way", () => run(`return ${imgOf}.closest(".tw-image-frame").getAttribute("data-tw-resizing");`));
      xdotool(env, "mouseup", "1");

      const written = await waitFor("the new width in the file", () => /!\[red\|(\d+)\]\(red\.png\)/.exec(readText(doc)), 20_000);
      const width = Number(written[1]);
      t.diagnostic(`red image ${page.css} px wide at zoom ${zoom}, written as ${written[0]}`);
      // The label holds the displayed width in image pixels: the old one plus the 100 screen pixels,
      // divided by the content zoom.
      const expected = (page.css + 100 / page.dpr) / zoom;
      assert.ok(Math.abs(width - expected) <= 2, `written width ${width}, expected about ${expected} (zoom ${zoom}, old ${page.css} px)`);
      assert.equal(readText(doc), text.replace("![red](red.png)", `![red|${width}](red.png)`));
      // The image is drawn at that width.
      await until("the image redrawn at its new width", async () => Math.abs((await run(`return ${imgOf}.getBoundingClientRect().width;`)) - width * zoom) < 1);
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(join(artifacts, `live-preview-app-resized-${setZoom}.png`), Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));
    });
  }
});
