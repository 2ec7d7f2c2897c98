// Spelling in the real application under a private Xvfb with a temporary HOME: WebKitWebDriver
// starts it with `--automation` and `check_spelling` on, `twick open` shows a document with one
// misspelt word among correctly spelt ones, and the system dictionary (through Enchant) marks that
// word alone in live mode. A right click on it offers the checker's own guesses; choosing one
// replaces the word, and Ctrl+S puts it in the file. Switched off in the settings panel, the mark
// goes and a right click offers no guesses; switched on again, it comes back. The same in a table:
// the open cell editor marks its word, and a guess chosen there reaches the cell and the file.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appUnderTest, readText, waitFor, waitShown } from "./support/real_app.mjs";
import { elementId, openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, twick, skip: appSkip } = appUnderTest();
const artifacts = join(root, "e2e/artifacts");

// Where the system's Enchant providers find an en_US dictionary (Hunspell's and the older MySpell
// folders); the native side always asks for en_US.
const DICTIONARIES = ["/usr/share/hunspell", "/usr/share/myspell", "/usr/share/myspell/dicts"];
const haveEnUs = DICTIONARIES.some((d) => existsSync(join(d, "en_US.dic")) && existsSync(join(d, "en_US.aff")));
const skip =
  appSkip ||
  (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false) ||
  (!haveEnUs ? `no en_US dictionary in ${DICTIONARIES.join(", ")} (scripts/setup.sh installs one)` : false);

const MISSPELT = "recieve";
// An emoji (two UTF-16 units) before the word, so that the offsets the two sides exchange must
// count UTF-16 units to land on it; an apostrophe and a capital in words that are right.
const SENTENCE = `We will \u{1F4E6} ${MISSPELT} the parcel on Monday, so don't open it.`;
const TEXT = ["# Weekly notes", "", SENTENCE, "", "The garden looks lovely in the morning light.", ""].join("\n");

const ESCAPE = "\uE00C";
const CONTROL = "\uE009";

describe("spelling in the application", { skip }, () => {
  let real;
  const wd = (...a) => real.wd(...a);
  const run = (body) => real.run(body);
  const settingsFile = () => real.settingsFile();
  const stored = () => real.storedSettings();
  const find = (css) => real.find(css);
  const click = (css) => real.click(css);
  const keys = (...seq) =>
    wd("POST", `/session/${real.session}/actions`, {
      actions: [{ type: "key", id: "keyboard", actions: [...seq.map((k) => ({ type: "keyDown", value: k })), ...seq.reverse().map((k) => ({ type: "keyUp", value: k }))] }],
    });
  /** Where the first occurrence of `word` in the main editor's text is drawn: the middle of it, in viewport pixels. */
  const wordPoint = (word) =>
    run(`const walker = document.createTreeWalker(document.querySelector(".tw-editor-host .cm-content"), NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.data.indexOf(${JSON.stringify(word)});
        if (at < 0) continue;
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + ${word.length});
        const box = r.getBoundingClientRect();
        return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
      }
      return null;`);
  /** A press of the secondary button on `word` in the editor, as a pointer would. */
  const rightClick = async (word) => {
    const at = await until(`"${word}" drawn`, () => wordPoint(word));
    await wd("POST", `/session/${real.session}/actions`, {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", origin: "viewport", x: at.x, y: at.y },
            { type: "pointerDown", button: 2 },
            { type: "pointerUp", button: 2 },
          ],
        },
      ],
    });
    await wd("DELETE", `/session/${real.session}/actions`);
  };
  /** The marked words of the main editor, in document order. */
  const marked = () => run(`return [...document.querySelectorAll(".tw-editor-host .cm-content .tw-spell-miss")].map((e) => e.textContent);`);
  const waitMarked = (words, what) =>
    until(what, async () => JSON.stringify(await marked()) === JSON.stringify(words), 20_000).catch(async (e) => {
      throw new Error(`${e.message}: marked ${JSON.stringify(await marked())}`);
    });
  /** Opens the editor menu on `word` and answers its item labels. */
  const menuOn = async (word) => {
    await rightClick(word);
    await until("the editor menu", () => run(`return document.querySelector(".tw-context-menu") !== null;`));
    return run(`return [...document.querySelectorAll('.tw-context-menu [role="menuitem"]')].map((e) => e.textContent.trim());`);
  };
  const closeMenu = async () => {
    await keys(ESCAPE);
    await until("the menu closed", () => run(`return document.querySelector(".tw-context-menu") === null;`));
  };
  const spellingSwitch = '.tw-settings-row[data-row="spelling"] [role="switch"]';
  /** Flips the settings panel's spelling switch and waits for settings.json to hold `on`. */
  const switchSpelling = async (on) => {
    await click(".tw-settings-gear");
    await until("the settings read", () => run(`return document.querySelector('.tw-settings[data-known="true"]') !== null;`));
    assert.equal(await run(`return document.querySelector(${JSON.stringify(spellingSwitch)}).getAttribute("aria-checked");`), String(!on));
    await click(spellingSwitch);
    await until(`check_spelling ${on} in settings.json`, () => stored()?.check_spelling === on);
    await keys(ESCAPE);
    await until("the panel closed", () => run(`return document.querySelector(".tw-settings") === null;`));
  };

  before(async () => {
    real = await openAppSession({
      bin,
      prefix: "tw-spell-e2e-",
      prepare: (home) => {
        const dir = join(home, ".config/com.fenwold.tarnwick");
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, "settings.json"), JSON.stringify({ check_spelling: true }));
      },
    });
  });

  after(() => real?.close());

  it("marks the misspelt word alone, offers the checker's guesses and writes the chosen one to the file", { timeout: 150_000 }, async () => {
    const folder = join(real.home, "notes");
    mkdirSync(folder, { recursive: true });
    const doc = join(folder, "weekly.md");
    writeFileSync(doc, TEXT);

    const env = real.appEnv;
    await until("the application's socket", () => /"running":true/.test(spawnSync(twick, ["status", "--json"], { env, encoding: "utf8", timeout: 10000 }).stdout), 30_000);
    const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
    assert.equal(opened.status, 0, `${opened.stdout}${opened.stderr}`);
    await waitShown({ twick, env, doc });
    await until("the editor in live mode", () => run(`return document.querySelector('.tw-editor-host[data-mode="live"] .cm-content') !== null;`));

    // The native side offers spelling: a dictionary loaded.
    const caps = await real.page(`return await call("capabilities");`);
    assert.equal(caps?.spellCheck, true, JSON.stringify(caps));

    await waitMarked([MISSPELT], `only "${MISSPELT}" marked`);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "spell-app-mark.png"), Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));

    // What the checker itself guesses for the word, asked straight (under a number no editor uses).
    const from = SENTENCE.indexOf(MISSPELT);
    const guesses = await real.page(`return await call("spell_suggestions", { doc: 4000000000, paragraph: ${JSON.stringify(SENTENCE)}, from: ${from}, to: ${from + MISSPELT.length} });`);
    assert.ok(Array.isArray(guesses) && guesses.length > 0 && guesses.length <= 5, JSON.stringify(guesses));
    assert.ok(guesses.includes("receive"), JSON.stringify(guesses));

    // Off in the settings panel: the mark goes, and a right click on the word offers no guesses.
    await switchSpelling(false);
    await waitMarked([], "no mark with spelling off");
    const plain = await menuOn(MISSPELT);
    assert.ok(plain.length > 0 && !plain.some((label) => guesses.includes(label)), JSON.stringify(plain));
    await closeMenu();
    // On again: the word is checked anew without reopening the document.
    await switchSpelling(true);
    await waitMarked([MISSPELT], `"${MISSPELT}" marked again`);

    // The menu leads with the checker's guesses, in its order.
    const items = await menuOn(MISSPELT);
    assert.deepEqual(items.slice(0, guesses.length), guesses, JSON.stringify(items));
    writeFileSync(join(artifacts, "spell-app-menu.png"), Buffer.from(await wd("GET", `/session/${real.session}/screenshot`), "base64"));
    const rows = await wd("POST", `/session/${real.session}/elements`, { using: "css selector", value: '.tw-context-menu [role="menuitem"]' });
    const row = rows[guesses.indexOf("receive")];
    const rowId = elementId(row);
    assert.equal(await wd("GET", `/session/${real.session}/element/${rowId}/text`), "receive");
    await wd("POST", `/session/${real.session}/element/${rowId}/click`, {});
    const fixed = SENTENCE.replace(MISSPELT, "receive");
    await until("the word replaced in the editor", () => run(`return [...document.querySelectorAll(".cm-content .cm-line")].some((l) => l.textContent === ${JSON.stringify(fixed)});`));
    await waitMarked([], "no mark left");

    await keys(CONTROL, "s");
    const expected = TEXT.replace(SENTENCE, fixed);
    await waitFor("the replaced word in the file", () => readText(doc) === expected, 20_000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(readText(doc))}`);
    });
  });
  it("marks a misspelt word in an open table cell and replaces it there and in the file", { timeout: 120_000 }, async () => {
    const doc = join(real.home, "notes", "table.md");
    const text = ["Stock list.", "", "| item | count |", "|------|-------|", `| one ${MISSPELT} box | 3 |`, "", "End of list.", ""].join("\n");
    writeFileSync(doc, text);
    const env = real.appEnv;
    const opened = spawnSync(twick, ["open", doc], { env, encoding: "utf8", timeout: 20000 });
    assert.equal(opened.status, 0, `${opened.stdout}${opened.stderr}`);
    await waitShown({ twick, env, doc });
    await until("the table drawn", () => run(`return document.querySelectorAll(".tw-table-cell").length === 4;`));
    // A rendered cell is not checked; the open cell editor is.
    await click('.tw-table-cell[data-row="1"][data-col="0"]');
    await until("the cell editor focused", () => run(`return document.activeElement?.closest('.tw-table-cell-editing[data-row="1"][data-col="0"]') != null;`));
    await until("the mark in the cell", () =>
      run(`return JSON.stringify([...document.querySelectorAll(".tw-table-cell-editing .tw-spell-miss")].map((e) => e.textContent)) === ${JSON.stringify(JSON.stringify([MISSPELT]))};`),
    );
    assert.deepEqual(await marked(), [MISSPELT]);

    const items = await menuOn(MISSPELT);
    const at = items.indexOf("receive");
    assert.ok(at >= 0 && at < 5, JSON.stringify(items));
    const rows = await wd("POST", `/session/${real.session}/elements`, { using: "css selector", value: '.tw-context-menu [role="menuitem"]' });
    await wd("POST", `/session/${real.session}/element/${elementId(rows[at])}/click`, {});
    await until("the word replaced in the cell", () => run(`return document.querySelector(".tw-table-cell-editing .cm-content")?.textContent === "one receive box";`));
    await waitMarked([], "no mark left");

    await keys(CONTROL, "s");
    // The cell editor is still open: the row keeps its width until the table is left.
    const expected = text.replace(`| one ${MISSPELT} box |`, "| one receive box |");
    await waitFor("the replaced word in the file", () => readText(doc) === expected, 20_000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(readText(doc))}`);
    });
  });
});
