// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AGENT,
  agentCommandIds,
  commandLabel,
  commandState,
  editorKey,
  eventCombo,
  getCommand,
  handleGlobalKey,
  installGlobalKeyHandler,
  isTerminalChord,
  keyLabel,
  withPlatformKeys,
  listCommands,
  menuItemsFor,
  normalizeCombo,
  registerCommands,
  resetRegistryForTests,
  runAgentCommand,
  runCommand,
  runCommandAndWait,
  setClipboardWriter,
  setKeyPlatform,
  shortcutRows,
  terminalKeyRoute,
  withShortcut,
  type Command,
} from "./commands";
import { pushLayer } from "./layers";
import { notices } from "./notices";
import { chooseLanguage } from "./i18n";

const ran: string[] = [];
function cmd(id: string, extra: Partial<Command> = {}): Command {
  return {
    id,
    agent: AGENT.chrome,
    title: () => `T ${id}`,
    group: "view",
    run: () => {
      ran.push(id);
    },
    ...extra,
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetRegistryForTests();
  setKeyPlatform("linux");
  ran.length = 0;
  notices.clear();
  chooseLanguage("en", null);
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("registration", () => {
  it.each([
    [{ run: undefined, copy: undefined }, "command x.y: declare exactly one of run / copy"],
    [{ copy: () => "t" }, "command x.y: declare exactly one of run / copy"],
    [{ agent: undefined }, "command x.y: declare its agent reach (AGENT.*)"],
  ])("refuses %o with its text", (patch, message) => {
    expect(() => registerCommands([{ ...cmd("x.y"), ...patch } as Command])).toThrow(message);
  });

  it("replaces a re-registered id and keeps registration order", () => {
    registerCommands([cmd("a"), cmd("b")]);
    registerCommands([cmd("a", { title: () => "new" })]);
    expect(listCommands().map((c) => c.id)).toEqual(["a", "b"]);
    expect(getCommand("a")!.title()).toBe("new");
  });
});

describe("deciding and running", () => {
  it("reports states and refuses hidden, disabled and unknown commands", () => {
    registerCommands([
      cmd("hidden", { when: () => false }),
      cmd("off", { disabledReason: () => "nope" }),
      cmd("on", { label: (ctx) => (ctx.pin ? "Unpin" : null) }),
    ]);
    expect(commandState(getCommand("hidden")!)).toEqual({ state: "hidden" });
    expect(commandState(getCommand("off")!)).toEqual({ state: "disabled", reason: "nope" });
    expect(commandLabel(getCommand("on")!, { pin: true })).toBe("Unpin");
    expect(commandLabel(getCommand("on")!, {})).toBe("T on");
    expect([runCommand("hidden"), runCommand("off"), runCommand("missing"), runCommand("on")]).toEqual([
      false,
      false,
      false,
      true,
    ]);
    expect(ran).toEqual(["on"]);
  });

  it("blocks keyboard and native-menu runs under a modal layer unless modal-safe", () => {
    registerCommands([cmd("plain"), cmd("safe", { modalSafe: true })]);
    const pop = pushLayer({ modal: true, dismiss: () => {} });
    expect(runCommand("plain", {}, { source: "keyboard" })).toBe(false);
    expect(runCommand("plain", {}, { source: "native-menu" })).toBe(false);
    expect(runCommand("plain", {}, { source: "palette" })).toBe(true);
    expect(runCommand("safe", {}, { source: "keyboard" })).toBe(true);
    pop();
    expect(runCommand("plain", {}, { source: "keyboard" })).toBe(true);
    const menu = pushLayer({ modal: false, dismiss: () => {} });
    expect(runCommand("plain", {}, { source: "keyboard" })).toBe(true);
    menu();
  });

  it("reports a failing effect as an error notice and waits when asked", async () => {
    registerCommands([
      cmd("boom", {
        run: async () => {
          throw { code: "TRASH_FAILED", params: { path: "/a", detail: "busy" } };
        },
      }),
    ]);
    await expect(runCommandAndWait("boom")).resolves.toBe(true);
    expect(notices.notices.map((n) => n.msg)).toEqual(["Failed to move /a to the Trash: busy"]);
    await expect(runCommandAndWait("missing")).resolves.toBe(false);
  });

  it("copies text, notices success, reports failures and ignores null", async () => {
    const written: string[] = [];
    setClipboardWriter(async (t) => {
      written.push(t);
    });
    registerCommands([cmd("c", { run: undefined, copy: (ctx) => (ctx.text as string) ?? null })]);
    runCommand("c", { text: "hello" });
    await flush();
    expect(written).toEqual(["hello"]);
    expect(notices.notices).toMatchObject([{ kind: "success", msg: "Copied to clipboard", key: "clipboard" }]);
    notices.clear();
    runCommand("c", {});
    await flush();
    expect(written).toEqual(["hello"]);
    expect(notices.notices).toEqual([]);
    setClipboardWriter(async () => {
      throw new Error("denied");
    });
    runCommand("c", { text: "x" });
    await flush();
    expect(notices.notices).toMatchObject([{ kind: "error", msg: "Unexpected error: denied", key: "clipboard" }]);
  });
});

describe("agent reach", () => {
  it("lists and runs only execute commands shown in the empty context", () => {
    let open = false;
    registerCommands([
      cmd("mode.live", { agent: AGENT.execute, when: () => open }),
      cmd("tab.pin", { agent: AGENT.execute }),
      cmd("file.save", { agent: AGENT.native }),
      cmd("file.open", { agent: AGENT.tool("open_file") }),
      cmd("file.rename", { agent: AGENT.gap("needs a name") }),
    ]);
    expect(agentCommandIds()).toEqual(["tab.pin"]);
    open = true;
    expect(agentCommandIds()).toEqual(["mode.live", "tab.pin"]);
    expect(["mode.live", "file.save", "file.open", "file.rename", "nope"].map(runAgentCommand)).toEqual([
      true,
      false,
      false,
      false,
      false,
    ]);
    expect(ran).toEqual(["mode.live"]);
    expect(AGENT.gap("why")).toEqual({ via: "gap", why: "why" });
    expect(AGENT.userOnly).toEqual({ via: "none", because: "user-only" });
  });
});

describe("key combos", () => {
  it.each([
    ["mod+shift+p", "linux", "ctrl+shift+p"],
    ["mod+shift+p", "macos", "meta+shift+p"],
    ["ctrl+mod+f", "linux", "ctrl+f"],
    ["ctrl+mod+f", "macos", "meta+ctrl+f"],
    ["shift+alt+mod+x", "macos", "meta+alt+shift+x"],
    ["mod+shift+plus", "linux", "ctrl+shift+plus"],
    ["Ctrl+`", "linux", "ctrl+`"],
  ] as const)("normalises %s on %s to %s", (combo, p, want) => {
    expect(normalizeCombo(combo, p)).toBe(want);
  });

  it.each([
    [{ key: "P", metaKey: true, ctrlKey: false, altKey: false, shiftKey: true }, "meta+shift+p"],
    [{ key: "+", metaKey: false, ctrlKey: true, altKey: false, shiftKey: true }, "ctrl+shift+plus"],
    [{ key: "Tab", metaKey: false, ctrlKey: true, altKey: true, shiftKey: false }, "ctrl+alt+tab"],
  ])("forms the combo of %o", (e, want) => {
    expect(eventCombo(e)).toBe(want);
  });

  it.each([
    ["mod+shift+p", "macos", "⇧⌘P"],
    ["mod+shift+p", "linux", "Ctrl+Shift+P"],
    ["ctrl+alt+arrowleft", "macos", "⌃⌥←"],
    ["mod+enter", "linux", "Ctrl+↩"],
    ["mod+shift+plus", "macos", "⇧⌘+"],
    ["escape", "linux", "Esc"],
    ["mod+\\", "macos", "⌘\\"],
  ] as const)("shows %s on %s as %s", (combo, p, want) => {
    expect(keyLabel(combo, p)).toBe(want);
  });

  it.each([
    ["Press ⌃G to write prompts", "linux", "Press Ctrl+G to write prompts"],
    ["- ⌥⌘M shrinks the window; ⌘Z undoes", "linux", "- Ctrl+Alt+M shrinks the window; Ctrl+Z undoes"],
    ["⇧⌘P and ⌃⌥⇧⌘1", "linux", "Ctrl+Shift+P and Ctrl+Alt+Shift+1"],
    ["- ⌥⌘M shrinks the window", "macos", "- ⌥⌘M shrinks the window"],
    ["a lone ⌘ and ⌥ stay, as does ⌘z", "linux", "a lone ⌘ and ⌥ stay, as does ⌘z"],
  ] as const)("writes the keys of %j for %s", (text, p, want) => {
    expect(withPlatformKeys(text, p)).toBe(want);
  });

  it("adds the first shortcut to a tooltip text", () => {
    registerCommands([cmd("palette.openCommands", { keys: ["mod+shift+p", "mod+k"] }), cmd("nokeys")]);
    expect(withShortcut("Palette", "palette.openCommands")).toBe("Palette Ctrl+Shift+P");
    expect(withShortcut("Plain", "nokeys")).toBe("Plain");
  });
});

function key(init: KeyboardEventInit, target: EventTarget = window): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  return e;
}

describe("the global key handler", () => {
  let uninstall: () => void;
  beforeEach(() => {
    document.body.innerHTML = `<div data-tw-terminal-session="t1"><textarea id="term"></textarea></div><input id="field">`;
  });
  afterEach(() => {
    uninstall?.();
    (document.activeElement as HTMLElement | null)?.blur?.();
  });

  function install() {
    registerCommands([
      cmd("file.newTab", { keys: ["mod+t"] }),
      cmd("palette.openCommands", { keys: ["mod+shift+p"] }),
      cmd("tab.next", { keys: ["ctrl+tab"] }),
      cmd("panel.toggle.terminal", { keys: ["ctrl+`"] }),
      cmd("edit.find", { keys: ["mod+f"], disabledReason: () => "no document" }),
      cmd("view.zoomIn", { keys: ["mod+="], passthrough: true, modalSafe: true, when: () => false }),
      cmd("view.zoomOut", { keys: ["mod+-"], passthrough: true, modalSafe: true }),
      cmd("app.quit", { keys: ["mod+q"], keyScope: "native" }),
      cmd("edit.bold", { keys: ["mod+b"], keyScope: "editor" }),
    ]);
    uninstall = installGlobalKeyHandler(window);
  }

  it("runs a bound command and swallows the key", () => {
    install();
    const e = key({ key: "t", ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(ran).toEqual(["file.newTab"]);
  });

  it("swallows a normal-map key even when the command does not run", () => {
    install();
    const e = key({ key: "f", ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(ran).toEqual([]);
  });

  it("lets a passthrough key through when its command did not run", () => {
    install();
    expect(key({ key: "=", ctrlKey: true }).defaultPrevented).toBe(false);
    expect(key({ key: "-", ctrlKey: true }).defaultPrevented).toBe(true);
    expect(ran).toEqual(["view.zoomOut"]);
  });

  it("binds neither native nor editor scope at the window", () => {
    install();
    expect(key({ key: "q", ctrlKey: true }).defaultPrevented).toBe(false);
    expect(key({ key: "b", ctrlKey: true }).defaultPrevented).toBe(false);
    expect(ran).toEqual([]);
  });

  it("blocks a shortcut under a modal layer while a modal-safe one runs", () => {
    install();
    const pop = pushLayer({ modal: true, dismiss: () => {} });
    expect(key({ key: "t", ctrlKey: true }).defaultPrevented).toBe(true);
    key({ key: "-", ctrlKey: true });
    expect(ran).toEqual(["view.zoomOut"]);
    pop();
  });

  it("on Linux gives plain Ctrl keys to a focused terminal and keeps Ctrl+Shift for the application", () => {
    install();
    const term = document.getElementById("term")!;
    term.focus();
    expect(key({ key: "t", ctrlKey: true }, term).defaultPrevented).toBe(false);
    expect(key({ key: "c", ctrlKey: true }, term).defaultPrevented).toBe(false);
    expect(key({ key: "Tab", ctrlKey: true }, term).defaultPrevented).toBe(false);
    expect(ran).toEqual([]);
    // Ctrl+Shift+T reaches mod+t; Ctrl+Shift+P is itself a binding; ctrl+` is reserved.
    key({ key: "T", ctrlKey: true, shiftKey: true }, term);
    key({ key: "P", ctrlKey: true, shiftKey: true }, term);
    key({ key: "`", ctrlKey: true }, term);
    expect(ran).toEqual(["file.newTab", "palette.openCommands", "panel.toggle.terminal"]);
    // Outside the terminal Ctrl+Shift+T is not mod+t.
    document.getElementById("field")!.focus();
    key({ key: "T", ctrlKey: true, shiftKey: true });
    expect(ran).toHaveLength(3);
  });

  it("on macOS gives every Control chord to a focused terminal and Command keys to the application", () => {
    setKeyPlatform("macos");
    install();
    const term = document.getElementById("term")!;
    term.focus();
    expect(key({ key: "Tab", ctrlKey: true }, term).defaultPrevented).toBe(false);
    expect(key({ key: "t", ctrlKey: true, shiftKey: true }, term).defaultPrevented).toBe(false);
    key({ key: "t", metaKey: true }, term);
    key({ key: "`", ctrlKey: true }, term);
    expect(ran).toEqual(["file.newTab", "panel.toggle.terminal"]);
  });

  it("handles a key event directly the same way", () => {
    registerCommands([cmd("file.newTab", { keys: ["mod+t"] })]);
    const e = new KeyboardEvent("keydown", { key: "t", ctrlKey: true, cancelable: true });
    expect(handleGlobalKey(e)).toBe(true);
    expect(ran).toEqual(["file.newTab"]);
  });
});

describe("terminal routing and chords", () => {
  const ev = (k: string, mods: Partial<Record<"metaKey" | "ctrlKey" | "altKey" | "shiftKey", boolean>>) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    ["linux", ev("c", { ctrlKey: true }), "pty"],
    ["linux", ev("C", { ctrlKey: true, shiftKey: true }), "app"],
    ["linux", ev("`", { ctrlKey: true }), "app"],
    ["linux", ev("a", {}), "pty"],
    ["macos", ev("c", { ctrlKey: true }), "pty"],
    ["macos", ev("C", { ctrlKey: true, shiftKey: true }), "pty"],
    ["macos", ev("c", { metaKey: true }), "app"],
    ["macos", ev("`", { ctrlKey: true }), "app"],
  ] as const)("on %s routes %o to %s", (p, e, want) => {
    setKeyPlatform(p);
    expect(terminalKeyRoute(e)).toBe(want);
  });

  it("never counts a Command chord as a terminal chord", () => {
    expect(isTerminalChord("meta+ctrl+c", "macos")).toBe(false);
  });
});

describe("editor and palette scopes", () => {
  it("consumes an editor key refused by the modal rule without running it", () => {
    registerCommands([cmd("edit.bold", { keys: ["mod+b"], keyScope: "editor" })]);
    const view = {};
    const pop = pushLayer({ modal: true, dismiss: () => {} });
    expect(editorKey(view, { key: "b", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false })).toBe(true);
    expect(ran).toEqual([]);
    pop();
    expect(editorKey(view, { key: "b", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false })).toBe(true);
    expect(editorKey(view, { key: "x", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false })).toBe(false);
    expect(ran).toEqual(["edit.bold"]);
  });
});

describe("cheat sheet rows", () => {
  it("collects the goto range, maps groups and adds the native rows", () => {
    setKeyPlatform("macos");
    registerCommands([
      cmd("palette.openCommands", { group: "palette", keys: ["mod+shift+p"] }),
      ...Array.from({ length: 9 }, (_, i) => cmd(`tab.goto${i + 1}`, { group: "tab", keys: [`mod+${i + 1}`] })),
      cmd("session.complete", { group: "session", keys: ["mod+enter"] }),
      cmd("app.quit", { group: "app", keys: ["mod+q"], keyScope: "native", when: () => false }),
      cmd("view.theme", { group: "view" }),
    ]);
    const rows = shortcutRows();
    expect(rows.slice(0, 4)).toEqual([
      { label: "T palette.openCommands", combos: ["mod+shift+p"], group: "navigation", separator: "or" },
      { label: "T session.complete", combos: ["mod+enter"], group: "editing", separator: "or" },
      { label: "T app.quit", combos: ["mod+q"], group: "app", separator: "or" },
      { label: "Go to tab 1–9", combos: ["mod+1", "mod+9"], group: "navigation", separator: "range" },
    ]);
    expect(rows.slice(4).map((r) => [r.combos[0], r.menuItem])).toEqual([
      ["mod+z", "undo"],
      ["mod+shift+z", "redo"],
      ["mod+x", "cut"],
      ["mod+c", "copy"],
      ["mod+v", "paste"],
      ["mod+a", "select_all"],
      ["mod+h", "hide"],
      ["mod+m", "minimize"],
      ["ctrl+mod+f", "fullscreen"],
    ]);
    expect(keyLabel(rows[3].combos[0])).toBe("⌘1");
  });
});

describe("context menu items", () => {
  it("skips unknown and hidden entries, marks disabled ones and separates groups", () => {
    registerCommands([
      cmd("tab.pin", { label: (ctx) => (ctx.pinned ? "Unpin" : "Pin") }),
      cmd("tab.hidden", { when: () => false }),
      cmd("file.delete", { danger: true, disabledReason: (ctx) => (ctx.path === "/root" ? "root" : null) }),
    ]);
    const rows = menuItemsFor([["tab.pin", "tab.hidden", "nope"], [], [{ id: "file.delete", ctx: { path: "/root" } }]], {
      ctx: { pinned: true },
    });
    expect(rows.map((r) => ("separator" in r ? "—" : `${r.label}${r.danger ? "!" : ""}${r.disabled ? `(${r.disabled})` : ""}`))).toEqual([
      "Unpin",
      "—",
      "T file.delete!(root)",
    ]);
    const first = rows[0];
    if (!("separator" in first)) first.onSelect();
    expect(ran).toEqual(["tab.pin"]);
  });
});
