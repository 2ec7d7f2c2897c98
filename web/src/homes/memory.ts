// Per-home memory in the web view's local storage: one record under "tw.home:" + root, and the
// pointer "tw.home.active" to the current home. Malformed records are deleted and read as absent;
// storage that is full or disabled never stops the interface.

import type { EditorMode } from "../editor/handle";

export type HomeKind = "default" | "opened" | "git" | "passing";
export const HOME_KINDS: readonly HomeKind[] = ["default", "opened", "git", "passing"];

export const HOME_PREFIX = "tw.home:";
export const ACTIVE_HOME_KEY = "tw.home.active";
/** Remembered homes of kind "opened" or "git" kept at most. */
export const MAX_REMEMBERED_HOMES = 20;

export interface StoredTab {
  path: string;
  pinned: boolean;
  mode: EditorMode;
}

export interface Position {
  anchor: number;
  head: number;
  top: number;
}

export interface HomeMemory {
  root: string;
  kind: HomeKind;
  tabs: StoredTab[];
  activePath: string | null;
  expandedDirs: string[];
  regions?: unknown;
  viewer?: { images: string[]; active: string | null };
  sidebar: { open: boolean; width: number };
  agentSidebar?: { open: boolean; width: number };
  addedAt: number;
  lastActive: number;
  terminals?: unknown[];
  positions?: Record<string, Position>;
}

export interface HomeSummary {
  root: string;
  kind: HomeKind;
  tabCount: number;
  addedAt: number;
  lastActive: number;
  liveSessions: number;
}

/** The storage the memory lives in; local storage in the page, a map in tests. */
export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  keys(): string[];
}

export const browserStorage: KeyValue = {
  get(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    localStorage.setItem(key, value);
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      // Nothing to do.
    }
  },
  keys() {
    try {
      const out: string[] = [];
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k !== null) out.push(k);
      }
      return out;
    } catch {
      return [];
    }
  },
};

export function mapStorage(initial: Record<string, string> = {}): KeyValue & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (k) => (data.has(k) ? data.get(k)! : null),
    set: (k, v) => void data.set(k, v),
    remove: (k) => void data.delete(k),
    keys: () => [...data.keys()],
  };
}

const MODES = ["live", "source", "reading", "skill"];

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function isNonNegativeInt(v: unknown): v is number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0;
}

/** Positions with three non-negative integers each; others are dropped. Key order is kept. */
export function readPositions(v: unknown): Record<string, Position> {
  const out: Record<string, Position> = {};
  if (!isObject(v)) return out;
  for (const [path, p] of Object.entries(v)) {
    if (isObject(p) && isNonNegativeInt(p.anchor) && isNonNegativeInt(p.head) && isNonNegativeInt(p.top)) {
      out[path] = { anchor: p.anchor, head: p.head, top: p.top };
    }
  }
  return out;
}

/** Validates a parsed record; null when it must be thrown away. */
export function validateMemory(v: unknown): HomeMemory | null {
  if (!isObject(v)) return null;
  if (typeof v.root !== "string") return null;
  if (typeof v.kind !== "string" || !(HOME_KINDS as readonly string[]).includes(v.kind)) return null;
  if (!Array.isArray(v.tabs)) return null;
  for (const t of v.tabs) {
    if (!isObject(t) || typeof t.path !== "string" || typeof t.pinned !== "boolean") return null;
    if (typeof t.mode !== "string" || !MODES.includes(t.mode)) return null;
  }
  if (!Array.isArray(v.expandedDirs)) return null;
  if (!isObject(v.sidebar) || typeof v.sidebar.open !== "boolean" || typeof v.sidebar.width !== "number") return null;

  const m: HomeMemory = {
    root: v.root,
    kind: v.kind as HomeKind,
    tabs: (v.tabs as Record<string, unknown>[]).map((t) => ({
      path: t.path as string,
      pinned: t.pinned as boolean,
      mode: (t.mode === "skill" ? "live" : t.mode) as EditorMode,
    })),
    activePath: typeof v.activePath === "string" ? v.activePath : null,
    expandedDirs: v.expandedDirs.filter((d): d is string => typeof d === "string"),
    sidebar: { open: v.sidebar.open, width: v.sidebar.width },
    addedAt: typeof v.addedAt === "number" ? v.addedAt : 0,
    lastActive: typeof v.lastActive === "number" ? v.lastActive : 0,
  };
  if (v.regions !== undefined) m.regions = v.regions;
  if (isObject(v.agentSidebar)) {
    const a = v.agentSidebar;
    m.agentSidebar = { open: a.open === true, width: typeof a.width === "number" ? a.width : 320 };
  }
  if (isObject(v.viewer) && Array.isArray(v.viewer.images)) {
    const images = [...new Set(v.viewer.images.filter((x): x is string => typeof x === "string"))];
    if (images.length > 0) {
      const active = typeof v.viewer.active === "string" && images.includes(v.viewer.active) ? v.viewer.active : null;
      m.viewer = { images, active };
    }
  }
  if (Array.isArray(v.terminals)) m.terminals = v.terminals;
  if (v.positions !== undefined) m.positions = readPositions(v.positions);
  return m;
}

/** A stored value as last read or written: its text and what it parsed to. */
interface Parsed {
  raw: string;
  value: unknown;
  memory?: HomeMemory | null;
}

export class HomeMemoryStore {
  /**
   * Parsed records by key. This page is the only writer of the records, so a record is parsed
   * again only when the stored text is not the one parsed last (a write from elsewhere, such as
   * the one-time migration, still shows).
   */
  private parsed = new Map<string, Parsed>();

  constructor(readonly kv: KeyValue) {}

  private entry(root: string): Parsed | null {
    const key = HOME_PREFIX + root;
    const raw = this.kv.get(key);
    if (raw === null) {
      this.parsed.delete(key);
      return null;
    }
    const known = this.parsed.get(key);
    if (known && known.raw === raw) return known;
    let value: unknown;
    try {
      value = JSON.parse(raw);
    } catch {
      value = undefined;
    }
    const e: Parsed = { raw, value };
    this.parsed.set(key, e);
    return e;
  }

  /** Reads a home's memory; a malformed value is deleted (with the pointer naming it). Do not change the record. */
  read(root: string): HomeMemory | null {
    const e = this.entry(root);
    if (e === null) return null;
    if (e.memory === undefined) e.memory = validateMemory(e.value);
    if (e.memory === null) {
      this.forget(root);
      return null;
    }
    return e.memory;
  }

  /** The stored value as parsed, without validating or deleting it. */
  peek(root: string): unknown {
    return this.entry(root)?.value ?? null;
  }

  /** Stores a record; false when the storage refused it. True without writing when it is stored already. */
  write(memory: HomeMemory): boolean {
    const key = HOME_PREFIX + memory.root;
    const raw = JSON.stringify(memory);
    const known = this.parsed.get(key);
    if (known && known.raw === raw && this.kv.get(key) === raw) return true;
    try {
      this.kv.set(key, raw);
    } catch {
      return false;
    }
    this.parsed.set(key, { raw, value: memory, memory });
    return true;
  }

  /** Whether a record is stored for the root. */
  has(root: string): boolean {
    return this.kv.get(HOME_PREFIX + root) !== null;
  }

  forget(root: string): void {
    this.kv.remove(HOME_PREFIX + root);
    this.parsed.delete(HOME_PREFIX + root);
    if (this.activeRoot() === root) this.kv.remove(ACTIVE_HOME_KEY);
  }

  activeRoot(): string | null {
    const v = this.kv.get(ACTIVE_HOME_KEY);
    return v === null || v === "" ? null : v;
  }

  setActiveRoot(root: string): void {
    if (this.kv.get(ACTIVE_HOME_KEY) === root) return;
    try {
      this.kv.set(ACTIVE_HOME_KEY, root);
    } catch {
      // Not kept.
    }
  }

  roots(): string[] {
    return this.kv
      .keys()
      .filter((k) => k.startsWith(HOME_PREFIX))
      .map((k) => k.slice(HOME_PREFIX.length));
  }

  /** A summary for every stored home, without deleting anything. */
  summaries(liveSessions: (root: string) => number = () => 0): HomeSummary[] {
    const out: HomeSummary[] = [];
    for (const root of this.roots()) {
      const v = this.peek(root);
      const o = isObject(v) ? v : {};
      const valid = typeof o.kind === "string" && (HOME_KINDS as readonly string[]).includes(o.kind);
      out.push({
        root,
        kind: valid ? (o.kind as HomeKind) : "passing",
        tabCount: valid && Array.isArray(o.tabs) ? o.tabs.length : 0,
        addedAt: valid && typeof o.addedAt === "number" ? o.addedAt : 0,
        lastActive: valid && typeof o.lastActive === "number" ? o.lastActive : 0,
        liveSessions: liveSessions(root),
      });
    }
    return out;
  }

  /**
   * Keeps at most 20 homes of kind "opened" or "git": the least recently active others are
   * deleted first, never the root to keep nor the one the active pointer names.
   */
  evict(keep: string): void {
    const pointer = this.activeRoot();
    const counted = this.summaries().filter((s) => s.kind === "opened" || s.kind === "git");
    let excess = counted.length - MAX_REMEMBERED_HOMES;
    if (excess <= 0) return;
    const candidates = counted
      .filter((s) => s.root !== keep && s.root !== pointer)
      .sort((a, b) => a.lastActive - b.lastActive);
    for (const s of candidates) {
      if (excess <= 0) break;
      this.kv.remove(HOME_PREFIX + s.root);
      this.parsed.delete(HOME_PREFIX + s.root);
      excess--;
    }
  }
}
