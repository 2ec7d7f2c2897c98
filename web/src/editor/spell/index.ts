// Spell checking of the writable modes: the visible units of an editor go to the native checker
// 400 ms after the last change, answers are cached by unit text, and the misses are drawn as
// underlines that follow edits (an edit touching one drops it at once). A table's cell editor
// checks its own text under its host editor's document id, while the host checks.

import { EditorSelection, Facet, StateEffect, StateField, type EditorState, type Extension } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import { invoke } from "../../lib/ipc";
import { realScheduler, type Scheduler } from "../../lib/timers";
import { collectUnits, unitAround, type Unit } from "./units";
import { onSpellingSwitch, spellingOn, startSpelling } from "./switch";
import { activeCellEditor } from "../tables/cellEditor";

export { spellingOn } from "./switch";

export interface Miss {
  from: number;
  to: number;
}

/** Delay between the last change and a run. */
export const SPELL_DELAY_MS = 400;
/** Most unit texts the cache holds. */
export const SPELL_CACHE_MAX = 4000;

// ---- the result cache: unit text → misses, shared by every editor of the page ----

const cache = new Map<string, Miss[]>();

function cacheGet(text: string): Miss[] | undefined {
  return cache.get(text);
}

function cachePut(text: string, misses: Miss[]): void {
  // The oldest stored entry goes first: a Map iterates in insertion order.
  cache.delete(text);
  cache.set(text, misses);
  while (cache.size > SPELL_CACHE_MAX) cache.delete(cache.keys().next().value as string);
}

export function spellCacheSize(): number {
  return cache.size;
}

onSpellingSwitch(() => {
  if (!spellingOn()) cache.clear();
});

// ---- time, for tests ----

let scheduler: Scheduler = realScheduler;

/** Replaces the timers spelling runs on (tests drive a manual clock). */
export function setSpellScheduler(next: Scheduler): void {
  scheduler = next;
}

/** Empties the cache and restarts document numbering (tests). */
export function resetSpellState(): void {
  cache.clear();
  nextDocId = 1;
}

// ---- the marks ----

const setMarks = StateEffect.define<Miss[]>();

const missMark = Decoration.mark({ class: "tw-spell-miss" });

export const spellMarks = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, tr) {
    if (tr.state.readOnly) return Decoration.none;
    if (tr.docChanged && marks.size > 0) {
      marks = marks.map(tr.changes);
      // A mark that touches an edited range is gone at once; the run after the pause judges anew.
      tr.changes.iterChangedRanges((_fa, _ta, fromB, toB) => {
        marks = marks.update({ filterFrom: fromB, filterTo: toB, filter: (f, t) => t < fromB || f > toB });
      });
    }
    for (const e of tr.effects) {
      if (e.is(setMarks)) marks = Decoration.set(e.value.map((m) => missMark.range(m.from, m.to)), true);
    }
    return marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});

/** The marks of a view as ranges, in document order. */
export function spellMarksOf(state: EditorState): Miss[] {
  const out: Miss[] = [];
  const set = state.field(spellMarks, false);
  if (!set) return out;
  const it = set.iter();
  while (it.value) {
    out.push({ from: it.from, to: it.to });
    it.next();
  }
  return out;
}

/** The misspelled range at a position of a view (touching it from either side), or null. */
export function misspellingAt(view: EditorView, pos: number): Miss | null {
  const set = view.state.field(spellMarks, false);
  if (!set) return null;
  let found: Miss | null = null;
  set.between(pos, pos, (from, to) => {
    found = { from, to };
    return false;
  });
  return found;
}

const theme = EditorView.baseTheme({
  ".tw-spell-miss": {
    textDecorationLine: "underline",
    textDecorationStyle: "dotted",
    textDecorationThickness: "2px",
    textUnderlineOffset: "3px",
    textDecorationColor: "var(--tw-spell, #dc2626)",
  },
});

// ---- checking ----

/** The host editor of a cell editor (absent for a main editor). */
const spellHost = Facet.define<EditorView, EditorView | null>({ combine: (v) => v[0] ?? null });

let nextDocId = 1;

/** Reads an answer's miss list for a unit of `len` units: well-formed, in range, else dropped. */
function readMisses(list: unknown, len: number): Miss[] | null {
  if (!Array.isArray(list)) return null;
  const out: Miss[] = [];
  for (const m of list) {
    if (m === null || typeof m !== "object") continue;
    const { from, to } = m as { from?: unknown; to?: unknown };
    if (typeof from !== "number" || typeof to !== "number" || !Number.isInteger(from) || !Number.isInteger(to)) continue;
    if (from < 0 || to <= from || to > len) continue;
    out.push({ from, to });
  }
  return out;
}

function sameMarks(a: Miss[], b: Miss[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i].from !== b[i].from || a[i].to !== b[i].to) return false;
  return true;
}

class SpellView {
  private runId = 0;
  private timer: unknown = null;
  private destroyed = false;
  /** The document id of a main view, once it has checked. */
  docId: number | null = null;
  private readonly unsubscribe: () => void;

  constructor(readonly view: EditorView) {
    startSpelling();
    this.unsubscribe = onSpellingSwitch(() => {
      if (spellingOn()) this.schedule(0);
      else {
        this.cancel();
        this.runId++;
        this.clear();
      }
    });
    if (spellingOn()) this.schedule(0);
  }

  get host(): EditorView | null {
    return this.view.state.facet(spellHost);
  }

  /** The document id under which this view checks: its own, or its host's for a cell editor. */
  documentId(): number | null {
    const host = this.host;
    if (host) return host.plugin(spellPlugin)?.documentId() ?? null;
    if (this.docId === null) this.docId = nextDocId++;
    return this.docId;
  }

  /** Whether the view may check now. */
  mayCheck(): boolean {
    if (this.destroyed || !spellingOn() || this.view.state.readOnly) return false;
    const host = this.host;
    if (!host) return true;
    const hp = host.plugin(spellPlugin);
    return !!hp && hp.mayCheck() && cellIsOpen(host, this.view);
  }

  update(u: ViewUpdate): void {
    if (
      u.docChanged ||
      u.viewportChanged ||
      u.state.readOnly !== u.startState.readOnly ||
      syntaxTree(u.state) !== syntaxTree(u.startState)
    ) {
      if (spellingOn()) this.schedule(SPELL_DELAY_MS);
    }
  }

  schedule(ms: number): void {
    this.cancel();
    this.timer = scheduler.setTimeout(() => {
      this.timer = null;
      void this.run();
    }, ms);
  }

  private cancel(): void {
    if (this.timer !== null) scheduler.clearTimeout(this.timer);
    this.timer = null;
  }

  private clear(): void {
    if (this.destroyed) return;
    if (spellMarksOf(this.view.state).length > 0) this.view.dispatch({ effects: setMarks.of([]) });
  }

  /** One run: the visible units, the uncached ones asked for in one request, then the marks. */
  async run(): Promise<void> {
    const id = ++this.runId;
    const view = this.view;
    if (!this.mayCheck()) {
      this.clear();
      return;
    }
    const doc = view.state.doc;
    const units = collectUnits(view.state, view.visibleRanges);
    const ask: string[] = [];
    const asked = new Set<string>();
    for (const u of units) {
      if (cacheGet(u.text) === undefined && !asked.has(u.text)) {
        asked.add(u.text);
        ask.push(u.text);
      }
    }
    if (ask.length > 0) {
      const docId = this.documentId();
      if (docId === null) return;
      let answer: unknown;
      try {
        answer = await invoke("spell_check_paragraphs", { doc: docId, paragraphs: ask });
      } catch (e) {
        console.error("[twick] spell check:", e);
        return;
      }
      if (!Array.isArray(answer) || answer.length !== ask.length) {
        console.error("[twick] spell check: an answer of the wrong shape for", ask.length, "paragraphs");
        return;
      }
      if (!spellingOn()) return;
      for (let i = 0; i < ask.length; i++) {
        const misses = readMisses(answer[i], ask[i].length);
        if (misses) cachePut(ask[i], misses);
      }
    }
    if (id !== this.runId || this.destroyed || view.state.doc !== doc || !this.mayCheck()) return;
    const marks: Miss[] = [];
    for (const u of units) for (const m of cacheGet(u.text) ?? []) marks.push({ from: u.from + m.from, to: u.from + m.to });
    marks.sort((a, b) => a.from - b.from || a.to - b.to);
    if (sameMarks(marks, spellMarksOf(view.state))) return;
    view.dispatch({ effects: setMarks.of(marks) });
  }

  destroy(): void {
    this.destroyed = true;
    this.cancel();
    this.unsubscribe();
    if (this.docId !== null && !this.host) {
      const doc = this.docId;
      invoke("spell_close_document", { doc }).catch((e) => console.error("[twick] close the spell document:", e));
    }
  }
}

const spellPlugin = ViewPlugin.fromClass(SpellView);

/** Whether `cell` is the open cell editor of a table of `host`. */
function cellIsOpen(host: EditorView, cell: EditorView): boolean {
  return activeCellEditor(host)?.inner === cell;
}

/** Spell checking of a main editor. */
export function spellExtension(): Extension {
  return [spellMarks, spellPlugin, theme];
}

/** Spell checking of a table's cell editor, under its host editor. */
export function cellSpelling(host: EditorView): Extension {
  return [spellHost.of(host), spellMarks, spellPlugin, theme];
}

// ---- suggestions and replacing ----

/** The unit of a misspelled range, found in the view's current text. */
function unitOf(view: EditorView, miss: Miss): Unit | null {
  return unitAround(view.state, miss.from, miss.to);
}

/** Up to five replacement words for a misspelled range of a view; failures give none. */
export async function spellSuggestions(view: EditorView, miss: Miss): Promise<string[]> {
  const unit = unitOf(view, miss);
  const docId = view.plugin(spellPlugin)?.documentId() ?? null;
  if (!unit || docId === null) return [];
  let answer: unknown;
  try {
    answer = await invoke("spell_suggestions", {
      doc: docId,
      paragraph: unit.text,
      from: miss.from - unit.from,
      to: miss.to - unit.from,
    });
  } catch (e) {
    console.error("[twick] spelling suggestions:", e);
    return [];
  }
  if (!Array.isArray(answer)) return [];
  return answer.filter((w): w is string => typeof w === "string" && w !== "").slice(0, 5);
}

/**
 * Replaces the misspelled range that starts at `pos` with `text` and puts the cursor after it.
 * False when no misspelling starts there or the view is read-only.
 */
export function replaceMisspelling(view: EditorView, pos: number, text: string): boolean {
  if (view.state.readOnly) return false;
  const set = view.state.field(spellMarks, false);
  if (!set) return false;
  let found: Miss | null = null;
  set.between(pos, pos, (from, to) => {
    if (from === pos) {
      found = { from, to };
      return false;
    }
    return undefined;
  });
  const miss = found as Miss | null;
  if (!miss) return false;
  view.dispatch({
    changes: { from: miss.from, to: miss.to, insert: text },
    selection: EditorSelection.cursor(miss.from + text.length),
    userEvent: "input.spellcheck",
    scrollIntoView: true,
  });
  // The focus comes back from the menu to the editor with this selection, not the one the page
  // kept from the right click.
  view.focus();
  return true;
}

/** The editor view whose content holds a DOM node (a cell editor inside a main one, too). */
export function editorViewAt(node: Element | null, fallback: EditorView): EditorView {
  const dom = node?.closest(".cm-editor");
  if (dom instanceof HTMLElement) return EditorView.findFromDOM(dom) ?? fallback;
  return fallback;
}
