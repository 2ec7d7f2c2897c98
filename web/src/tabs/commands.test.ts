// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import {
  agentCommandIds,
  commandLabel,
  commandState,
  getCommand,
  handleGlobalKey,
  resetRegistryForTests,
  runCommand,
  runCommandAndWait,
  setKeyPlatform,
} from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { layerCount, pushLayer } from "../lib/layers";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { tabCommands } from "./commands";

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;
let windowClosed: number;
let removeLayers: (() => void)[];

const closer = async () => {
  windowClosed++;
};

function makeWorkspace(withCloser = true): Workspace {
  const docs = new DocumentStore(clock);
  const ws = new Workspace({ docs, kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(tabCommands(ws, withCloser ? { closeWindow: closer } : {}), { insideShell: true });
  return ws;
}

async function withTabs(ws: Workspace, names: string[]): Promise<void> {
  for (const n of names) expect(await ws.openPath(`/w/proj/${n}.md`, { pin: true })).toBe(true);
}

const tabNames = (ws: Workspace) => ws.state.tabs.map((t) => t.path.slice("/w/proj/".length));
const completions = () => double.callsOf("session_complete").map((c) => c.args);

/** Settles the effects that `runCommand` starts without awaiting them. */
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

function layer(modal: boolean, transient = false): { dismissed: () => boolean } {
  let dismissed = false;
  let remove: () => void = () => {};
  remove = pushLayer({
    modal,
    transient,
    dismiss: () => {
      dismissed = true;
      remove();
    },
  });
  removeLayers.push(remove);
  return { dismissed: () => dismissed };
}

beforeEach(() => {
  resetRegistryForTests();
  setKeyPlatform("linux");
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  for (const n of ["a", "b", "c", "d"]) disk.files.set(`/w/proj/${n}.md`, `# ${n}\n`);
  disk.gitRoots.add("/w/proj");
  clock = manualScheduler(1_000);
  notices.clear();
  windowClosed = 0;
  removeLayers = [];
});

afterEach(() => {
  for (const r of removeLayers) r();
  expect(layerCount()).toBe(0);
  notices.clear();
  resetRegistryForTests();
});

describe("closing with mod+w", () => {
  it("closes the active tab and leaves the window open", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b"]);
    expect(await runCommandAndWait("window.closeTabOrWindow", {}, { source: "native-menu" })).toBe(true);
    expect(tabNames(ws)).toEqual(["a.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
    expect(windowClosed).toBe(0);
  });

  it("with no tab left to close, completes the edit sessions with done and closes the window", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { session: { waitId: 7, source: "git" } });
    // The active document is one without a tab, so no tab is closed.
    await ws.docs.openFile("/w/proj/b.md");
    ws.docs.onEdit("typed before closing");
    expect(await runCommandAndWait("window.closeTabOrWindow", {}, { source: "native-menu" })).toBe(true);
    expect(windowClosed).toBe(1);
    expect(disk.files.get("/w/proj/b.md")).toBe("typed before closing");
    expect(completions()).toEqual([{ waitId: 7, outcome: "done" }]);
    expect(ws.state.tabs).toEqual([{ path: "/w/proj/a.md", pinned: true, mode: "source" }]);
    expect(ws.sessions.size).toBe(0);
  });

  it("keeps the window and the sessions when the open document's edits cannot be saved", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { session: { waitId: 7 } });
    await ws.docs.openFile("/w/proj/b.md");
    disk.failWrites("/w/proj/b.md", { code: "WRITE_FAILED", params: { path: "/w/proj/b.md", detail: "read-only" } });
    ws.docs.onEdit("unsaved words");
    await runCommandAndWait("window.closeTabOrWindow", {}, { source: "native-menu" });
    expect(windowClosed).toBe(0);
    expect(completions()).toEqual([]);
    expect(ws.docs.state.currentContent).toBe("unsaved words");
    expect(notices.notices.map((n) => n.msg)).toContain("Save failed: Failed to write /w/proj/b.md: read-only");
  });

  it("closes nothing at all when the shell cannot close the window", async () => {
    const ws = makeWorkspace(false);
    await ws.openPath("/w/proj/a.md", { session: { waitId: 7 } });
    await ws.docs.openFile("/w/proj/b.md");
    expect(await runCommandAndWait("window.closeTabOrWindow", {}, { source: "native-menu" })).toBe(true);
    expect(completions()).toEqual([]);
    expect(ws.sessions.get("/w/proj/a.md")).toEqual({ waitId: 7 });
    expect(commandState(getCommand("window.close")!).state).toBe("hidden");
  });

  it.each([
    ["a dialog", [true], [true]],
    ["a menu over a dialog: the menu only", [true, false], [false, true]],
    ["a tooltip over a menu over a dialog: the menu, never the tooltip", [true, false, "tooltip"], [false, true, false]],
    ["a tooltip over a dialog: the dialog", [true, "tooltip"], [true, false]],
  ] as const)("under %s, dismisses the topmost layer and closes no tab", async (_name, stack, expected) => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b"]);
    const layers = stack.map((s) => (s === "tooltip" ? layer(false, true) : layer(s)));
    expect(await runCommandAndWait("window.closeTabOrWindow", {}, { source: "native-menu" })).toBe(true);
    expect(layers.map((l) => l.dismissed())).toEqual(expected);
    expect(tabNames(ws)).toEqual(["a.md", "b.md"]);
    expect(windowClosed).toBe(0);
  });

  it("with only a menu open (no modal layer) closes the active tab", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b"]);
    const menu = layer(false);
    await runCommandAndWait("window.closeTabOrWindow", {}, { source: "native-menu" });
    expect(tabNames(ws)).toEqual(["a.md"]);
    expect(menu.dismissed()).toBe(false);
  });
});

describe("window.close", () => {
  it("saves, completes every session with done, strips them and closes, even under a dialog", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md", { session: { waitId: 1 } });
    await ws.openPath("/w/proj/b.md", { session: { waitId: 2, source: "vim" } });
    ws.docs.onEdit("last words");
    const dialog = layer(true);
    expect(await runCommandAndWait("window.close", {}, { source: "native-menu" })).toBe(true);
    expect(dialog.dismissed()).toBe(false);
    expect(windowClosed).toBe(1);
    expect(disk.files.get("/w/proj/b.md")).toBe("last words");
    expect(completions()).toEqual([
      { waitId: 1, outcome: "done" },
      { waitId: 2, outcome: "done" },
    ]);
    expect(ws.state.tabs.every((t) => t.session === undefined)).toBe(true);
  });
});

describe("tab commands", () => {
  it("closes the context's tab, or the active one without a context path", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b", "c"]);
    expect(commandState(getCommand("tab.close")!, { path: "/w/proj/zz.md" }).state).toBe("hidden");
    await runCommandAndWait("tab.close", { path: "/w/proj/a.md", surface: "tab" });
    expect(tabNames(ws)).toEqual(["b.md", "c.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/c.md");
    await runCommandAndWait("tab.close");
    expect(tabNames(ws)).toEqual(["b.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/b.md");
  });

  it("closes the others of a tab that is not active, activating it first", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b", "c"]);
    await runCommandAndWait("tab.closeOthers", { path: "/w/proj/b.md", surface: "tab" });
    expect(tabNames(ws)).toEqual(["b.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/b.md");
    expect(commandState(getCommand("tab.closeOthers")!, { path: "/w/proj/b.md" }).state).toBe("hidden");
  });

  it("flips the pin and names the opposite action", async () => {
    const ws = makeWorkspace();
    await ws.openPath("/w/proj/a.md");
    const toggle = getCommand("tab.togglePin")!;
    const ctx = { path: "/w/proj/a.md", surface: "tab" };
    expect(commandLabel(toggle, ctx)).toBe("Pin");
    await runCommandAndWait("tab.togglePin", ctx);
    expect(ws.state.tabs[0].pinned).toBe(true);
    expect(commandLabel(toggle, ctx)).toBe("Unpin");
    await runCommandAndWait("tab.togglePin", ctx);
    expect(ws.state.tabs[0].pinned).toBe(false);
    expect(commandState(toggle, { path: "/w/proj/b.md" }).state).toBe("hidden");
  });

  it("activates a tab only when a path naming a tab is given", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b"]);
    expect(runCommand("tab.activate")).toBe(false);
    expect(runCommand("tab.activate", { path: "/w/proj/c.md" })).toBe(false);
    await runCommandAndWait("tab.activate", { path: "/w/proj/a.md" });
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
  });

  it("keeps a tab whose file disappeared, reporting the read failure and leaving the document shown", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b"]);
    disk.files.delete("/w/proj/a.md");
    await runCommandAndWait("tab.activate", { path: "/w/proj/a.md" });
    expect(tabNames(ws)).toEqual(["a.md", "b.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/b.md");
    expect(notices.notices.map((n) => [n.kind, n.msg])).toEqual([
      ["error", "Failed to read /w/proj/a.md: No such file or directory"],
    ]);
  });

  it.each([
    ["ctrl+9 goes to the last of three tabs", { key: "9", ctrlKey: true }, "/w/proj/c.md"],
    ["ctrl+1 goes to the first", { key: "1", ctrlKey: true }, "/w/proj/a.md"],
    ["ctrl+5 with three tabs stays", { key: "5", ctrlKey: true }, "/w/proj/b.md"],
    ["ctrl+tab goes to the next", { key: "Tab", ctrlKey: true }, "/w/proj/c.md"],
    ["ctrl+shift+tab goes to the previous", { key: "Tab", ctrlKey: true, shiftKey: true }, "/w/proj/a.md"],
  ])("%s", async (_name, init, active) => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b", "c"]);
    await ws.openTab("/w/proj/b.md");
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
    handleGlobalKey(event);
    expect(event.defaultPrevented).toBe(true);
    await settle();
    expect(ws.docs.state.path).toBe(active);
  });

  it("gives an agent exactly the tab commands it may run by id", async () => {
    const ws = makeWorkspace();
    await withTabs(ws, ["a", "b"]);
    expect(agentCommandIds()).toEqual(["tab.close", "tab.closeOthers", "tab.pin"]);
    expect(getCommand("tab.activate")!.agent).toEqual({ via: "tool", tool: "open_file" });
    expect(getCommand("window.close")!.agent).toEqual({ via: "none", because: "user-only" });
    for (const id of ["tab.togglePin", "tab.next", "tab.prev", "tab.goto3", "tab.reopenClosed", "window.closeTabOrWindow"]) {
      expect(getCommand(id)!.agent, id).toEqual({ via: "none", because: "gesture" });
    }
  });

  it("leaves the window keys to the native menu", () => {
    makeWorkspace();
    for (const init of [{ key: "w", ctrlKey: true }, { key: "W", ctrlKey: true, shiftKey: true }]) {
      const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
      handleGlobalKey(event);
      expect(event.defaultPrevented).toBe(false);
    }
  });
});

describe("tab.close and tab.closeOthers asked by an agent", () => {
  /** Puts the keyboard focus inside a terminal session's view; returns the clean-up. */
  function focusTerminal(session: number): () => void {
    const host = document.createElement("div");
    host.setAttribute("data-tw-terminal-session", String(session));
    const field = document.createElement("textarea");
    host.append(field);
    document.body.append(host);
    field.focus();
    return () => host.remove();
  }

  it.each([
    ["a plain tab: closed", false, false, true, ["a.md"]],
    ["an edit-session tab: not offered, nothing sent", true, false, false, ["a.md", "b.md"]],
    ["the focus in a terminal: the document tab, never the session", false, true, true, ["a.md"]],
  ])("%s", async (_name, session, terminal, ran, left) => {
    const ws = makeWorkspace();
    let terminalClosed = 0;
    registerCatalogue(
      [
        {
          id: "terminal.closeSession",
          run: () => {
            terminalClosed++;
          },
        },
      ],
      { insideShell: true },
    );
    await ws.openPath("/w/proj/a.md", { pin: true });
    await ws.openPath("/w/proj/b.md", session ? { session: { waitId: 3 } } : { pin: true });
    const unfocus = terminal ? focusTerminal(12) : () => {};
    try {
      expect(agentCommandIds().includes("tab.close")).toBe(ran);
      expect(await runCommandAndWait("tab.close", {}, { source: "agent" })).toBe(ran);
      expect(tabNames(ws)).toEqual(left);
      expect(terminalClosed).toBe(0);
      expect(completions()).toEqual([]);
    } finally {
      unfocus();
    }
    // The user's own close still reaches the terminal session.
    if (terminal) {
      const again = focusTerminal(12);
      expect(await runCommandAndWait("tab.close", {}, { source: "keyboard" })).toBe(true);
      expect(terminalClosed).toBe(1);
      again();
    }
  });

  it("tab.closeOthers from an agent leaves edit-session tabs open; the user's closes them with done", async () => {
    for (const [source, left, sent] of [
      ["agent", ["b.md", "a.md"], []],
      ["ui", ["a.md"], [{ waitId: 5, outcome: "done" }]],
    ] as const) {
      resetRegistryForTests();
      double.calls.length = 0;
      const ws = makeWorkspace();
      await ws.openPath("/w/proj/b.md", { session: { waitId: 5 } });
      await ws.openPath("/w/proj/c.md", { pin: true });
      await ws.openPath("/w/proj/a.md", { pin: true });
      await runCommandAndWait("tab.closeOthers", {}, { source });
      expect(tabNames(ws)).toEqual(left);
      expect(completions()).toEqual(sent);
    }
  });
});
