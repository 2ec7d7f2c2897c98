// @vitest-environment jsdom
// The command catalogue against the agreed lists: registration order, agent reach, shortcuts with
// their scope, palette visibility; registration through the catalogue (metadata from it, behaviour
// from the features, unknown ids refused); the agent's command list with and without a document.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { translate } from "../lib/i18n";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import {
  AGENT,
  agentCommandIds,
  getCommand,
  handleGlobalKey,
  listCommands,
  resetRegistryForTests,
  setKeyPlatform,
  type AgentReach,
  type Command,
} from "../lib/commands";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { manualScheduler } from "../lib/testScheduler";
import { Workspace } from "../workspace/workspaceStore";
import {
  CATALOGUE,
  EMPTY_EDITOR_BUTTONS,
  RENAME_GAP,
  catalogueCommands,
  homeRowMenu,
  registerCatalogue,
  tabMenu,
  type FeatureCommand,
} from "./catalogue";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { TABLES } from "../lib/i18n";
import { featureCommands, registerFeatureCommands } from "./register";

const range = (prefix: string, ids: string[]) => ids.map((s) => prefix + s);
const GOTOS = [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => `tab.goto${n}`);
const TABLE_EDITS = range("table.", [
  "insertRowAbove",
  "insertRowBelow",
  "insertColLeft",
  "insertColRight",
  "deleteRow",
  "deleteColumn",
  "moveRowUp",
  "moveRowDown",
  "moveColLeft",
  "moveColRight",
  "toggleAlign",
  "format",
]);
const CALLOUTS = range("edit.insertCallout", ["Note", "Tip", "Important", "Warning", "Caution"]);

// The registration order, written out independently of the catalogue.
const ORDER: string[] = [
  "view.toggleLeftRegion", "panel.toggle.intercom", "panel.toggle.viewer", "panel.toggle.terminal",
  "view.revealAgentSidebar", "panel.close", "panel.toggleMaximize", "panel.toggleFold",
  "agent.launch", "terminal.reveal", "terminal.ensureShell", "terminal.revealSession", "terminal.select",
  "terminal.closeSession", "terminal.dismissRow", "app.quit",
  "viewer.open", "viewer.select", "viewer.close", "viewer.toggleActualSize",
  "tab.close", "tab.closeOthers", "tab.activate", "tab.togglePin", "tab.pin", "tree.toggleDir",
  "tab.revealInSidebar", "tab.next", "tab.prev", ...GOTOS, "tab.reopenClosed", "session.complete",
  "session.discard", "palette.openFiles", "palette.openCommands", "mode.live", "mode.source", "mode.reading",
  "properties.add", "skill.insertFrontmatter", "file.openTodayNote", "file.openWelcome", "file.newTab",
  "file.newFromText", "file.revealInFinder", "file.copyPath", "file.rename", "file.openPath", "file.save",
  "tree.newNote", "tree.newFolder", "file.delete", "file.open", "workspace.openFolderPicker", "workspace.enter",
  "workspace.remove", "workspace.switch", "workspace.refreshTree", "edit.insertDate", "edit.undoAgentEdit",
  "edit.find", "edit.copyAsPlainText", "edit.copyAsMarkdown", "edit.spellReplace", "edit.cut",
  "edit.insertLink", "edit.insertAgentTask", ...CALLOUTS, "window.toggleAlwaysOnTop", "window.toggleMini",
  "view.toggleTheme", "view.themeSystem", "view.themeLight", "view.themeDark", "view.toggleOutlineOverlay",
  "edit.insertAgentReply", "help.shortcuts", "help.sendFeedback", "table.insert", ...TABLE_EDITS,
  "edit.bold", "edit.italic", "edit.strikethrough", "edit.inlineCode", "view.zoomIn", "view.zoomOut",
  "view.zoomReset", "app.openSettings", "update.restart", "update.downloadManually", "app.whatsNew",
  "app.toggleSettings", "file.createFromQuery", "workspace.openFolder", "signpost.jump", "agent.setDefault",
  "mode.cycle", "outline.jump", "window.closeTabOrWindow", "window.close",
]; // prettier-ignore

// Agent reach of every id, as agreed for the bridge.
const REACH: [AgentReach, string[]][] = [
  [AGENT.execute, ["tab.close", "tab.closeOthers", "tab.pin", "mode.live", "mode.source", "mode.reading",
    "file.openTodayNote", "file.openWelcome", "viewer.close"]],
  [AGENT.tool("open_file"), ["viewer.open", "tab.activate", "file.openPath", "file.open"]],
  [AGENT.tool("open_folder"), ["workspace.openFolderPicker", "workspace.enter", "workspace.switch", "workspace.openFolder"]],
  [AGENT.tool("reveal"), ["outline.jump"]],
  [AGENT.gap(RENAME_GAP), ["file.rename"]],
  [AGENT.native, ["skill.insertFrontmatter", "file.newTab", "file.newFromText", "file.copyPath", "file.save",
    "tree.newNote", "tree.newFolder", "file.delete", "file.createFromQuery"]],
  [AGENT.userOnly, ["agent.launch", "agent.setDefault", "app.quit", "terminal.closeSession", "session.complete",
    "session.discard", "file.revealInFinder", "workspace.remove", "edit.undoAgentEdit", "edit.insertAgentTask",
    "edit.insertAgentReply", "help.sendFeedback", "update.restart", "update.downloadManually", "window.close"]],
  [AGENT.gesture, ["tab.togglePin", "tab.next", "tab.prev", ...GOTOS, "tab.reopenClosed", "tree.toggleDir",
    "properties.add", "edit.insertDate", "edit.copyAsPlainText", "edit.copyAsMarkdown", "edit.spellReplace",
    "edit.cut", "edit.insertLink", ...CALLOUTS, "edit.bold", "edit.italic", "edit.strikethrough", "edit.inlineCode",
    "table.insert", ...TABLE_EDITS, "signpost.jump", "mode.cycle", "window.closeTabOrWindow", "terminal.select",
    "terminal.dismissRow", "viewer.select"]],
  [AGENT.chrome, ["view.toggleLeftRegion", "panel.toggle.intercom", "panel.toggle.viewer", "panel.toggle.terminal",
    "view.revealAgentSidebar", "panel.close", "panel.toggleMaximize", "panel.toggleFold", "terminal.reveal",
    "terminal.ensureShell", "terminal.revealSession", "viewer.toggleActualSize", "tab.revealInSidebar",
    "palette.openFiles", "palette.openCommands", "workspace.refreshTree", "edit.find", "window.toggleAlwaysOnTop",
    "window.toggleMini", "view.toggleTheme", "view.themeSystem", "view.themeLight", "view.themeDark",
    "view.toggleOutlineOverlay", "help.shortcuts", "view.zoomIn", "view.zoomOut", "view.zoomReset",
    "app.openSettings", "app.toggleSettings", "app.whatsNew"]],
]; // prettier-ignore

type KeyRow = { keys: string[]; scope?: "native" | "editor" | "palette"; modalSafe?: true; passthrough?: true };
// Default bindings; every id not listed has no keys.
const KEYS: Record<string, KeyRow> = {
  "app.quit": { keys: ["mod+q"], scope: "native", modalSafe: true },
  "window.closeTabOrWindow": { keys: ["mod+w"], scope: "native", modalSafe: true },
  "window.close": { keys: ["mod+shift+w"], scope: "native", modalSafe: true },
  "workspace.openFolderPicker": { keys: ["mod+shift+o"], scope: "native" },
  "file.open": { keys: ["mod+o"] },
  "file.newTab": { keys: ["mod+t"] },
  "file.save": { keys: ["mod+s"], scope: "editor" },
  "palette.openFiles": { keys: ["mod+p"] },
  "palette.openCommands": { keys: ["mod+shift+p"] },
  "edit.find": { keys: ["mod+f"] },
  "edit.insertLink": { keys: ["mod+k"], scope: "editor" },
  "edit.bold": { keys: ["mod+b"], scope: "editor" },
  "edit.italic": { keys: ["mod+i"], scope: "editor" },
  "edit.strikethrough": { keys: ["mod+shift+x"], scope: "editor" },
  "edit.inlineCode": { keys: ["mod+e"], scope: "editor" },
  "edit.copyAsPlainText": { keys: ["mod+shift+c"] },
  "session.complete": { keys: ["mod+enter"], passthrough: true },
  "tab.next": { keys: ["ctrl+tab", "mod+alt+arrowright"] },
  "tab.prev": { keys: ["ctrl+shift+tab", "mod+alt+arrowleft"] },
  ...Object.fromEntries(GOTOS.map((id, i) => [id, { keys: [`mod+${i + 1}`] }])),
  "tab.reopenClosed": { keys: ["mod+shift+t"] },
  "window.toggleAlwaysOnTop": { keys: ["mod+alt+p"], modalSafe: true },
  "window.toggleMini": { keys: ["mod+alt+m"], modalSafe: true },
  "help.shortcuts": { keys: ["mod+/"] },
  "view.toggleLeftRegion": { keys: ["mod+\\"] },
  "view.revealAgentSidebar": { keys: ["mod+shift+a"] },
  "panel.toggle.terminal": { keys: ["ctrl+`"] },
  "view.zoomIn": { keys: ["mod+=", "mod+shift+plus"], passthrough: true, modalSafe: true },
  "view.zoomOut": { keys: ["mod+-"], passthrough: true, modalSafe: true },
  "view.zoomReset": { keys: ["mod+0"], passthrough: true, modalSafe: true },
  "file.createFromQuery": { keys: ["shift+enter"], scope: "palette" },
};

// Kept out of the command palette.
const PALETTE_HIDDEN = new Set([
  "tab.close", "tab.closeOthers", "tab.activate", "tab.togglePin", "tab.pin", "tab.revealInSidebar", "tab.next",
  "tab.prev", ...GOTOS, "tab.reopenClosed", "session.complete", "session.discard", "palette.openFiles",
  "palette.openCommands", "mode.cycle", "edit.cut", "edit.spellReplace", "edit.bold", "edit.italic",
  "edit.strikethrough", "edit.inlineCode", "file.newFromText", "file.openPath", "file.save", "tree.newNote",
  "tree.newFolder", "tree.toggleDir", "file.delete", "file.createFromQuery", "workspace.enter", "workspace.remove",
  "workspace.openFolder", "outline.jump", "signpost.jump", "panel.toggle.intercom", "panel.close",
  "panel.toggleMaximize", "panel.toggleFold", "terminal.ensureShell", "terminal.revealSession", "terminal.select",
  "terminal.closeSession", "terminal.dismissRow", "viewer.open", "viewer.select", "viewer.close", "view.zoomIn",
  "view.zoomOut", "view.zoomReset", "agent.setDefault", "app.openSettings", "app.toggleSettings",
  "window.closeTabOrWindow", "window.close",
]); // prettier-ignore

const SHELL_ONLY = new Set([
  "window.toggleAlwaysOnTop", "window.toggleMini", "view.toggleTheme", "view.themeSystem", "view.themeLight",
  "view.themeDark", "help.sendFeedback", "view.zoomIn", "view.zoomOut", "view.zoomReset",
]); // prettier-ignore

// Catalogue ids no feature offers yet. Building one means taking it off this list.
const STILL_TO_BUILD = new Set<string>([
]); // prettier-ignore

function reachOf(id: string): AgentReach | undefined {
  return REACH.find(([, ids]) => ids.includes(id))?.[0];
}

let double: IpcDouble;

function makeWorkspace(): Workspace {
  const clock = manualScheduler(1_000);
  const ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/w/proj");
  return ws;
}

beforeEach(() => {
  resetRegistryForTests();
  setKeyPlatform("linux");
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double);
  disk.files.set("/w/proj/a.md", "# a\n");
});

afterEach(() => resetRegistryForTests());

describe("the catalogue", () => {
  it("lists the 123 ids once each, in registration order", () => {
    expect(ORDER.length).toBe(123);
    expect(CATALOGUE.map((c) => c.id)).toEqual(ORDER);
  });

  it("gives every id its agent reach, keys, scope and palette visibility", () => {
    expect(REACH.flatMap(([, ids]) => ids).sort()).toEqual([...ORDER].sort());
    for (const c of CATALOGUE) {
      expect([c.id, c.agent]).toEqual([c.id, reachOf(c.id)]);
      const k = KEYS[c.id];
      expect([c.id, c.keys ?? null, c.keyScope ?? "app", !!c.modalSafe, !!c.passthrough]).toEqual([
        c.id,
        k?.keys ?? null,
        k?.scope ?? "app",
        !!k?.modalSafe,
        !!k?.passthrough,
      ]);
      expect([c.id, c.palette]).toEqual([c.id, !PALETTE_HIDDEN.has(c.id)]);
      expect([c.id, !!c.shellOnly]).toEqual([c.id, SHELL_ONLY.has(c.id)]);
    }
    expect(CATALOGUE.filter((c) => c.danger).map((c) => c.id)).toEqual(["file.delete"]);
  });
});

describe("registering the features through the catalogue", () => {
  it("registers every built id with the catalogue's metadata, in catalogue order", () => {
    const ws = makeWorkspace();
    registerFeatureCommands(ws, {}, { insideShell: true });
    const registered = listCommands();
    expect(registered.map((c) => c.id)).toEqual(ORDER.filter((id) => !STILL_TO_BUILD.has(id)));
    for (const c of registered) {
      const k = KEYS[c.id];
      expect([c.id, c.agent, c.keys ?? null, c.keyScope ?? "app", !!c.modalSafe, !!c.passthrough]).toEqual([
        c.id,
        reachOf(c.id),
        k?.keys ?? null,
        k?.scope ?? "app",
        !!k?.modalSafe,
        !!k?.passthrough,
      ]);
      expect([c.id, c.palette !== false]).toEqual([c.id, !PALETTE_HIDDEN.has(c.id)]);
    }
  });

  it("offers no id still listed as to be built (take it off the list once it is)", () => {
    const offered = new Set(featureCommands(makeWorkspace(), {}).map((f) => f.id));
    expect([...STILL_TO_BUILD].filter((id) => offered.has(id))).toEqual([]);
  });

  it("swallows mod+f with no document open and runs nothing", () => {
    registerFeatureCommands(makeWorkspace(), {}, { insideShell: true });
    const ev = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, cancelable: true });
    expect(handleGlobalKey(ev)).toBe(true);
    expect(ev.defaultPrevented).toBe(true);
  });

  it("hides the shell-only commands outside the shell and lets their keys through", () => {
    registerFeatureCommands(makeWorkspace(), {}, { insideShell: false });
    const theme = getCommand("view.toggleTheme")!;
    expect(theme.when?.({})).toBe(false);
    const ev = new KeyboardEvent("keydown", { key: "=", ctrlKey: true, cancelable: true });
    expect(handleGlobalKey(ev)).toBe(false);
    expect(ev.defaultPrevented).toBe(false);
  });

  it("takes metadata from the catalogue and behaviour from the feature", () => {
    let ran = 0;
    const feature: FeatureCommand = {
      id: "edit.find",
      when: () => true,
      disabledReason: () => null,
      label: () => "a label",
      run: () => {
        ran++;
      },
    };
    const [c] = catalogueCommands([feature], { insideShell: true });
    expect(c).toMatchObject({ id: "edit.find", agent: AGENT.chrome, group: "edit", keys: ["mod+f"] });
    expect(c.palette).toBe(true);
    expect(c.title()).toBe(translate("cmd.find"));
    expect(c.label?.({})).toBe("a label");
    void c.run!({});
    expect(ran).toBe(1);
  });

  it("refuses metadata on a feature record, and ignores any that gets past the types", () => {
    const run = () => {};
    // Every line is a type error: a feature names behaviour only.
    const carrying: FeatureCommand[] = [
      // @ts-expect-error a title
      { id: "edit.find", run, title: () => "wrong" },
      // @ts-expect-error an agent reach
      { id: "edit.find", run, agent: AGENT.execute },
      // @ts-expect-error a group
      { id: "edit.find", run, group: "app" },
      // @ts-expect-error palette visibility
      { id: "edit.find", run, palette: false },
      // @ts-expect-error keys
      { id: "edit.find", run, keys: ["mod+g"] },
      // @ts-expect-error a key scope
      { id: "edit.find", run, keyScope: "native" },
      // @ts-expect-error the modal rule
      { id: "edit.find", run, modalSafe: true },
      // @ts-expect-error passthrough
      { id: "edit.find", run, passthrough: true },
      // @ts-expect-error danger
      { id: "edit.find", run, danger: true },
      // @ts-expect-error shell-only
      { id: "edit.find", run, shellOnly: true },
    ];
    const metadata = (c: Command) => ({
      agent: c.agent,
      title: c.title(),
      group: c.group,
      palette: c.palette,
      keys: c.keys,
      keyScope: c.keyScope,
      modalSafe: c.modalSafe,
      passthrough: c.passthrough,
      danger: c.danger,
      shown: c.when?.({}) ?? true,
    });
    const [plain] = catalogueCommands([{ id: "edit.find", run }], { insideShell: false });
    expect(metadata(plain)).toEqual({
      agent: AGENT.chrome,
      title: translate("cmd.find"),
      group: "edit",
      palette: true,
      keys: ["mod+f"],
      keyScope: undefined,
      modalSafe: undefined,
      passthrough: undefined,
      danger: undefined,
      shown: true,
    });
    for (const f of carrying) {
      const [c] = catalogueCommands([f], { insideShell: false });
      expect([Object.keys(f)[2], metadata(c)]).toEqual([Object.keys(f)[2], metadata(plain)]);
    }
  });

  it("titles the registered commands from the catalogue", () => {
    registerFeatureCommands(makeWorkspace(), {}, { insideShell: true });
    // The file manager is Finder only on macOS (the double's platform here is not macOS).
    expect(getCommand("file.revealInFinder")?.title()).toBe(translate("cmd.revealInFileManager"));
    expect(getCommand("panel.toggle.viewer")?.title()).toBe(translate("cmd.togglePanel", { name: translate("panel.viewer") }));
    expect(getCommand("tab.goto3")?.title()).toBe("Go to Tab 3");
    expect(getCommand("mode.cycle")?.title()).toBe(translate("app.switchMode", { mode: "" }));
    // mod+o opens a file from the interface: no native menu item carries it.
    expect(getCommand("file.open")?.keyScope ?? "app").toBe("app");
  });

  it("stops registration at an id the catalogue does not know, naming it, and registers nothing", () => {
    const features: FeatureCommand[] = [
      { id: "tab.reopenClosed", run: () => {} },
      { id: "edit.frobnicate", run: () => {} },
    ];
    expect(() => registerCatalogue(features, { insideShell: true })).toThrow(/edit\.frobnicate/);
    expect(listCommands()).toEqual([]);
  });

  it("still refuses a feature without run or copy", () => {
    expect(() => registerCatalogue([{ id: "tab.pin" }], { insideShell: true })).toThrow(
      "command tab.pin: declare exactly one of run / copy",
    );
  });
});

describe("the agent's command list", () => {
  it("lists no mode command without a document, the modes with one, and never file.save", async () => {
    const ws = makeWorkspace();
    registerFeatureCommands(ws, {}, { insideShell: true });
    const without = agentCommandIds();
    expect(without.filter((id) => id.startsWith("mode."))).toEqual([]);
    expect(without).not.toContain("file.save");
    expect(without).toEqual(expect.arrayContaining(["file.openTodayNote", "file.openWelcome"]));

    await ws.openPath("/w/proj/a.md", { pin: true });
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
    const withDoc = agentCommandIds();
    expect(withDoc).toEqual(expect.arrayContaining(["mode.live", "mode.source", "mode.reading", "tab.close", "tab.pin"]));
    expect(withDoc).not.toContain("mode.cycle");
    expect(withDoc).not.toContain("file.save");
    // Every listed id is one the agent may execute.
    for (const id of withDoc) expect([id, getCommand(id)?.agent]).toEqual([id, AGENT.execute]);
  });
});

describe("the menus built from the catalogue", () => {
  const entries = (groups: ReturnType<typeof tabMenu>) =>
    groups.map((g) => g.map((e) => (typeof e === "string" ? [e] : [e.id, e.ctx])));

  it("gives the tab menu its seven commands on the tab's path, from the tab bar", () => {
    const ctx = { path: "/w/a.md", surface: "tab" };
    expect(entries(tabMenu("/w/a.md"))).toEqual([
      ["file.rename", "file.copyPath", "file.revealInFinder", "tab.revealInSidebar", "tab.togglePin", "tab.close", "tab.closeOthers"].map(
        (id) => [id, ctx],
      ),
    ]);
  });

  it("gives a home row reveal and copy path as a folder, then removing the home", () => {
    expect(entries(homeRowMenu("/w/h"))).toEqual([
      [
        ["file.revealInFinder", { path: "/w/h", isDir: true }],
        ["file.copyPath", { path: "/w/h", isDir: true }],
      ],
      [["workspace.remove", { path: "/w/h" }]],
    ]);
    expect(EMPTY_EDITOR_BUTTONS.map((b) => [b.id, b.label])).toEqual([
      ["file.open", "empty.openFile"],
      ["workspace.openFolderPicker", "empty.openFolder"],
      ["palette.openFiles", "empty.recent"],
    ]);
  });
});

describe("command ids named in the interface's sources", () => {
  // Every literal shaped like a command id (a group's prefix and a dotted name) that is not a
  // translation key must be a catalogue id: an id the catalogue does not know runs nothing.
  it("are all catalogue ids", () => {
    // The web package's folder is where the tests run.
    const src = join(process.cwd(), "src") + "/";
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) {
          if (name !== "i18n") walk(path);
        } else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) {
          files.push(path);
        }
      }
    };
    walk(src);
    const ids = new Set(CATALOGUE.map((c) => c.id));
    const keys = new Set(Object.keys(TABLES.en));
    const shaped =
      /"((?:tab|session|palette|mode|properties|skill|file|tree|workspace|edit|window|view|help|table|app|update|signpost|agent|outline|panel|terminal|viewer)\.[A-Za-z0-9.]+)"/g;
    const unknown: string[] = [];
    for (const file of files) {
      for (const m of readFileSync(file, "utf8").matchAll(shaped)) {
        if (!ids.has(m[1]) && !keys.has(m[1])) unknown.push(`${file.slice(src.length)}: ${m[1]}`);
      }
    }
    expect(files.length).toBeGreaterThan(50);
    expect(unknown).toEqual([]);
  });
});
