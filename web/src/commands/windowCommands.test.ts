import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { setIpcBackend } from "../lib/ipc";
import { getCommand, resetRegistryForTests, runCommandAndWait } from "../lib/commands";
import { registerCatalogue } from "./catalogue";
import {
  alwaysOnTop,
  rememberedMiniFrame,
  resetWindowCommandsForTests,
  toggleAlwaysOnTop,
  toggleMini,
  windowCommands,
  type WindowFrame,
} from "./windowCommands";

// A window as the shell keeps it: the double answers the shell's window operations from it.
interface FakeWindow extends WindowFrame {
  fullscreen: boolean;
  maximized: boolean;
  onTop: boolean;
}

let double: IpcDouble;
let win: FakeWindow;

function installWindow(start: Partial<FakeWindow> = {}): void {
  win = { x: 100, y: 50, width: 1200, height: 800, fullscreen: false, maximized: false, onTop: false, ...start };
  const normal = { width: win.width, height: win.height };
  double.respond("window_is_fullscreen", () => win.fullscreen);
  double.respond("window_is_maximized", () => win.maximized);
  double.respond("window_unmaximize", () => {
    win.maximized = false;
    win.width = normal.width;
    win.height = normal.height;
    return null;
  });
  double.respond("window_position", () => ({ x: win.x, y: win.y }));
  double.respond("window_inner_size", () => ({ width: win.width, height: win.height }));
  double.respond("window_set_size", (a) => {
    win.width = a.width as number;
    win.height = a.height as number;
    return null;
  });
  double.respond("window_set_position", (a) => {
    win.x = a.x as number;
    win.y = a.y as number;
    return null;
  });
  double.respond("window_set_always_on_top", (a) => {
    win.onTop = a.value as boolean;
    return null;
  });
}

const frame = () => ({ x: win.x, y: win.y, width: win.width, height: win.height });
const changes = () => double.calls.filter((c) => /^window_(set_|unmaximize)/.test(c.cmd)).map((c) => c.cmd);

beforeEach(() => {
  resetRegistryForTests();
  resetWindowCommandsForTests();
  double = createIpcDouble();
  setIpcBackend(double);
  registerCatalogue(windowCommands(), { insideShell: true });
});

afterEach(() => {
  resetRegistryForTests();
  resetWindowCommandsForTests();
});

describe("window.toggleMini", () => {
  it("shrinks to 600 × 480 at the same position, and the second run restores the former frame", async () => {
    installWindow({ x: 210, y: 90, width: 1280, height: 900 });
    expect(await runCommandAndWait("window.toggleMini")).toBe(true);
    expect(frame()).toEqual({ x: 210, y: 90, width: 600, height: 480 });
    expect(rememberedMiniFrame()).toEqual({ x: 210, y: 90, width: 1280, height: 900 });

    win.x = 400; // the user moved the mini window meanwhile
    await runCommandAndWait("window.toggleMini");
    expect(frame()).toEqual({ x: 210, y: 90, width: 1280, height: 900 });
    expect(rememberedMiniFrame()).toBeNull();

    // A third run starts over from the restored frame.
    await runCommandAndWait("window.toggleMini");
    expect(frame()).toEqual({ x: 210, y: 90, width: 600, height: 480 });
  });

  it.each([
    ["exactly the mini size", 600, 480],
    ["a pixel off in each direction", 601, 479],
  ])("with a window already at %s and nothing remembered, remembers that frame and stays", async (_, width, height) => {
    installWindow({ x: 30, y: 40, width, height });
    await runCommandAndWait("window.toggleMini");
    expect(rememberedMiniFrame()).toEqual({ x: 30, y: 40, width, height });
    expect(frame()).toEqual({ x: 30, y: 40, width: 600, height: 480 });
    // Running it again restores the remembered frame: the size it had.
    await runCommandAndWait("window.toggleMini");
    expect(frame()).toEqual({ x: 30, y: 40, width, height });
    expect(rememberedMiniFrame()).toBeNull();
  });

  it("treats a size more than one pixel from the mini size as a normal window even with a frame remembered", async () => {
    installWindow({ x: 0, y: 0, width: 1000, height: 700 });
    await runCommandAndWait("window.toggleMini");
    win.width = 602; // resized by the user past the tolerance
    await runCommandAndWait("window.toggleMini");
    expect(rememberedMiniFrame()).toEqual({ x: 0, y: 0, width: 602, height: 480 });
    expect(frame()).toEqual({ x: 0, y: 0, width: 600, height: 480 });
  });

  it("does nothing in full screen", async () => {
    installWindow({ fullscreen: true, maximized: true });
    await runCommandAndWait("window.toggleMini");
    expect(changes()).toEqual([]);
    expect(double.callsOf("window_inner_size")).toEqual([]);
    expect(rememberedMiniFrame()).toBeNull();
  });

  it("un-maximizes a maximized window first and remembers its normal frame", async () => {
    installWindow({ x: 80, y: 60, width: 1000, height: 750 });
    win.maximized = true;
    win.x = 0;
    win.y = 0;
    win.width = 1920;
    win.height = 1080;
    await runCommandAndWait("window.toggleMini");
    expect(changes()[0]).toBe("window_unmaximize");
    expect(rememberedMiniFrame()).toEqual({ x: 0, y: 0, width: 1000, height: 750 });
    expect(frame()).toEqual({ x: 0, y: 0, width: 600, height: 480 });
  });

  it("leaves the remembered frame in place when the restore fails, so the next run tries again", async () => {
    installWindow({ x: 5, y: 6, width: 900, height: 700 });
    await toggleMini();
    double.fail("window_set_size", "window gone");
    await expect(toggleMini()).rejects.toBeDefined();
    expect(rememberedMiniFrame()).toEqual({ x: 5, y: 6, width: 900, height: 700 });
  });
});

describe("window.toggleAlwaysOnTop", () => {
  it("flips the window's flag through the shell and remembers the new value", async () => {
    installWindow();
    await runCommandAndWait("window.toggleAlwaysOnTop");
    expect(win.onTop).toBe(true);
    expect(alwaysOnTop.get()).toBe(true);
    await runCommandAndWait("window.toggleAlwaysOnTop");
    expect(win.onTop).toBe(false);
    expect(alwaysOnTop.get()).toBe(false);
    expect(double.callsOf("window_set_always_on_top").map((c) => c.args)).toEqual([{ value: true }, { value: false }]);
  });

  it("keeps the remembered value when the shell refuses", async () => {
    double.fail("window_set_always_on_top", "refused");
    await expect(toggleAlwaysOnTop()).rejects.toBeDefined();
    expect(alwaysOnTop.get()).toBe(false);
  });
});

describe("outside the shell", () => {
  it("hides both commands", () => {
    resetRegistryForTests();
    registerCatalogue(windowCommands(), { insideShell: false });
    for (const id of ["window.toggleAlwaysOnTop", "window.toggleMini"]) {
      expect([id, getCommand(id)?.when?.({}, "ui")]).toEqual([id, false]);
    }
  });
});
