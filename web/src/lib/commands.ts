// The command registry: every action of the interface is a command with a dotted id, held here.
// The registry decides whether a command is shown and enabled, runs it, reports its failures,
// binds it to keys in one of four scopes and records how far a coding agent may reach it.

import { platform as ipcPlatform, type Platform } from "./ipc";
import { report } from "./native";
import { showNotice } from "./notices";
import { translate, type TranslationKey } from "./i18n";
import { anyModalOpen } from "./layers";

export type AgentReach =
  | { via: "execute" }
  | { via: "tool"; tool: "open_file" | "open_folder" | "reveal" }
  | { via: "none"; because: "chrome" | "gesture" | "user-only" | "agent-native" }
  | { via: "gap"; why: string };

export const AGENT = {
  execute: { via: "execute" } as AgentReach,
  tool: (tool: "open_file" | "open_folder" | "reveal"): AgentReach => ({ via: "tool", tool }),
  chrome: { via: "none", because: "chrome" } as AgentReach,
  gesture: { via: "none", because: "gesture" } as AgentReach,
  userOnly: { via: "none", because: "user-only" } as AgentReach,
  native: { via: "none", because: "agent-native" } as AgentReach,
  gap: (why: string): AgentReach => ({ via: "gap", why }),
} as const;

export type CommandGroup =
  | "agent"
  | "app"
  | "edit"
  | "file"
  | "help"
  | "mode"
  | "navigation"
  | "palette"
  | "session"
  | "tab"
  | "table"
  | "view"
  | "workspace";

export type KeyScope = "app" | "native" | "editor" | "palette";

/** The command context: a plain record handed to every function of a command. */
export type CommandContext = Readonly<Record<string, unknown>> & {
  editor?: unknown;
  path?: string;
};

export type InvocationSource = "ui" | "keyboard" | "native-menu" | "palette" | "tray" | "context-menu" | "agent";

export interface Command {
  id: string;
  agent: AgentReach;
  title: () => string;
  label?: (ctx: CommandContext) => string | null | undefined;
  group: CommandGroup;
  palette?: boolean;
  keys?: string[];
  keyScope?: KeyScope;
  modalSafe?: boolean;
  /** The conditions and the effect are told who asked, so that an agent can be offered less. */
  when?: (ctx: CommandContext, source?: InvocationSource) => boolean;
  disabledReason?: (ctx: CommandContext, source?: InvocationSource) => string | null;
  run?: (ctx: CommandContext, source?: InvocationSource) => unknown;
  copy?: (ctx: CommandContext) => string | null;
  danger?: boolean;
  passthrough?: boolean;
}

export type CommandState = { state: "hidden" } | { state: "disabled"; reason: string } | { state: "enabled" };

const EMPTY_CTX: CommandContext = Object.freeze({});

const registry = new Map<string, Command>();
let keyMaps: KeyMaps | null = null;

/** The platform the key rules follow; the shell's unless a test overrides it. */
let platformOverride: Platform | null = null;
export function setKeyPlatform(p: Platform | null): void {
  platformOverride = p;
  keyMaps = null;
}
function currentPlatform(): Platform {
  return platformOverride ?? ipcPlatform;
}

/**
 * Before a command's conditions are read, the editor's parse is brought up to its cursor. The
 * editor host installs this; without an editor it does nothing.
 */
let syncEditor: (ctx: CommandContext) => void = () => {};
export function setEditorSync(fn: (ctx: CommandContext) => void): void {
  syncEditor = fn;
}

/** Writes clipboard text; replaceable in tests. */
let clipboardWrite: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text);
export function setClipboardWriter(fn: (text: string) => Promise<void>): void {
  clipboardWrite = fn;
}

export function registerCommands(list: readonly Command[]): void {
  for (const c of list) {
    if ((c.run === undefined) === (c.copy === undefined)) {
      throw new Error(`command ${c.id}: declare exactly one of run / copy`);
    }
    if (c.agent === undefined || c.agent === null) {
      throw new Error(`command ${c.id}: declare its agent reach (AGENT.*)`);
    }
    // Re-registering an id replaces the record but keeps its first position in the order.
    registry.set(c.id, c);
  }
  keyMaps = null;
}

export function listCommands(): Command[] {
  return [...registry.values()];
}

export function getCommand(id: string): Command | undefined {
  return registry.get(id);
}

export function commandState(command: Command, ctx: CommandContext = EMPTY_CTX, source?: InvocationSource): CommandState {
  if (command.when && !command.when(ctx, source)) return { state: "hidden" };
  const reason = command.disabledReason?.(ctx, source) ?? null;
  if (reason !== null) return { state: "disabled", reason };
  return { state: "enabled" };
}

export function commandLabel(command: Command, ctx: CommandContext = EMPTY_CTX): string {
  const l = command.label?.(ctx);
  return l !== null && l !== undefined ? l : command.title();
}

function decide(id: string, ctx: CommandContext, source: InvocationSource): Command | null {
  const command = registry.get(id);
  if (!command) return null;
  syncEditor(ctx);
  if (commandState(command, ctx, source).state !== "enabled") return null;
  if ((source === "keyboard" || source === "native-menu") && !command.modalSafe && anyModalOpen()) return null;
  return command;
}

async function effect(command: Command, ctx: CommandContext, source?: InvocationSource): Promise<void> {
  try {
    if (command.copy) {
      const text = command.copy(ctx);
      if (text === null) return;
      try {
        await clipboardWrite(text);
        showNotice({ kind: "success", msg: translate("notice.copied"), key: "clipboard" });
      } catch (e) {
        report(e, { key: "clipboard" }, "clipboard write");
      }
      return;
    }
    await command.run!(ctx, source);
  } catch (e) {
    report(e, undefined, `command ${command.id}`);
  }
}

export interface RunOptions {
  source?: InvocationSource;
}

/** Starts the command; false when it is unknown, hidden, disabled or blocked by an open modal layer. */
export function runCommand(id: string, ctx: CommandContext = EMPTY_CTX, options: RunOptions = {}): boolean {
  const command = decide(id, ctx, options.source ?? "ui");
  if (!command) return false;
  void effect(command, ctx, options.source ?? "ui");
  return true;
}

export async function runCommandAndWait(
  id: string,
  ctx: CommandContext = EMPTY_CTX,
  options: RunOptions = {},
): Promise<boolean> {
  const command = decide(id, ctx, options.source ?? "ui");
  if (!command) return false;
  await effect(command, ctx, options.source ?? "ui");
  return true;
}

/** Ids an agent may run by id: reach "execute" and shown in the empty context. */
export function agentCommandIds(): string[] {
  return listCommands()
    .filter((c) => c.agent.via === "execute" && (!c.when || c.when(EMPTY_CTX, "agent")))
    .map((c) => c.id);
}

export function runAgentCommand(id: string): boolean {
  const command = registry.get(id);
  if (!command || command.agent.via !== "execute") return false;
  return runCommand(id, EMPTY_CTX, { source: "agent" });
}

// ---- keys ----

const MODIFIERS = ["mod", "ctrl", "alt", "shift"] as const;

/** A registry combo in the form key events are compared in ("mod+shift+p" → "ctrl+shift+p" on Linux). */
export function normalizeCombo(combo: string, p: Platform = currentPlatform()): string {
  const parts = combo.toLowerCase().split("+");
  // "mod+shift+plus" names the "+" key by word; a bare trailing "" would come from "mod++".
  const key = parts[parts.length - 1];
  const mods = new Set(parts.slice(0, -1).filter((m) => (MODIFIERS as readonly string[]).includes(m)));
  const out: string[] = [];
  if (mods.has("mod")) out.push(p === "macos" ? "meta" : "ctrl");
  if (mods.has("ctrl") && !out.includes("ctrl")) out.push("ctrl");
  if (mods.has("alt")) out.push("alt");
  if (mods.has("shift")) out.push("shift");
  out.push(key);
  return out.join("+");
}

export interface KeyEventLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function eventCombo(e: KeyEventLike): string {
  const out: string[] = [];
  if (e.metaKey) out.push("meta");
  if (e.ctrlKey) out.push("ctrl");
  if (e.altKey) out.push("alt");
  if (e.shiftKey) out.push("shift");
  const key = e.key.toLowerCase();
  out.push(key === "+" ? "plus" : key);
  return out.join("+");
}

const RESERVED_FOR_APP = new Set(["ctrl+`"]);

/**
 * Whether a key combo belongs to a focused terminal. On macOS: any Control chord without
 * Command. On Linux, where the application's own shortcuts also use Control, plain Control
 * chords go to the terminal and the application's shortcuts are reached there with Ctrl+Shift.
 * "ctrl+`" always stays with the application.
 */
export function isTerminalChord(combo: string, p: Platform = currentPlatform()): boolean {
  if (RESERVED_FOR_APP.has(combo)) return false;
  const mods = combo.split("+").slice(0, -1);
  if (!mods.includes("ctrl") || mods.includes("meta")) return false;
  if (p === "linux" && mods.includes("shift")) return false;
  return true;
}

interface KeyMaps {
  normal: Map<string, string>;
  passthrough: Map<string, string>;
  editor: Map<string, string>;
  palette: Map<string, string>;
  /** Native-scope combos: the menu owns them, but a focused terminal reaches them with Ctrl+Shift. */
  native: Map<string, string>;
}

function buildKeyMaps(): KeyMaps {
  const maps: KeyMaps = { normal: new Map(), passthrough: new Map(), editor: new Map(), palette: new Map(), native: new Map() };
  for (const c of registry.values()) {
    if (!c.keys || c.keys.length === 0) continue;
    const scope = c.keyScope ?? "app";
    const map =
      scope === "native"
        ? maps.native
        : scope === "editor"
          ? maps.editor
          : scope === "palette"
            ? maps.palette
            : c.passthrough
              ? maps.passthrough
              : maps.normal;
    for (const k of c.keys) map.set(normalizeCombo(k), c.id);
  }
  return maps;
}

function maps(): KeyMaps {
  if (!keyMaps) keyMaps = buildKeyMaps();
  return keyMaps;
}

function insideTerminal(target: EventTarget | null): boolean {
  const el =
    typeof document !== "undefined" && document.activeElement ? document.activeElement : (target as Element | null);
  return !!(el && typeof (el as Element).closest === "function" && (el as Element).closest("[data-tw-terminal-session]"));
}

/** What a key pressed in a focused terminal does. */
export type TerminalKeyDecision =
  | { to: "pty" }
  | { to: "copy" }
  | { to: "paste" }
  | { to: "command"; id: string; passthrough: boolean };

/** The focused terminal's copy (its selection) and paste (bracketed); the terminal views install them. */
let terminalClipboard: { copy(): void; paste(): void } | null = null;
export function setTerminalClipboard(c: { copy(): void; paste(): void } | null): void {
  terminalClipboard = c;
}

/**
 * On Linux, where the application's shortcuts use Control as the terminal does, a focused terminal
 * keeps every plain Control chord and the application is reached with Ctrl+Shift: C and V copy and
 * paste, W and Q stand for the menu's Close and Quit, and any other Ctrl+Shift+X runs the
 * application's own ctrl+shift+x, else its ctrl+x (native-scope ones too); unbound, the key goes to
 * the terminal.
 */
export function terminalFallback(combo: string, m: KeyMaps = maps()): TerminalKeyDecision | undefined {
  if (currentPlatform() !== "linux") return undefined;
  const parts = combo.split("+");
  if (!parts.includes("ctrl") || !parts.includes("shift") || parts.includes("meta")) return undefined;
  if (combo === "ctrl+shift+c") return { to: "copy" };
  if (combo === "ctrl+shift+v") return { to: "paste" };
  if (combo === "ctrl+shift+w") return { to: "command", id: "window.closeTabOrWindow", passthrough: false };
  const unshifted = parts.filter((p) => p !== "shift").join("+");
  for (const c of [combo, unshifted]) {
    const pass = m.passthrough.get(c);
    if (pass !== undefined) return { to: "command", id: pass, passthrough: true };
    const id = m.normal.get(c) ?? m.native.get(c);
    if (id !== undefined) return { to: "command", id, passthrough: false };
  }
  return { to: "pty" };
}

/** The one decision for a key in a focused terminal. */
export function terminalKeyDecision(combo: string): TerminalKeyDecision {
  if (isTerminalChord(combo)) return { to: "pty" };
  const m = maps();
  const fallback = terminalFallback(combo, m);
  if (fallback) return fallback;
  const pass = m.passthrough.get(combo);
  if (pass !== undefined) return { to: "command", id: pass, passthrough: true };
  const id = m.normal.get(combo);
  if (id !== undefined) return { to: "command", id, passthrough: false };
  return { to: "pty" };
}

function consume(event: KeyboardEvent): void {
  event.preventDefault();
  event.stopPropagation();
}

/** The window-wide key handler (capture phase). Returns true when it consumed the event. */
export function handleGlobalKey(event: KeyboardEvent): boolean {
  const combo = eventCombo(event);
  if (insideTerminal(event.target)) {
    const d = terminalKeyDecision(combo);
    if (d.to === "pty") return false;
    if (d.to === "copy" || d.to === "paste") {
      consume(event);
      if (d.to === "copy") terminalClipboard?.copy();
      else terminalClipboard?.paste();
      return true;
    }
    if (d.passthrough) {
      if (!runCommand(d.id, EMPTY_CTX, { source: "keyboard" })) return false;
      consume(event);
      return true;
    }
    consume(event);
    runCommand(d.id, EMPTY_CTX, { source: "keyboard" });
    return true;
  }
  const m = maps();
  const pass = m.passthrough.get(combo);
  if (pass !== undefined && runCommand(pass, EMPTY_CTX, { source: "keyboard" })) {
    consume(event);
    return true;
  }
  const id = m.normal.get(combo);
  if (id !== undefined) {
    consume(event);
    runCommand(id, EMPTY_CTX, { source: "keyboard" });
    return true;
  }
  return false;
}

/** Installs the global key handler; the key maps are rebuilt on the first key after this. */
export function installGlobalKeyHandler(target: Window = window): () => void {
  keyMaps = null;
  const listener = (e: Event) => {
    handleGlobalKey(e as KeyboardEvent);
  };
  target.addEventListener("keydown", listener, true);
  return () => target.removeEventListener("keydown", listener, true);
}

/** The editor's first key handler: true when the key was consumed. */
export function editorKey(view: unknown, event: KeyEventLike): boolean {
  const id = maps().editor.get(eventCombo(event));
  if (id === undefined) return false;
  const command = registry.get(id);
  if (command && !command.modalSafe && anyModalOpen()) return true;
  return runCommand(id, { editor: view }, { source: "keyboard" });
}

/** The palette's key dispatch: true when the palette should consume the key. */
export function paletteKey(event: KeyEventLike, ctx: CommandContext): boolean {
  const id = maps().palette.get(eventCombo(event));
  if (id === undefined) return false;
  return runCommand(id, ctx, { source: "palette" });
}

/** Where a key pressed in a terminal goes: to the application or to the session. */
export function terminalKeyRoute(event: KeyEventLike): "app" | "pty" {
  if (event.metaKey) return "app";
  if (!event.ctrlKey) return "pty";
  const combo = eventCombo(event);
  if (isTerminalChord(combo)) return "pty";
  const fallback = terminalFallback(combo);
  return fallback?.to === "pty" ? "pty" : "app";
}

// ---- display ----

const KEY_NAMES: Record<string, string> = {
  enter: "↩",
  tab: "⇥",
  escape: "Esc",
  f11: "F11",
  backspace: "⌫",
  delete: "⌦",
  space: "Space",
  " ": "Space",
  arrowleft: "←",
  arrowright: "→",
  arrowup: "↑",
  arrowdown: "↓",
  plus: "+",
};

export function keyGlyphs(combo: string, p: Platform = currentPlatform()): string[] {
  const parts = combo.toLowerCase().split("+");
  const key = parts[parts.length - 1];
  const mods = new Set(parts.slice(0, -1));
  const out: string[] = [];
  if (p === "macos") {
    if (mods.has("ctrl")) out.push("⌃");
    if (mods.has("alt")) out.push("⌥");
    if (mods.has("shift")) out.push("⇧");
    if (mods.has("mod")) out.push("⌘");
  } else {
    if (mods.has("ctrl") || mods.has("mod")) out.push("Ctrl");
    if (mods.has("alt")) out.push("Alt");
    if (mods.has("shift")) out.push("Shift");
  }
  const name = KEY_NAMES[key];
  out.push(name ?? (key.length === 1 ? key.toUpperCase() : key));
  return out;
}

export function keyLabel(combo: string, p: Platform = currentPlatform()): string {
  return keyGlyphs(combo, p).join(p === "macos" ? "" : "+");
}

const GLYPH_MODIFIERS: Record<string, string> = { "⌃": "ctrl", "⌥": "alt", "⇧": "shift", "⌘": "mod" };

/**
 * A text that names keys the way macOS writes them ("⌃G", "⌥⌘M", "⌘Z") with each such key written
 * for `p`: unchanged on macOS, "Ctrl+G", "Ctrl+Alt+M", "Ctrl+Z" on Linux.
 */
export function withPlatformKeys(text: string, p: Platform = currentPlatform()): string {
  if (p === "macos") return text;
  return text.replace(/([⌃⌥⇧⌘]+)([A-Z0-9])/g, (_all, mods: string, key: string) =>
    keyLabel([...[...mods].map((m) => GLYPH_MODIFIERS[m]), key.toLowerCase()].join("+"), p),
  );
}

export function firstKey(id: string): string | null {
  return registry.get(id)?.keys?.[0] ?? null;
}

export function withShortcut(text: string, id: string): string {
  const k = firstKey(id);
  return k === null ? text : `${text} ${keyLabel(k)}`;
}

// ---- cheat sheet rows ----

export type ShortcutGroup = "navigation" | "editing" | "file" | "view" | "app";

export interface ShortcutRow {
  label: string;
  combos: string[];
  group: ShortcutGroup;
  separator: "or" | "range";
  menuItem?: string;
}

const NATIVE_ROWS: { key: TranslationKey; combo: string; item: string }[] = [
  { key: "sc.edit.undo", combo: "mod+z", item: "undo" },
  { key: "sc.edit.redo", combo: "mod+shift+z", item: "redo" },
  { key: "sc.edit.cut", combo: "mod+x", item: "cut" },
  { key: "sc.edit.copy", combo: "mod+c", item: "copy" },
  { key: "sc.edit.paste", combo: "mod+v", item: "paste" },
  { key: "sc.edit.selectAll", combo: "mod+a", item: "select_all" },
  { key: "sc.app.hide", combo: "mod+h", item: "hide" },
  { key: "sc.app.minimize", combo: "mod+m", item: "minimize" },
  { key: "sc.app.fullscreen", combo: "ctrl+mod+f", item: "fullscreen" },
];

function rowGroup(g: CommandGroup): ShortcutGroup {
  switch (g) {
    case "palette":
    case "tab":
    case "mode":
    case "navigation":
      return "navigation";
    case "edit":
    case "session":
    case "table":
      return "editing";
    case "file":
    case "workspace":
      return "file";
    case "view":
      return "view";
    default:
      return "app";
  }
}

const GOTO = /^tab\.goto[1-9]$/;

export function shortcutRows(tr: (key: TranslationKey) => string = translate): ShortcutRow[] {
  const rows: ShortcutRow[] = [];
  const gotoCombos: string[] = [];
  for (const c of registry.values()) {
    if (!c.keys || c.keys.length === 0) continue;
    if (GOTO.test(c.id)) {
      gotoCombos.push(...c.keys);
      continue;
    }
    rows.push({ label: c.title(), combos: [...c.keys], group: rowGroup(c.group), separator: "or" });
  }
  if (gotoCombos.length > 0) {
    rows.push({
      label: tr("sc.nav.gotoTab"),
      combos: [gotoCombos[0], gotoCombos[gotoCombos.length - 1]],
      group: "navigation",
      separator: "range",
    });
  }
  for (const n of NATIVE_ROWS) {
    // Full screen is F11 on Linux; Ctrl+F there is Find.
    const combo = n.item === "fullscreen" && currentPlatform() === "linux" ? "f11" : n.combo;
    rows.push({ label: tr(n.key), combos: [combo], group: "app", separator: "or", menuItem: n.item });
  }
  return rows;
}

// ---- context menus ----

export interface MenuEntry {
  id: string;
  ctx?: CommandContext;
  label?: string;
  icon?: unknown;
  trailing?: unknown;
  active?: boolean;
}

export interface MenuItem {
  id: string;
  label: string;
  icon?: unknown;
  trailing?: unknown;
  active?: boolean;
  danger?: boolean;
  disabled?: string;
  onSelect: () => void;
}

export type MenuRow = MenuItem | { separator: true };

export interface MenuOptions {
  ctx?: CommandContext;
  source?: InvocationSource;
  label?: (id: string, ctx: CommandContext) => string | null | undefined;
  run?: (id: string, ctx: CommandContext) => void;
}

export function menuItemsFor(groups: readonly (readonly (string | MenuEntry)[])[], options: MenuOptions = {}): MenuRow[] {
  const out: MenuRow[] = [];
  for (const group of groups) {
    const items: MenuItem[] = [];
    for (const raw of group) {
      const entry: MenuEntry = typeof raw === "string" ? { id: raw } : raw;
      const command = registry.get(entry.id);
      if (!command) continue;
      const ctx = entry.ctx ?? options.ctx ?? EMPTY_CTX;
      const st = commandState(command, ctx);
      if (st.state === "hidden") continue;
      const label = entry.label ?? options.label?.(entry.id, ctx) ?? commandLabel(command, ctx);
      const item: MenuItem = {
        id: entry.id,
        label,
        onSelect: () =>
          options.run ? options.run(entry.id, ctx) : runCommand(entry.id, ctx, { source: options.source ?? "context-menu" }),
      };
      if (entry.icon !== undefined) item.icon = entry.icon;
      if (entry.trailing !== undefined) item.trailing = entry.trailing;
      if (entry.active !== undefined) item.active = entry.active;
      if (command.danger) item.danger = true;
      if (st.state === "disabled") item.disabled = st.reason;
      items.push(item);
    }
    if (items.length === 0) continue;
    if (out.length > 0) out.push({ separator: true });
    out.push(...items);
  }
  return out;
}

/** Empties the registry (tests only: the page's registry lives as long as the page). */
export function resetRegistryForTests(): void {
  registry.clear();
  keyMaps = null;
  platformOverride = null;
}
