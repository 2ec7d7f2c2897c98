// Shared harness of the browser tests: serves the built web interface (web/dist) from a tiny
// static server and drives Debian's Chromium through playwright-core. The page runs against the
// IPC test double, configured before the page loads through `window.__TW_DOUBLE__`.

import { createServer } from "node:http";
import { after, before } from "node:test";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { extname, join, normalize, resolve, sep } from "node:path";

export const root = process.env.TW_ROOT ? resolve(process.env.TW_ROOT) : resolve(import.meta.dirname, "..");
/** The built interface: web/dist, or the folder named by TW_DIST (another build of it). */
export const dist = process.env.TW_DIST ? resolve(process.env.TW_DIST) : join(root, "web", "dist");

const require = createRequire(join(root, "web", "package.json"));
const { chromium } = require("playwright-core");

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/**
 * Serves web/dist on a free port of 127.0.0.1; any path that names no file gets index.html.
 * `inject` is markup placed at the start of the page's head (for engines that cannot run a script
 * before the page's own, such as a WebDriver session).
 */
export async function serveDist({ inject = "" } = {}) {
  if (!existsSync(join(dist, "index.html"))) {
    throw new Error(`no built web interface at ${dist} (run the build first)`);
  }
  const server = createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
      let file = normalize(join(dist, path));
      if (!file.startsWith(dist + sep) || !existsSync(file) || path.endsWith("/")) file = join(dist, "index.html");
      let body = await readFile(file);
      if (inject && file === join(dist, "index.html")) body = body.toString().replace("<head>", "<head>" + inject);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch (e) {
      res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser() {
  // Playwright gives the browser a fresh user-data folder in the temp folder and removes it after.
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS, headless: true });
}

/**
 * Opens the interface in a fresh context (empty storage) with the double configured by `double`
 * and local storage preset from `storage` before any page script runs.
 */
export async function openPage(browser, url, { double = {}, storage = {}, initScript } = {}) {
  const context = await browser.newContext();
  await context.addInitScript(
    ({ double, storage }) => {
      // The announcement cards count as seen unless a test says otherwise, so they cover nothing.
      const settings = { last_seen_version: "0.15.6", setup_card_rev: 1, ...(double.settings ?? {}) };
      window.__TW_DOUBLE__ = { insideShell: true, platform: "linux", ...double, settings };
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    },
    { double, storage },
  );
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector(".tw-editor-area")?.dataset.contentVisible === "true");
  return { page, context, errors };
}

/**
 * Serves the built UI and starts one headless Chromium for the test file that calls it (at its top
 * level), closing both after the file's tests. `open` opens a page on the served UI.
 */
export function useBuiltUi() {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get url() {
      return server.url;
    },
    open: (options) => openPage(browser, server.url, options),
  };
}
