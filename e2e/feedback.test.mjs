// Browser tests of the feedback composer: the diagnostics box, the Send rules and the replies of
// the feedback service, which Playwright stands in for by routing its address. The built UI runs
// in headless Chromium against the IPC double.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { root, useBuiltUi } from "./browser-harness.mjs";

const ui = useBuiltUi();

const SERVICE = "https://feedback.fenwold.com/submit";
const CONTEXT = { version: "1.2.3", os: "Debian GNU/Linux 12", channel: "release", language: "en" };
const LINE = "> Sent from Tarnwick 1.2.3 · Debian GNU/Linux 12 · release channel · en";
const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "content-type, x-tarnwick-app",
  "access-control-allow-methods": "POST",
};

/**
 * Routes the feedback service: each posted request is recorded and answered by the next reply of
 * `replies` ({status, body} with body a text, or "abort"), the last one repeating.
 */
async function routeService(page, replies) {
  const posted = [];
  await page.route(SERVICE, async (route) => {
    const req = route.request();
    if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
    posted.push({ body: JSON.parse(req.postData()), headers: req.headers() });
    const reply = replies.length > 1 ? replies.shift() : replies[0];
    if (reply === "abort") return route.abort("connectionrefused");
    return route.fulfill({ status: reply.status, headers: { ...CORS, "content-type": "application/json" }, body: reply.body });
  });
  return posted;
}

async function openComposer(context = CONTEXT) {
  const opened = await ui.open({ double: { responses: { feedback_context: context } } });
  const { page } = opened;
  await page.evaluate(() => window.__twTest.runCommand("help.sendFeedback"));
  await page.locator(".tw-feedback .cm-content").waitFor();
  await page.locator(".tw-feedback-diagnostics").waitFor();
  return opened;
}

const lines = (page) => page.$$eval(".tw-feedback .cm-line", (ls) => ls.map((l) => l.textContent));
const box = (page) => page.locator(".tw-feedback-diagnostics input[type=checkbox]");

describe("feedback composer", () => {
  it("starts with the diagnostics line, removes and restores it with the box, and sends without it", async () => {
    const { page, context, errors } = await openComposer();
    try {
      const posted = await routeService(page, [{ status: 200, body: '{"ok":true}' }]);
      assert.equal(await box(page).isChecked(), true);
      assert.match(await page.textContent(".tw-feedback-diagnostics"), /Diagnostics — helps us reproduce issues — 1\.2\.3 · Debian GNU\/Linux 12 · release · en$/);
      assert.match((await lines(page))[0], /Sent from Tarnwick 1\.2\.3/);
      // The caret stands at the end: typing goes after the empty line.
      await page.keyboard.type("Hello there");
      await page.setViewportSize({ width: 1100, height: 760 });
      mkdirSync(join(root, "e2e", "artifacts"), { recursive: true });
      await page.screenshot({ path: join(root, "e2e", "artifacts", "feedback-composer.png") });
      await box(page).uncheck();
      await page.waitForFunction(() => !document.querySelector(".tw-feedback .cm-content").textContent.includes("Sent from Tarnwick"));
      assert.deepEqual(await lines(page), ["Hello there"]);
      assert.match(await page.textContent(".tw-feedback-diagnostics"), /\(not included — check the box to add it back\)/);
      await box(page).check();
      await page.waitForFunction(() => document.querySelectorAll(".tw-feedback .cm-line").length === 3);
      const back = await lines(page);
      assert.match(back[0], /Sent from Tarnwick 1\.2\.3/);
      assert.deepEqual(back.slice(1), ["", "Hello there"]);
      await box(page).uncheck();
      await page.click(".tw-feedback-send");
      await page.locator(".tw-feedback-sent").waitFor();
      assert.equal(await page.textContent(".tw-feedback-sent"), "Sent — thank you! Feedback like yours makes Tarnwick better.");
      assert.equal(posted.length, 1);
      assert.deepEqual(posted[0].body, { body: "Hello there", source: "app", context: null });
      assert.equal(posted[0].headers["x-tarnwick-app"], "app");
      assert.equal(posted[0].headers["content-type"], "application/json");
      await page.click(".tw-feedback-done");
      await page.locator(".tw-feedback").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("refuses to send only the diagnostics line and posts nothing", async () => {
    const { page, context } = await openComposer();
    try {
      const posted = await routeService(page, [{ status: 200, body: '{"ok":true}' }]);
      await page.keyboard.type("   ");
      await page.click(".tw-feedback-send");
      await page.locator(".tw-feedback-error", { hasText: "Write something before sending." }).waitFor();
      assert.equal(await page.textContent(".tw-feedback-send"), "Send feedback");
      assert.equal(posted.length, 0);
    } finally {
      await context.close();
    }
  });

  it("sends the context with the diagnostics line, and an e-mail only when one is written", async () => {
    for (const [typed, sent, text] of [
      ["   ", undefined, "Sent — thank you! Feedback like yours makes Tarnwick better."],
      ["  me@example.com ", "me@example.com", "Sent — thank you! Feedback like yours makes Tarnwick better. If we reply, it'll come to your email."],
    ]) {
      const { page, context } = await openComposer();
      try {
        const posted = await routeService(page, [{ status: 201, body: '{"ok":true}' }]);
        await page.keyboard.type("It crashed");
        await page.fill(".tw-feedback-email", typed);
        await page.click(".tw-feedback-send");
        await page.locator(".tw-feedback-sent").waitFor();
        assert.equal(await page.textContent(".tw-feedback-sent"), text);
        const want = { body: `${LINE}\n\nIt crashed`, source: "app", context: CONTEXT };
        if (sent !== undefined) want.email = sent;
        assert.deepEqual(posted[0].body, want);
        assert.equal(posted[0].headers["x-tarnwick-app"], "1.2.3");
      } finally {
        await context.close();
      }
    }
  });

  it("shows the service's refusals beside Send, keeps the text, and sends on a retry", async () => {
    const { page, context } = await openComposer();
    try {
      const posted = await routeService(page, [
        { status: 429, body: '{"ok":false,"message":"Too many notes today"}' },
        { status: 200, body: '{"ok":false}' },
        { status: 200, body: "<html>not json</html>" },
        "abort",
        { status: 200, body: '{"ok":true}' },
      ]);
      await page.keyboard.type("Retry me");
      for (const [i, shown] of [
        "Too many notes today",
        "Could not send right now. Please try again later.",
        "Could not send right now. Please try again later.",
        "Could not send right now. Please try again later.",
      ].entries()) {
        await page.click(".tw-feedback-send");
        await page.locator(`.tw-feedback[data-answered="${i + 1}"]`).waitFor();
        assert.equal(await page.textContent(".tw-feedback-error"), shown);
        assert.equal(await page.textContent(".tw-feedback-send"), "Send feedback");
        assert.equal((await lines(page)).at(-1), "Retry me");
      }
      await page.click(".tw-feedback-send");
      await page.locator(".tw-feedback-sent").waitFor();
      assert.equal(posted.length, 5);
      for (const p of posted) assert.equal(p.body.body, `${LINE}\n\nRetry me`);
    } finally {
      await context.close();
    }
  });

  it("reads the context as unknown when it cannot be had, and Escape or the scrim discards what was written", async () => {
    const { page, context } = await ui.open({ double: { errors: { feedback_context: { code: "BROKEN", params: {} } } } });
    try {
      await page.evaluate(() => window.__twTest.runCommand("help.sendFeedback"));
      await page.locator(".tw-feedback-diagnostics").waitFor();
      assert.match(await page.textContent(".tw-feedback-diagnostics"), /unknown · unknown · unknown · unknown$/);
      await page.keyboard.type("draft");
      await page.keyboard.press("Escape");
      await page.locator(".tw-feedback").waitFor({ state: "detached" });
      await page.evaluate(() => window.__twTest.runCommand("help.sendFeedback"));
      await page.locator(".tw-feedback .cm-content").waitFor();
      assert.ok(!(await lines(page)).includes("draft"));
      await page.mouse.click(5, 5);
      await page.locator(".tw-feedback").waitFor({ state: "detached" });
    } finally {
      await context.close();
    }
  });

  it("opens from the settings panel's help entries, which close the panel first", async () => {
    const { page, context, errors } = await ui.open({ double: { responses: { feedback_context: CONTEXT } } });
    try {
      await page.click(".tw-settings-gear");
      const entry = page.locator('.tw-settings-help[data-command="help.sendFeedback"]');
      assert.equal(await entry.textContent(), "Send feedback");
      await entry.click();
      await page.locator(".tw-feedback .cm-content").waitFor();
      assert.equal(await page.locator(".tw-settings").count(), 0);
      assert.match((await lines(page))[0], /Sent from Tarnwick 1\.2\.3/);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
