// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  AGENT,
  handleGlobalKey,
  registerCommands,
  resetRegistryForTests,
  setKeyPlatform,
  setTerminalClipboard,
  terminalKeyRoute,
  type Command,
} from "../lib/commands";

let ran: string[];
let clipboard: string[];
let terminalInput: HTMLTextAreaElement;
let editorInput: HTMLTextAreaElement;

const cmd = (id: string, keys: string[], extra: Partial<Command> = {}): Command => ({
  id,
  agent: AGENT.chrome,
  title: () => id,
  group: "view",
  keys,
  run: () => void ran.push(id),
  ...extra,
});

beforeEach(() => {
  resetRegistryForTests();
  setKeyPlatform("linux");
  ran = [];
  clipboard = [];
  registerCommands([
    cmd("panel.toggle.terminal", ["ctrl+`"]),
    cmd("app.quit", ["mod+q"], { keyScope: "native", modalSafe: true }),
    cmd("window.closeTabOrWindow", ["mod+w"], { keyScope: "native", modalSafe: true }),
    cmd("window.close", ["mod+shift+w"], { keyScope: "native", modalSafe: true }),
    cmd("workspace.openFolderPicker", ["mod+shift+o"], { keyScope: "native" }),
    cmd("edit.copyAsPlainText", ["mod+shift+c"]),
    cmd("palette.openCommands", ["mod+shift+p"]),
    cmd("edit.find", ["mod+f"]),
    cmd("tab.next", ["ctrl+tab"]),
    cmd("view.zoomOut", ["mod+-"], { passthrough: true }),
  ]);
  setTerminalClipboard({ copy: () => void clipboard.push("copy"), paste: () => void clipboard.push("paste") });
  document.body.innerHTML = '<div data-tw-terminal-session="4"><textarea id="t"></textarea></div><textarea id="e"></textarea>';
  terminalInput = document.getElementById("t") as HTMLTextAreaElement;
  editorInput = document.getElementById("e") as HTMLTextAreaElement;
});

afterEach(() => {
  setTerminalClipboard(null);
  setKeyPlatform(null);
});

function press(target: HTMLElement, key: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean } = {}) {
  target.focus();
  const e = new KeyboardEvent("keydown", {
    key,
    ctrlKey: !!mods.ctrl,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
    metaKey: !!mods.meta,
    bubbles: true,
    cancelable: true,
  });
  const consumed = handleGlobalKey(e);
  return { consumed, prevented: e.defaultPrevented, route: terminalKeyRoute(e) };
}

describe("keys in a focused terminal on Linux", () => {
  it.each([
    ["a", {}, "plain"],
    ["x", { alt: true }, "alt"],
    ["c", { ctrl: true }, "ctrl+c"],
    ["w", { ctrl: true }, "ctrl+w"],
    ["q", { ctrl: true }, "ctrl+q"],
    ["Tab", { ctrl: true }, "ctrl+tab"],
    ["-", { ctrl: true }, "ctrl+-"],
    ["f", { ctrl: true }, "ctrl+f"],
    ["Y", { ctrl: true, shift: true }, "an unbound ctrl+shift+y"],
  ])("%s (%s) goes to the terminal", (key, mods, _what) => {
    const r = press(terminalInput, key, mods);
    expect(r).toEqual({ consumed: false, prevented: false, route: "pty" });
    expect(ran).toEqual([]);
    expect(clipboard).toEqual([]);
  });

  it.each([
    ["`", { ctrl: true }, "panel.toggle.terminal"],
    ["W", { ctrl: true, shift: true }, "window.closeTabOrWindow"],
    ["Q", { ctrl: true, shift: true }, "app.quit"],
    ["P", { ctrl: true, shift: true }, "palette.openCommands"],
    ["F", { ctrl: true, shift: true }, "edit.find"],
    ["O", { ctrl: true, shift: true }, "workspace.openFolderPicker"],
    ["_", { ctrl: true, shift: true }, null],
  ])("%s with %o runs %s in the application", (key, mods, id) => {
    const r = press(terminalInput, key, mods);
    if (id === null) {
      expect(r.consumed).toBe(false);
      return;
    }
    expect(r).toEqual({ consumed: true, prevented: true, route: "app" });
    expect(ran).toEqual([id]);
  });

  it.each([
    ["C", "copy"],
    ["V", "paste"],
  ])("Ctrl+Shift+%s is the terminal's %s, never the editor's copy", (key, what) => {
    const r = press(terminalInput, key, { ctrl: true, shift: true });
    expect(r).toMatchObject({ consumed: true, prevented: true });
    expect(clipboard).toEqual([what]);
    expect(ran).toEqual([]);
  });

  it("outside a terminal the same keys keep their application meaning", () => {
    expect(press(editorInput, "C", { ctrl: true, shift: true }).consumed).toBe(true);
    expect(press(editorInput, "Tab", { ctrl: true }).consumed).toBe(true);
    expect(press(editorInput, "w", { ctrl: true }).consumed).toBe(false);
    expect(ran).toEqual(["edit.copyAsPlainText", "tab.next"]);
    expect(clipboard).toEqual([]);
  });
});

describe("keys in a focused terminal on macOS", () => {
  it("Command goes to the application, every Control chord but Control+backtick to the terminal", () => {
    setKeyPlatform("macos");
    expect(press(terminalInput, "c", { ctrl: true }).route).toBe("pty");
    expect(press(terminalInput, "C", { ctrl: true, shift: true }).consumed).toBe(false);
    expect(press(terminalInput, "`", { ctrl: true }).consumed).toBe(true);
    expect(press(terminalInput, "f", { meta: true })).toMatchObject({ consumed: true, route: "app" });
    expect(ran).toEqual(["panel.toggle.terminal", "edit.find"]);
  });
});
