// The engine the application ships: WebKitGTK's MiniBrowser under a private Xvfb display, driven
// through WebKitWebDriver, bare or with the built interface against the IPC double. The interface
// is served by the browser tests' own server (e2e/browser-harness.mjs), with the double's
// configuration placed at the start of its head, since a WebDriver session cannot run a script
// before the page's own.
// TW_DIST=<folder> serves another build of the interface than web/dist.

import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveDist } from "../../e2e/browser-harness.mjs";
import { startXvfb } from "../../e2e/support/real_app.mjs";
import { startWebDriver, until } from "../../e2e/support/webdriver.mjs";
import { STARTUP_RESPONSES } from "../../e2e/support/workspace.mjs";

/**
 * Page-side source of `text(bytes, salt)`: a Markdown document of about `bytes` characters
 * (headings every 40 blocks, list items with links and code, paragraphs with emphasis), made in
 * the page so that no megabytes go through the driver. Put it into a script run in the page.
 */
export const PAGE_TEXT = `const text = (bytes, salt) => {
      const parts = [];
      let size = 0;
      for (let i = 0; size < bytes; i++) {
        const block = i % 40 === 0 ? "## Section " + i + " " + salt + "\\n\\n"
          : i % 7 === 0 ? "- item " + i + " with a [link](notes/" + i + ".md) and \`code\`\\n"
          : "Paragraph " + i + ": some *emphasis*, **strong** text and plain words to fill the line.\\n\\n";
        parts.push(block);
        size += block.length;
      }
      return parts.join("");
    };`;

/**
 * Page-side source of `badText(kind, eighths)`, the bad-input documents at `eighths` eighths of
 * their full size, the same as bench_section.cpp makes: "line", one line of 5 MB of inline Markdown
 * (no line end); "headings", 100,000 headings (a "# Chapter" over every nine "## Heading"s), each
 * with a one-line body; "same", 10,000 headings "## Same", each with a one-line body; "colons", 100
 * headings each of 10,000 "::". Put it into a script run in the page.
 */
export const PAGE_BAD_TEXT = `const badText = (kind, eighths) => {
      const parts = [];
      if (kind === "line") {
        let size = 0;
        for (let i = 0; size < 5 * 1048576 * eighths / 8; i++) {
          const words = "Words *emphasis* and \`code\` " + i + " with a [link](https://example.com/" + i + ") and **more** words. ";
          parts.push(words);
          size += words.length;
        }
      } else if (kind === "headings") {
        for (let i = 0; i < 100000 * eighths / 8; i++) {
          parts.push((i % 10 === 0 ? "# Chapter " + i / 10 : "## Heading " + i) + "\\n\\nA line of *text* for section " + i + ".\\n\\n");
        }
      } else if (kind === "same") {
        for (let i = 0; i < 10000 * eighths / 8; i++) parts.push("## Same\\n\\nA line of *text* for section " + i + ".\\n\\n");
      } else {
        const colons = "::".repeat(10000);
        for (let i = 0; i < Math.floor(100 * eighths / 8); i++) parts.push("## " + colons + "\\n\\nA line of text " + i + ".\\n\\n");
      }
      return parts.join("");
    };`;

export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

/** Exits with status 2 when the display server, the driver or the browser is missing. */
export function requireWebKit() {
  for (const p of ["/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver", MINIBROWSER]) {
    if (!existsSync(p)) {
      console.error(`missing ${p}`);
      process.exit(2);
    }
  }
}

/**
 * MiniBrowser on its start page, with no interface loaded. `run(script, args)` runs an asynchronous
 * script (it calls its last argument with the result), `runSync(script, args)` a synchronous one;
 * `close()` ends everything. `window` sets the browser window's size.
 */
export async function openWebKit({ screen = "1600x1000x24", window: size = null } = {}) {
  requireWebKit();
  const xvfb = await startXvfb(screen);
  const home = mkdtempSync(join(tmpdir(), "tw-bench-webkit-"));
  const driver = await startWebDriver({ ...process.env, DISPLAY: xvfb.display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache") });
  const { wd } = driver;
  let session;
  const close = async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver.stop();
    xvfb.proc.kill();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    session = (
      await wd("POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
            timeouts: { script: 600_000 },
          },
        },
      })
    ).sessionId;
    if (size) await wd("POST", `/session/${session}/window/rect`, size);
    const run = (script, args = []) => wd("POST", `/session/${session}/execute/async`, { script, args });
    const runSync = (script, args = []) => wd("POST", `/session/${session}/execute/sync`, { script, args });
    const go = (url) => wd("POST", `/session/${session}/url`, { url });
    const engine = await runSync("return navigator.userAgent;");
    return { run, runSync, go, close, engine };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * Opens the interface and waits until its workspace is entered. `run(script, args)` runs an
 * asynchronous script (it calls its last argument with the result); `close()` ends everything.
 * `window` sets the browser window's size.
 */
export async function openWebKitPage({ screen = "1600x1000x24", window: size = null, responses = STARTUP_RESPONSES } = {}) {
  requireWebKit();
  const double = { insideShell: true, platform: "linux", responses };
  const server = await serveDist({ inject: `<script>window.__TW_DOUBLE__=${JSON.stringify(double)};</script>` });
  let browser;
  try {
    browser = await openWebKit({ screen, window: size });
    await browser.go(server.url);
    await until(
      "the workspace",
      () => browser.run(`arguments[arguments.length - 1](!!(window.__twWorkspace && window.__twWorkspace.ws.state.entered));`),
      30_000,
    );
    const close = async () => {
      await browser.close();
      await server.close();
    };
    return { run: browser.run, close, engine: browser.engine };
  } catch (e) {
    await browser?.close();
    await server.close();
    throw e;
  }
}
