// The live preview in the application's own web engine, under a private Xvfb with a temporary
// HOME: WebKitWebDriver starts the application with `--automation`, `twick open` shows a document
// with a table, a link and solid-colour images referenced relatively, percent-encoded, as a file:
// URL, by absolute path, from outside the folder and missing. The grid, the link and the images of
// the folder render (counted in a screenshot by colour); a table cell edited in place reaches the
// file on disk through the autosave.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appUnderTest, readText, waitFor, waitShown } from "./support/real_app.mjs";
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
});
