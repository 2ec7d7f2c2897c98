// The settings panel in the real application under a private Xvfb with a temporary HOME:
// WebKitWebDriver starts it with `--automation`, the gear of the top bar opens the panel, and a
// preference switched there is written to settings.json in that HOME, keeping what the file held,
// and is still in force after the application has been started again.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { appUnderTest } from "./support/real_app.mjs";
import { openAppSession, until, WEBDRIVER } from "./support/webdriver.mjs";

const { bin, skip: appSkip } = appUnderTest();
const skip = appSkip || (!existsSync(WEBDRIVER) ? `missing ${WEBDRIVER}` : false);
const ESCAPE = "\uE00C";

describe("settings in the application", { skip }, () => {
  let real;
  const wd = (...a) => real.wd(...a);
  const run = (body) => real.run(body);
  const settingsFile = () => real.settingsFile();
  const stored = () => real.storedSettings();
  const click = (css) => real.click(css);
  const residentSwitch = '.tw-settings-row[data-row="resident"] [role="switch"]';
  const openPanel = async () => {
    await until("the interface", () => run(`return document.querySelector(".tw-editor-area")?.dataset.contentVisible === "true";`), 30_000);
    await click(".tw-settings-gear");
    await until("the settings read", () => run(`return document.querySelector('.tw-settings[data-known="true"]') !== null;`));
    return run(`return document.querySelector(${JSON.stringify(residentSwitch)}).getAttribute("aria-checked");`);
  };

  before(async () => {
    real = await openAppSession({ bin, prefix: "tw-settings-e2e-" });
  });

  after(() => real?.close());

  it("writes a switched preference to settings.json and keeps it across a restart", { timeout: 120_000 }, async () => {
    const first = stored();
    assert.ok(first && !("resident" in first), JSON.stringify(first));
    assert.equal(await openPanel(), "true", "resident is on while the file does not say otherwise");

    await click(residentSwitch);
    const written = await until("resident off in settings.json", () => (stored()?.resident === false ? stored() : null));
    // The patch changes that one key: what the file held before stays.
    for (const [k, v] of Object.entries(first)) assert.deepEqual(written[k], v, k);
    assert.equal(await run(`return document.querySelector(${JSON.stringify(residentSwitch)}).getAttribute("aria-checked");`), "false");
    await wd("POST", `/session/${real.session}/actions`, {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: ESCAPE }, { type: "keyUp", value: ESCAPE }] }],
    });
    await until("the panel closed", () => run(`return document.querySelector(".tw-settings") === null;`));

    await real.restart();
    assert.equal(await openPanel(), "false", "the restarted application reads resident off");
    assert.equal(stored()?.resident, false);

    // And back: the switch writes true again.
    await click(residentSwitch);
    await until("resident on in settings.json", () => stored()?.resident === true);
  });
});
