// The command catalogue: every command id the interface knows, in registration order, with the
// metadata that belongs to the id itself: group, title, agent reach, shortcuts and their scope,
// whether it may run under a dialog, whether it shows in the palette, whether it is destructive
// and whether it exists only inside the shell. Features supply the behaviour (conditions, effect,
// context labels); registration joins the two, and an id a feature offers that is not listed here
// stops start-up.

import {
  AGENT,
  registerCommands,
  type AgentReach,
  type Command,
  type CommandGroup,
  type KeyScope,
  type MenuEntry,
} from "../lib/commands";
import { opensAs } from "../lib/opensAs";
import { platform } from "../lib/ipc";
import { translate, type TranslationKey } from "../lib/i18n";

/**
 * A command's title: a translation key (with fixed parameters) or a literal text. `elsewhere`
 * names the key used on platforms other than macOS, where a name of the system's differs.
 */
export type CatalogueTitle =
  | { key: TranslationKey; params?: Record<string, string | { key: TranslationKey }>; elsewhere?: TranslationKey }
  | { literal: string };

export interface CatalogueEntry {
  id: string;
  group: CommandGroup;
  title: CatalogueTitle;
  agent: AgentReach;
  keys?: readonly string[];
  keyScope?: KeyScope;
  modalSafe?: boolean;
  passthrough?: boolean;
  /** False keeps the command out of the command palette. */
  palette: boolean;
  danger?: boolean;
  /** Hidden when the interface runs outside the native window. */
  shellOnly?: boolean;
}

/** The parts of a command a feature gives: its conditions, its effect and a context label. */
type Behaviour = "when" | "disabledReason" | "label" | "run" | "copy";

/** Every field that belongs to the id itself and so comes from the catalogue alone. */
type CatalogueField = Exclude<keyof Command, "id" | Behaviour> | Exclude<keyof CatalogueEntry, "id">;

/**
 * What a feature gives for an id: the behaviour only. The catalogue's fields are typed `never`
 * here, so a feature record carrying a title, a group, keys, an agent reach or any other of them
 * does not compile.
 */
export type FeatureCommand = Pick<Command, "id"> &
  Partial<Pick<Command, Behaviour>> & { readonly [K in CatalogueField]?: never };

export const RENAME_GAP =
  "renaming an OPEN file is only clean through the app: an agent's own mv leaves the tab on the old path (external-change-sync keeps the buffer as moved-away, and the user's next edit autosaves it back there); execute_command only opens the inline rename field, which needs a typed name, and no MCP tool carries one";

type Opts = Partial<Omit<CatalogueEntry, "id" | "group" | "title" | "agent" | "palette">> & { hidden?: boolean };

function e(id: string, group: CommandGroup, title: CatalogueTitle | TranslationKey, agent: AgentReach, o: Opts = {}): CatalogueEntry {
  const { hidden, ...rest } = o;
  return {
    id,
    group,
    title: typeof title === "string" ? { key: title } : title,
    agent,
    palette: !hidden,
    ...rest,
  };
}

const lit = (literal: string): CatalogueTitle => ({ literal });
const HIDDEN = { hidden: true } as const;

const PANEL_NAMES: Record<string, TranslationKey> = {
  intercom: "panel.intercom",
  viewer: "panel.viewer",
  terminal: "panel.terminal",
};

function panelToggle(panel: string, o: Opts = {}): CatalogueEntry {
  return e(`panel.toggle.${panel}`, "view", { key: "cmd.togglePanel", params: { name: { key: PANEL_NAMES[panel] } } }, AGENT.chrome, o);
}

const gotos: CatalogueEntry[] = [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) =>
  e(`tab.goto${n}`, "tab", lit(`Go to Tab ${n}`), AGENT.gesture, { hidden: true, keys: [`mod+${n}`] }),
);

const TABLE_EDITS = [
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
] as const;

const CALLOUTS = ["Note", "Tip", "Important", "Warning", "Caution"] as const;

export const CATALOGUE: readonly CatalogueEntry[] = [
  // Panels.
  e("view.toggleLeftRegion", "view", "cmd.toggleLeftRegion", AGENT.chrome, { keys: ["mod+\\"] }),
  panelToggle("intercom", HIDDEN),
  panelToggle("viewer"),
  panelToggle("terminal", { keys: ["ctrl+`"] }),
  e("view.revealAgentSidebar", "view", "cmd.revealAgentSidebar", AGENT.chrome, { keys: ["mod+shift+a"] }),
  e("panel.close", "view", "panel.close", AGENT.chrome, HIDDEN),
  e("panel.toggleMaximize", "view", "panel.maximize", AGENT.chrome, HIDDEN),
  e("panel.toggleFold", "view", "panel.fold", AGENT.chrome, HIDDEN),
  // Terminals and agents.
  e("agent.launch", "agent", "cmd.agentLaunch", AGENT.userOnly),
  e("terminal.reveal", "view", "cmd.terminalReveal", AGENT.chrome),
  e("terminal.ensureShell", "view", "cmd.terminalReveal", AGENT.chrome, HIDDEN),
  e("terminal.revealSession", "view", "cmd.terminalRevealSession", AGENT.chrome, HIDDEN),
  e("terminal.select", "view", "cmd.terminalSelect", AGENT.gesture, HIDDEN),
  e("terminal.closeSession", "view", "terminal.closeSession", AGENT.userOnly, HIDDEN),
  e("terminal.dismissRow", "view", "terminal.dismissRow", AGENT.gesture, HIDDEN),
  e("app.quit", "app", "cmd.quit", AGENT.userOnly, { keys: ["mod+q"], keyScope: "native", modalSafe: true }),
  // The image viewer.
  e("viewer.open", "view", "cmd.viewerOpen", AGENT.tool("open_file"), HIDDEN),
  e("viewer.select", "view", "cmd.viewerSelect", AGENT.gesture, HIDDEN),
  e("viewer.close", "view", "viewer.close", AGENT.execute, HIDDEN),
  e("viewer.toggleActualSize", "view", "cmd.viewerToggleActualSize", AGENT.chrome),
  // The main list.
  e("tab.close", "tab", lit("Close Tab"), AGENT.execute, HIDDEN),
  e("tab.closeOthers", "tab", "tab.closeOthers", AGENT.execute, HIDDEN),
  e("tab.activate", "tab", lit("Activate Tab"), AGENT.tool("open_file"), HIDDEN),
  e("tab.togglePin", "tab", "tab.pin", AGENT.gesture, HIDDEN),
  e("tab.pin", "tab", "tab.pin", AGENT.execute, HIDDEN),
  e("tree.toggleDir", "file", lit("Toggle Folder"), AGENT.gesture, HIDDEN),
  e("tab.revealInSidebar", "tab", "tab.revealInSidebar", AGENT.chrome, HIDDEN),
  e("tab.next", "tab", "cmd.nextTab", AGENT.gesture, { hidden: true, keys: ["ctrl+tab", "mod+alt+arrowright"] }),
  e("tab.prev", "tab", "cmd.prevTab", AGENT.gesture, { hidden: true, keys: ["ctrl+shift+tab", "mod+alt+arrowleft"] }),
  ...gotos,
  e("tab.reopenClosed", "tab", "cmd.reopenTab", AGENT.gesture, { hidden: true, keys: ["mod+shift+t"] }),
  e("session.complete", "session", "cmd.completeSession", AGENT.userOnly, { hidden: true, keys: ["mod+enter"], passthrough: true }),
  e("session.discard", "session", lit("Discard Edit Session"), AGENT.userOnly, HIDDEN),
  e("palette.openFiles", "palette", "cmd.openPalette", AGENT.chrome, { hidden: true, keys: ["mod+p"] }),
  e("palette.openCommands", "palette", "cmd.openCommandPalette", AGENT.chrome, { hidden: true, keys: ["mod+shift+p"] }),
  e("mode.live", "mode", "cmd.modeLive", AGENT.execute),
  e("mode.source", "mode", "cmd.modeSource", AGENT.execute),
  e("mode.reading", "mode", "cmd.modeReading", AGENT.execute),
  e("properties.add", "edit", "cmd.addProperty", AGENT.gesture),
  e("skill.insertFrontmatter", "edit", "cmd.insertSkillFrontmatter", AGENT.native),
  e("file.openTodayNote", "file", "cmd.openTodayNote", AGENT.execute),
  e("file.openWelcome", "file", "cmd.openWelcome", AGENT.execute),
  e("file.newTab", "file", "cmd.newTab", AGENT.native, { keys: ["mod+t"] }),
  e("file.newFromText", "file", "cmd.newFromClipboard", AGENT.native, HIDDEN),
  // The file manager is called Finder only on macOS.
  e("file.revealInFinder", "file", { key: "cmd.revealInFinder", elsewhere: "cmd.revealInFileManager" }, AGENT.userOnly),
  e("file.copyPath", "file", "cmd.copyPath", AGENT.native),
  e("file.rename", "file", "cmd.rename", AGENT.gap(RENAME_GAP)),
  e("file.openPath", "file", "cmd.openFile", AGENT.tool("open_file"), HIDDEN),
  e("file.save", "file", "sc.editor.save", AGENT.native, { hidden: true, keys: ["mod+s"], keyScope: "editor" }),
  e("tree.newNote", "file", "sidebar.newNote", AGENT.native, HIDDEN),
  e("tree.newFolder", "file", "sidebar.newFolder", AGENT.native, HIDDEN),
  e("file.delete", "file", "sidebar.delete", AGENT.native, { hidden: true, danger: true }),
  e("file.open", "file", "cmd.openFile", AGENT.tool("open_file"), { keys: ["mod+o"] }),
  e("workspace.openFolderPicker", "workspace", "cmd.openFolderPicker", AGENT.tool("open_folder"), {
    keys: ["mod+shift+o"],
    keyScope: "native",
  }),
  e("workspace.enter", "workspace", "workspace.switch", AGENT.tool("open_folder"), HIDDEN),
  e("workspace.remove", "workspace", "workspace.remove", AGENT.userOnly, HIDDEN),
  e("workspace.switch", "workspace", "workspace.switch", AGENT.tool("open_folder")),
  e("workspace.refreshTree", "workspace", "cmd.refreshTree", AGENT.chrome),
  e("edit.insertDate", "edit", "cmd.insertDate", AGENT.gesture),
  e("edit.undoAgentEdit", "edit", "cmd.undoAgentEdit", AGENT.userOnly),
  e("edit.find", "edit", "cmd.find", AGENT.chrome, { keys: ["mod+f"] }),
  e("edit.copyAsPlainText", "edit", "cmd.copyAsPlainText", AGENT.gesture, { keys: ["mod+shift+c"] }),
  e("edit.copyAsMarkdown", "edit", "cmd.copyAsMarkdown", AGENT.gesture),
  e("edit.spellReplace", "edit", "cmd.spellReplace", AGENT.gesture, HIDDEN),
  e("edit.cut", "edit", "cmd.cut", AGENT.gesture, HIDDEN),
  e("edit.insertLink", "edit", "cmd.insertLink", AGENT.gesture, { keys: ["mod+k"], keyScope: "editor" }),
  e("edit.insertAgentTask", "edit", "cmd.insertAgentTask", AGENT.userOnly),
  ...CALLOUTS.map((c) => e(`edit.insertCallout${c}`, "edit", `cmd.insertCallout${c}` as TranslationKey, AGENT.gesture)),
  e("window.toggleAlwaysOnTop", "view", "cmd.toggleAlwaysOnTop", AGENT.chrome, {
    keys: ["mod+alt+p"],
    modalSafe: true,
    shellOnly: true,
  }),
  e("window.toggleMini", "view", "cmd.toggleMiniWindow", AGENT.chrome, { keys: ["mod+alt+m"], modalSafe: true, shellOnly: true }),
  e("view.toggleTheme", "view", "cmd.toggleTheme", AGENT.chrome, { shellOnly: true }),
  e("view.themeSystem", "view", "cmd.themeSystem", AGENT.chrome, { shellOnly: true }),
  e("view.themeLight", "view", "cmd.themeLight", AGENT.chrome, { shellOnly: true }),
  e("view.themeDark", "view", "cmd.themeDark", AGENT.chrome, { shellOnly: true }),
  e("view.toggleOutlineOverlay", "view", "cmd.toggleOutlineOverlay", AGENT.chrome),
  e("edit.insertAgentReply", "edit", "cmd.insertAgentReply", AGENT.userOnly),
  e("help.shortcuts", "help", "cmd.shortcuts", AGENT.chrome, { keys: ["mod+/"] }),
  e("help.sendFeedback", "help", "cmd.sendFeedback", AGENT.userOnly, { shellOnly: true }),
  e("table.insert", "table", "cmd.table.insert", AGENT.gesture),
  ...TABLE_EDITS.map((op) => e(`table.${op}`, "table", `cmd.table.${op}` as TranslationKey, AGENT.gesture)),
  e("edit.bold", "edit", "sc.editor.bold", AGENT.gesture, { hidden: true, keys: ["mod+b"], keyScope: "editor" }),
  e("edit.italic", "edit", "sc.editor.italic", AGENT.gesture, { hidden: true, keys: ["mod+i"], keyScope: "editor" }),
  e("edit.strikethrough", "edit", "sc.editor.strikethrough", AGENT.gesture, {
    hidden: true,
    keys: ["mod+shift+x"],
    keyScope: "editor",
  }),
  e("edit.inlineCode", "edit", "sc.editor.code", AGENT.gesture, { hidden: true, keys: ["mod+e"], keyScope: "editor" }),
  e("view.zoomIn", "view", "sc.view.zoomIn", AGENT.chrome, {
    hidden: true,
    keys: ["mod+=", "mod+shift+plus"],
    passthrough: true,
    modalSafe: true,
    shellOnly: true,
  }),
  e("view.zoomOut", "view", "sc.view.zoomOut", AGENT.chrome, {
    hidden: true,
    keys: ["mod+-"],
    passthrough: true,
    modalSafe: true,
    shellOnly: true,
  }),
  e("view.zoomReset", "view", "sc.view.zoomReset", AGENT.chrome, {
    hidden: true,
    keys: ["mod+0"],
    passthrough: true,
    modalSafe: true,
    shellOnly: true,
  }),
  e("app.openSettings", "app", "app.settings", AGENT.chrome, HIDDEN),
  e("update.restart", "app", "update.restart", AGENT.userOnly),
  e("update.downloadManually", "app", "update.downloadManually", AGENT.userOnly),
  e("app.whatsNew", "app", "cmd.whatsNew", AGENT.chrome),
  e("app.toggleSettings", "app", "app.settings", AGENT.chrome, HIDDEN),
  e("file.createFromQuery", "file", "cmd.createFromQuery", AGENT.native, { hidden: true, keys: ["shift+enter"], keyScope: "palette" }),
  e("workspace.openFolder", "workspace", "palette.openAsFolder", AGENT.tool("open_folder"), HIDDEN),
  e("signpost.jump", "navigation", "signpost.jump", AGENT.gesture, HIDDEN),
  e("agent.setDefault", "agent", "settings.defaultAgentLabel", AGENT.userOnly, HIDDEN),
  e("mode.cycle", "mode", { key: "app.switchMode", params: { mode: "" } }, AGENT.gesture, HIDDEN),
  e("outline.jump", "navigation", "outline.title", AGENT.tool("reveal"), HIDDEN),
  e("window.closeTabOrWindow", "file", "sc.menu.closeTab", AGENT.gesture, {
    hidden: true,
    keys: ["mod+w"],
    keyScope: "native",
    modalSafe: true,
  }),
  e("window.close", "file", "sc.menu.closeWindow", AGENT.userOnly, {
    hidden: true,
    keys: ["mod+shift+w"],
    keyScope: "native",
    modalSafe: true,
  }),
];

const BY_ID = new Map(CATALOGUE.map((c) => [c.id, c]));

export function catalogueEntry(id: string): CatalogueEntry | undefined {
  return BY_ID.get(id);
}

/** The text a catalogue title shows now (translations are read each time it is shown). */
export function catalogueTitle(t: CatalogueTitle): string {
  if ("literal" in t) return t.literal;
  const key = t.elsewhere !== undefined && platform !== "macos" ? t.elsewhere : t.key;
  if (!t.params) return translate(key);
  const params: Record<string, string> = {};
  for (const [name, v] of Object.entries(t.params)) params[name] = typeof v === "string" ? v : translate(v.key);
  return translate(key, params);
}

export interface CatalogueOptions {
  /** Whether the interface runs inside the native window; shell-only commands are hidden outside. */
  insideShell: boolean;
}

/**
 * Joins the features' behaviour with the catalogue's metadata, in catalogue order. A feature id
 * the catalogue does not list throws; a catalogue id no feature offers is left out.
 */
export function catalogueCommands(features: readonly FeatureCommand[], options: CatalogueOptions): Command[] {
  const byId = new Map<string, FeatureCommand>();
  for (const f of features) {
    if (!BY_ID.has(f.id)) throw new Error(`command ${f.id}: not in the command catalogue`);
    byId.set(f.id, f);
  }
  const out: Command[] = [];
  for (const entry of CATALOGUE) {
    const f = byId.get(entry.id);
    if (!f) continue;
    const when = f.when;
    const shellWhen: Command["when"] =
      entry.shellOnly && !options.insideShell ? () => false : when;
    const c: Command = {
      id: entry.id,
      agent: entry.agent,
      title: () => catalogueTitle(entry.title),
      group: entry.group,
      palette: entry.palette,
    };
    if (entry.keys) c.keys = [...entry.keys];
    if (entry.keyScope) c.keyScope = entry.keyScope;
    if (entry.modalSafe) c.modalSafe = true;
    if (entry.passthrough) c.passthrough = true;
    if (entry.danger) c.danger = true;
    if (shellWhen) c.when = shellWhen;
    if (f.disabledReason) c.disabledReason = f.disabledReason;
    if (f.label) c.label = f.label;
    // Exactly one of run / copy is checked by the registry itself.
    if (f.run) c.run = f.run;
    if (f.copy) c.copy = f.copy;
    out.push(c);
  }
  return out;
}

export function registerCatalogue(features: readonly FeatureCommand[], options: CatalogueOptions): void {
  registerCommands(catalogueCommands(features, options));
}

// ---- context menus (groups of entries for menuItemsFor) ----

export type MenuGroups = (string | MenuEntry)[][];

/** The tab bar's menu for a tab. */
export function tabMenu(path: string): MenuGroups {
  const ctx = { path, surface: "tab" };
  const ids = ["file.rename", "file.copyPath", "file.revealInFinder", "tab.revealInSidebar", "tab.togglePin", "tab.close", "tab.closeOthers"];
  return [ids.map((id) => ({ id, ctx }))];
}

/**
 * The file tree's menu for an entry: a folder offers a new note and a new folder in it, an image
 * the viewer, any other file a pinned tab; then rename, reveal, copy path and delete. Every item
 * carries the tree as its surface.
 */
export function treeEntryMenu(path: string, isDir: boolean): MenuGroups {
  const ctx = { path, isDir, surface: "tree" };
  const first: MenuEntry[] = isDir
    ? [
        { id: "tree.newNote", ctx },
        { id: "tree.newFolder", ctx },
      ]
    : opensAs(path) === "image"
      ? [{ id: "viewer.open", ctx }]
      : [{ id: "file.openPath", ctx: { ...ctx, pin: true } }];
  return [[...first, ...["file.rename", "file.revealInFinder", "file.copyPath", "file.delete"].map((id) => ({ id, ctx }))]];
}

/** The tree root's menu: the root's own entry menu as a folder, then refreshing the tree. */
export function treeRootMenu(root: string): MenuGroups {
  return [...treeEntryMenu(root, true), ["workspace.refreshTree"]];
}

/** A home row's menu. */
export function homeRowMenu(path: string): MenuGroups {
  const ctx = { path, isDir: true };
  return [
    [
      { id: "file.revealInFinder", ctx },
      { id: "file.copyPath", ctx },
    ],
    [{ id: "workspace.remove", ctx: { path } }],
  ];
}

/** The commands of the empty editor's three buttons, with their labels. */
export const EMPTY_EDITOR_BUTTONS: readonly { id: string; label: TranslationKey }[] = [
  { id: "file.open", label: "empty.openFile" },
  { id: "workspace.openFolderPicker", label: "empty.openFolder" },
  { id: "palette.openFiles", label: "empty.recent" },
];
