// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "./ipc";
import { createIpcDouble, WINDOW_THEME_EVENT } from "./ipcDouble";
import {
  THEME_MIRROR_KEY,
  ZOOM_KEY,
  applyEffectiveTheme,
  contentZoom,
  followWindowTheme,
  normalizeZoom,
  onContentZoom,
  onEffectiveTheme,
  restoreContentZoom,
  setContentZoom,
  zoomIn,
  zoomOut,
} from "./theme";
import { readStored, writeStored } from "./storage";

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
  setIpcBackend(createIpcDouble({ insideShell: true }));
  setContentZoom(1);
});

describe("content zoom", () => {
  it.each([
    [2.34, 2],
    [0.1, 0.5],
    [1.26, 1.3],
    [1.04, 1],
    [Number.NaN, 1],
    [Infinity, 1],
    ["abc", 1],
    [null, 1],
  ])("%s applies as %s", (input, want) => {
    expect(normalizeZoom(input)).toBe(want);
  });

  it("restores a stored factor inside the shell, clamped and rounded", () => {
    localStorage.setItem(ZOOM_KEY, "2.34");
    restoreContentZoom();
    expect(contentZoom()).toBe(2);
    expect(document.documentElement.style.getPropertyValue("--tw-content-zoom")).toBe("2");
    expect(readStored(ZOOM_KEY, 0)).toBe(2);
  });

  it("leaves the zoom at 1 for a malformed stored value and outside the shell", () => {
    localStorage.setItem(ZOOM_KEY, '"abc"');
    restoreContentZoom();
    expect(contentZoom()).toBe(1);
    localStorage.setItem(ZOOM_KEY, "not json");
    restoreContentZoom();
    expect(contentZoom()).toBe(1);
    setIpcBackend(createIpcDouble({ insideShell: false }));
    writeStored(ZOOM_KEY, 1.5);
    restoreContentZoom();
    expect(contentZoom()).toBe(1);
  });

  it("steps by a tenth and stays inside its bounds, telling subscribers", () => {
    const seen: number[] = [];
    const stop = onContentZoom((f) => seen.push(f));
    setContentZoom(1.9);
    zoomIn();
    zoomIn();
    expect(contentZoom()).toBe(2);
    setContentZoom(0.6);
    zoomOut();
    zoomOut();
    expect(contentZoom()).toBe(0.5);
    stop();
    expect(seen).toEqual([1.9, 2, 2, 0.6, 0.5, 0.5]);
  });
});

describe("effective theme", () => {
  it("sets the class, writes the mirror and tells subscribers", () => {
    const seen: string[] = [];
    const stop = onEffectiveTheme((t) => seen.push(t));
    applyEffectiveTheme("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(localStorage.getItem(THEME_MIRROR_KEY)).toBe("dark");
    applyEffectiveTheme("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    stop();
    expect(seen).toEqual(["dark", "light"]);
  });

  it("follows the window's theme: first read, then each change, until unsubscribed", async () => {
    const double = createIpcDouble({ insideShell: true, windowTheme: "light" });
    setIpcBackend(double);
    document.documentElement.classList.add("dark");
    localStorage.setItem(THEME_MIRROR_KEY, "dark");
    const stop = followWindowTheme();
    await flush();
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(localStorage.getItem(THEME_MIRROR_KEY)).toBe("light");
    double.emit(WINDOW_THEME_EVENT, "dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    stop();
    expect(double.listenerCount(WINDOW_THEME_EVENT)).toBe(0);
    double.emit(WINDOW_THEME_EVENT, "light");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});
