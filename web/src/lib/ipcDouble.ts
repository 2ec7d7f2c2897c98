// A stand-in for the native shell with the same surface as the real bridge. The unit tests create
// one directly; the browser tests configure one before the page loads through
// `window.__TW_DOUBLE__` and script it afterwards through `window.__twDouble`.

import type { Channel, EventCallback, IpcBackend, Platform, Unlisten } from "./ipc";

export type Responder = (args: Record<string, unknown>) => unknown;

export interface IpcDoubleOptions {
  /** Whether the page should believe it runs inside the shell (default true). */
  insideShell?: boolean;
  platform?: Platform;
  /** The answer of `get_language` (absent: the command answers null). */
  language?: string | null;
  /** Fixed answers by command name. */
  responses?: Record<string, unknown>;
  /** Failures by command name: the value the call rejects with ({code, params} or a text). */
  errors?: Record<string, unknown>;
  /** The window's theme as the shell reports it. */
  windowTheme?: "light" | "dark";
  /** Milliseconds since the process started, for `startup_elapsed_ms`. */
  elapsedMs?: number;
  /** Where granted files are served from (a test server's URL prefix) instead of the asset scheme. */
  assetBase?: string;
  /** Stored settings over the defaults, as a settings file left by an earlier start would hold. */
  settings?: Record<string, unknown>;
}

export interface CallRecord {
  cmd: string;
  args: Record<string, unknown>;
}

export const DEFAULT_SETTINGS = {
  resident: true,
  language: null,
  theme: null,
  scratch_dir: null,
  welcome_seed_rev: 0,
  preferred_agent: null,
  check_spelling: false,
  last_seen_version: null,
  setup_card_rev: 0,
  update_source_memory: { last_good: null, last_good_failed: false },
  update_fail_notice: null,
} as const;

/**
 * The double's spelling: the words it knows to be misspelt, each with its suggestions. Every
 * other word is right.
 */
export const DOUBLE_MISSPELLINGS: Record<string, string[]> = {
  teh: ["the", "tea", "ten"],
  recieve: ["receive", "relieve"],
  wrod: ["word", "wood", "rod", "wrong", "prod", "trod"],
  speling: ["spelling", "spewing", "sapling"],
  definately: ["definitely", "defiantly"],
  occured: ["occurred", "occurs"],
  seperate: ["separate", "desperate"],
  tomorow: ["tomorrow"],
};

const WORD = /\p{L}+(?:'\p{L}+)*/gu;

/** The misses of one paragraph, as UTF-16 ranges. */
function doubleMisses(paragraph: string): { from: number; to: number }[] {
  const out: { from: number; to: number }[] = [];
  for (const m of paragraph.matchAll(WORD)) {
    if (Object.hasOwn(DOUBLE_MISSPELLINGS, m[0].toLowerCase())) out.push({ from: m.index, to: m.index + m[0].length });
  }
  return out;
}

export interface IpcDouble extends IpcBackend {
  readonly calls: CallRecord[];
  readonly perfLines: string[];
  /** Answers a command with a function of the arguments (which may throw, or return a promise). */
  respond(cmd: string, answer: Responder): void;
  /** Answers a command with a fixed value. */
  respond(cmd: string, answer: unknown): void;
  /** Makes a command fail with the given error value. */
  fail(cmd: string, error: unknown): void;
  /** Delivers an event to the page's listeners, as the shell would. */
  emit(name: string, payload?: unknown): void;
  /** Pushes bytes to a channel; resolves when the receiver has taken them (as the shell waits). */
  push(channelId: number, bytes: Uint8Array | number[]): Promise<void>;
  /** Changes the window's theme and announces it. */
  setWindowTheme(theme: "light" | "dark"): void;
  listenerCount(name: string): number;
  callsOf(cmd: string): CallRecord[];
}

export const WINDOW_THEME_COMMAND = "window_theme";
export const WINDOW_THEME_EVENT = "tw:window-theme-changed";

export function createIpcDouble(options: IpcDoubleOptions = {}): IpcDouble {
  const calls: CallRecord[] = [];
  const perfLines: string[] = [];
  const listeners = new Map<string, Set<EventCallback>>();
  const channels = new Map<number, Channel>();
  const answers = new Map<string, unknown>();
  const failures = new Map<string, unknown>();
  let settings: Record<string, unknown> = structuredClone({ ...DEFAULT_SETTINGS, ...(options.settings ?? {}) });
  let windowTheme: "light" | "dark" = options.windowTheme ?? "light";
  let startupCalls = 0;
  const startedAt = Date.now() - (options.elapsedMs ?? 0);

  for (const [cmd, value] of Object.entries(options.responses ?? {})) answers.set(cmd, value);
  for (const [cmd, value] of Object.entries(options.errors ?? {})) failures.set(cmd, value);

  const emit = (name: string, payload: unknown = null) => {
    // Payloads cross the bridge as JSON, so listeners get a fresh copy as they would from the shell.
    const copy = payload === undefined ? null : JSON.parse(JSON.stringify(payload));
    for (const cb of [...(listeners.get(name) ?? [])]) cb(copy);
  };

  const builtin: Record<string, Responder> = {
    get_language: () => options.language ?? null,
    get_settings: () => settings,
    patch_settings: (args) => {
      const patch = args.patch;
      if (patch === null || typeof patch !== "object" || Array.isArray(patch)) {
        throw { code: "INVALID_SETTINGS", params: { detail: "patch must be an object" } };
      }
      for (const key of Object.keys(patch)) {
        if (!(key in DEFAULT_SETTINGS)) throw { code: "UNKNOWN_SETTING", params: { key } };
      }
      settings = { ...settings, ...(patch as Record<string, unknown>) };
      if ("theme" in (patch as object)) {
        const t = (patch as { theme: unknown }).theme;
        if (t === "light" || t === "dark") double.setWindowTheme(t);
      }
      emit("tw:settings-changed", settings);
      return settings;
    },
    perf_log: (args) => {
      perfLines.push(String(args.line));
      return null;
    },
    startup_kind: () => (startupCalls++ === 0 ? "cold" : "hot"),
    startup_elapsed_ms: () => Date.now() - startedAt,
    // Start-up asks for what the native side queued before the page listened: nothing, here.
    take_pending_open: () => [],
    take_pending_actions: () => [],
    capabilities: () => ({ agentBridge: true }),
    bridge_ready: () => null,
    spell_check_paragraphs: (args) => (Array.isArray(args.paragraphs) ? args.paragraphs : []).map((p) => (typeof p === "string" ? doubleMisses(p) : [])),
    spell_suggestions: (args) => {
      const p = typeof args.paragraph === "string" ? args.paragraph : "";
      const from = Number(args.from);
      const to = Number(args.to);
      if (!(from < to) || to > p.length) return [];
      const word = p.slice(from, to).toLowerCase();
      return Object.hasOwn(DOUBLE_MISSPELLINGS, word) ? DOUBLE_MISSPELLINGS[word].slice(0, 5) : [];
    },
    spell_close_document: () => null,
    [WINDOW_THEME_COMMAND]: () => windowTheme,
  };

  const double: IpcDouble = {
    insideShell: options.insideShell ?? true,
    platform: options.platform ?? "linux",
    calls,
    perfLines,
    async invoke(cmd, args) {
      const plain = args === undefined ? {} : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
      calls.push({ cmd, args: plain });
      // Answer after the current task, as the real bridge does.
      await Promise.resolve();
      if (failures.has(cmd)) throw failures.get(cmd);
      if (answers.has(cmd)) {
        const a = answers.get(cmd);
        const value = typeof a === "function" ? await (a as Responder)(plain) : a;
        return value === undefined ? null : JSON.parse(JSON.stringify(value));
      }
      const fn = builtin[cmd];
      if (fn && double.insideShell) return JSON.parse(JSON.stringify(fn(plain) ?? null));
      throw `command ${cmd} not found`;
    },
    async listen(name, cb) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry: EventCallback = (p) => cb(p);
      set.add(entry);
      const unlisten: Unlisten = () => {
        set!.delete(entry);
      };
      return unlisten;
    },
    registerChannel(channel) {
      channels.set(channel.id, channel);
    },
    unregisterChannel(id) {
      channels.delete(id);
    },
    convertFileSrc(path) {
      const encoded = path.split("/").map(encodeURIComponent).join("/");
      return options.assetBase !== undefined ? `${options.assetBase}${encoded}` : `tw-asset://localhost${encoded}`;
    },
    respond(cmd: string, answer: unknown) {
      failures.delete(cmd);
      answers.set(cmd, answer);
    },
    fail(cmd, error) {
      answers.delete(cmd);
      failures.set(cmd, error);
    },
    emit,
    push(channelId, bytes) {
      const channel = channels.get(channelId);
      if (!channel) return Promise.resolve();
      return Promise.resolve(channel.onBytes(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes))).then(() => undefined);
    },
    setWindowTheme(theme) {
      windowTheme = theme;
      emit(WINDOW_THEME_EVENT, theme);
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
  };
  return double;
}
