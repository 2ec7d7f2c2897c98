import { describe, expect, it } from "vitest";
import { startupLines } from "./perf";

const marks = new Map([
  ["app-mounted", 40.4],
  ["main-start", 12.6],
  ["content-visible", 55.5],
]);

describe("start-up report lines", () => {
  it("adds the navigation offset to every mark of a cold start", () => {
    expect(startupLines("cold", 300, marks)).toEqual([
      "[perf.startup] COLD — webview navigation began 300 ms after process start",
      "[perf.startup] (ms since process start) main-start=313 app-mounted=340 content-visible=356",
    ]);
  });

  it("reports a hot start from the page's own clock", () => {
    expect(startupLines("hot", 300, marks)).toEqual([
      "[perf.startup] HOT (resident reopen) — reopen→content-visible 56 ms",
      "[perf.startup] (ms since reopen (webview nav)) main-start=13 app-mounted=40 content-visible=56",
    ]);
  });

  it("falls back to editor-ready, then 0, and sends nothing without marks", () => {
    expect(startupLines("hot", 0, new Map([["editor-ready", 70]])))
      .toContain("[perf.startup] HOT (resident reopen) — reopen→content-visible 70 ms");
    expect(startupLines("hot", 0, new Map([["main-start", 5]]))[0]).toMatch(/content-visible 0 ms$/);
    expect(startupLines("cold", 0, new Map())).toEqual([]);
  });
});
