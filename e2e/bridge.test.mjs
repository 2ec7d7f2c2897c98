// Browser test of the bridge answers: the built UI in headless Chromium against the IPC double.
// The test emits "tw:bridge-request" events as the native side would and reads the answers the
// page sends back through "bridge_response".

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltUi } from "./browser-harness.mjs";
import { STARTUP_RESPONSES } from "./support/workspace.mjs";

const ui = useBuiltUi();

const startup = { responses: { ...STARTUP_RESPONSES, bridge_response: null } };

const DOC = "# Notes\n\n## Plan\n\nfirst\n\n## Done\n\nnothing\n";

/** Emits one request and waits for the page's answer to its token. */
async function ask(page, token, kind, payload) {
  await page.evaluate(
    ({ token, kind, payload }) =>
      window.__twDouble.emit("tw:bridge-request", { token, kind, payload, deadline: Date.now() + 3000 }),
    { token, kind, payload },
  );
  await page.waitForFunction(
    (t) => window.__twDouble.callsOf("bridge_response").some((c) => c.args.token === t),
    token,
    { timeout: 5000 },
  );
  const answers = await page.evaluate(
    (t) => window.__twDouble.callsOf("bridge_response").filter((c) => c.args.token === t).map((c) => c.args.data),
    token,
  );
  assert.equal(answers.length, 1);
  return answers[0];
}

describe("bridge answers", () => {
  it("reads the unsaved buffer, writes into it with a flash, and reports the workspace", async () => {
    const { page, context, errors } = await ui.open({ double: startup });
    try {
      await page.waitForFunction(() => window.__twWorkspace !== undefined && window.__twWorkspace.ws.state.entered);
      await page.evaluate((doc) => window.__twWorkspace.disk({ "/w/proj/notes.md": doc }, ["/w/proj"]), DOC);
      assert.equal(await page.evaluate(() => window.__twWorkspace.ws.openPath("/w/proj/notes.md", { pin: true })), true);
      await page.waitForFunction(() => window.__twWorkspace.editor()?.docPath() === "/w/proj/notes.md");

      // An edit the autosave has not written yet.
      await page.evaluate(() => {
        const view = window.__twWorkspace.editor().view;
        const at = view.state.doc.toString().indexOf("first") + 5;
        view.dispatch({ changes: { from: at, insert: " (typed)" }, userEvent: "input.type" });
      });
      assert.equal(await page.evaluate(() => window.__twWorkspace.file("/w/proj/notes.md")), DOC);

      const read = await ask(page, 1, "read_section", { path: "/w/proj/notes.md", heading: "Plan", terminal: null });
      assert.equal(read.ok, true);
      assert.equal(read.data.content, "## Plan\n\nfirst (typed)\n\n");
      assert.deepEqual(read.data.range, { fromLine: 3, toLine: 6 });
      assert.equal(await page.locator(".cm-line.tw-agent-glow").count(), 4);

      assert.deepEqual(await ask(page, 2, "read_section", { path: "/w/proj/other.md", heading: null, terminal: null }), {
        notActive: true,
      });

      const write = await ask(page, 3, "write_section", {
        path: "/w/proj/notes.md",
        heading: "Done",
        operation: "append",
        content: "shipped",
        baseHash: null,
        terminal: null,
      });
      assert.equal(write.ok, true);
      assert.equal(write.data.applied, true);
      assert.equal(
        await page.evaluate(() => window.__twWorkspace.editorText()),
        "# Notes\n\n## Plan\n\nfirst (typed)\n\n## Done\n\nnothing\n\nshipped\n",
      );
      await page.waitForSelector(".cm-line.tw-agent-flash", { timeout: 2000 });
      assert.equal(await page.locator(".cm-line.tw-agent-glow").count(), 0);
      // The autosave writes the user's and the agent's text together.
      await page.waitForFunction(
        () => window.__twWorkspace.file("/w/proj/notes.md")?.includes("shipped"),
        null,
        { timeout: 5000 },
      );

      // A second after the write, the banner leads to the changed section.
      await page.waitForSelector(".tw-signpost-banner", { timeout: 5000 });
      assert.equal(await page.textContent(".tw-signpost-banner span"), "Agent finished 1 section(s)");
      await page.click(".tw-signpost-jump");
      assert.equal(
        await page.evaluate(() => {
          const view = window.__twWorkspace.editor().view;
          return view.state.doc.lineAt(view.state.selection.main.head).text;
        }),
        "## Done",
      );
      assert.equal(await page.locator(".tw-signpost-banner").count(), 0);

      const ctx = await ask(page, 4, "context", null);
      assert.deepEqual(Object.keys(ctx).slice(0, 4), ["folder", "tabs", "active", "availableCommands"]);
      assert.equal(ctx.active, "/w/proj/notes.md");
      assert.ok(ctx.tabs.some((t) => t.path === "/w/proj/notes.md"));
      assert.ok(ctx.availableCommands.includes("tab.close"));

      // Commands an agent may not run are refused; one it may run starts.
      assert.deepEqual(await ask(page, 5, "execute", { id: "app.quit" }), { ran: false });
      assert.deepEqual(await ask(page, 6, "execute", { id: "tab.close" }), { ran: true });
      await page.waitForFunction(() => window.__twWorkspace.ws.state.tabs.every((t) => t.path !== "/w/proj/notes.md"));

      await page.waitForFunction(() =>
        window.__twDouble.callsOf("report_workspace_state").some((c) => c.args.active === "/w/proj/notes.md"),
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
