// What the user sees of an agent in the editor: the lines it read glow for a while, the line
// it wrote flashes once. There is at most one glow and one flash in the whole interface; a new one
// replaces the old at once. The marks live in a state field that is added to an editor the first
// time it needs one, so editors that never meet an agent carry nothing.

import { StateEffect, StateField, type EditorState, type Range } from "@codemirror/state";
import { Decoration, EditorView, type DecorationSet } from "@codemirror/view";
import { realScheduler, type Scheduler } from "../lib/timers";
import "./visuals.css";

export const GLOW_MS = 30_000;
export const FLASH_MS = 1_600;

export const GLOW_CLASS = "tw-agent-glow";
export const FLASH_CLASS = "tw-agent-flash";

interface Marks {
  glow: DecorationSet;
  flash: DecorationSet;
}

const setGlow = StateEffect.define<{ first: number; last: number } | null>();
const setFlash = StateEffect.define<number | null>();

const glowLine = Decoration.line({ class: GLOW_CLASS });
const flashLine_ = Decoration.line({ class: FLASH_CLASS });

function glowSet(state: EditorState, first: number, last: number): DecorationSet {
  const lines = state.doc.lines;
  const a = Math.min(Math.max(1, Math.min(first, last)), lines);
  const b = Math.min(Math.max(1, Math.max(first, last)), lines);
  const ranges: Range<Decoration>[] = [];
  for (let n = a; n <= b; n++) ranges.push(glowLine.range(state.doc.line(n).from));
  return Decoration.set(ranges);
}

export const agentMarks = StateField.define<Marks>({
  create: () => ({ glow: Decoration.none, flash: Decoration.none }),
  update(value, tr) {
    let { glow, flash } = value;
    if (tr.docChanged) {
      glow = glow.map(tr.changes);
      flash = flash.map(tr.changes);
    }
    for (const e of tr.effects) {
      if (e.is(setGlow)) glow = e.value ? glowSet(tr.state, e.value.first, e.value.last) : Decoration.none;
      if (e.is(setFlash)) {
        const pos = e.value;
        flash =
          pos === null
            ? Decoration.none
            : Decoration.set([flashLine_.range(tr.state.doc.lineAt(Math.min(Math.max(0, pos), tr.state.doc.length)).from)]);
      }
    }
    return glow === value.glow && flash === value.flash ? value : { glow, flash };
  },
  provide: (f) => [EditorView.decorations.from(f, (m) => m.glow), EditorView.decorations.from(f, (m) => m.flash)],
});

/** Sends effects to a view, adding the marks field first when the view has none yet. */
function send(view: EditorView, effects: StateEffect<unknown>[]): void {
  if (view.state.field(agentMarks, false) === undefined) {
    view.dispatch({ effects: [StateEffect.appendConfig.of(agentMarks), ...effects] });
  } else {
    view.dispatch({ effects });
  }
}

/** Clears a mark only where the view still carries the field (its state may have been replaced). */
function clearIn(view: EditorView, effect: StateEffect<unknown>): void {
  if (view.state.field(agentMarks, false) === undefined) return;
  view.dispatch({ effects: [effect] });
}

export interface VisualsClock {
  scheduler: Scheduler;
  /** Runs a function on the next animation frame. */
  frame: (fn: () => void) => void;
}

const defaultFrame = (fn: () => void) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else setTimeout(fn, 0);
};

let clock: VisualsClock = { scheduler: realScheduler, frame: defaultFrame };

/** Replaces the timers behind the glow and the flash (tests drive them by hand). */
export function setVisualsClock(next: Partial<VisualsClock> | null): void {
  clock = next === null ? { scheduler: realScheduler, frame: defaultFrame } : { ...clock, ...next };
}

let glow: { view: EditorView; timer: unknown } | null = null;
let flash: { view: EditorView; timer: unknown } | null = null;

/** Makes lines `first` to `last` (1-based, clamped to the document) glow for 30 seconds. */
export function glowLines(view: EditorView, first: number, last: number): void {
  clearGlow();
  send(view, [setGlow.of({ first, last })]);
  const entry = { view, timer: null as unknown };
  entry.timer = clock.scheduler.setTimeout(() => {
    if (glow === entry) clearGlow();
  }, GLOW_MS);
  glow = entry;
}

/** Ends the current read glow, wherever it is. */
export function clearGlow(): void {
  const g = glow;
  if (!g) return;
  glow = null;
  clock.scheduler.clearTimeout(g.timer);
  clearIn(g.view, setGlow.of(null));
}

/** Flashes the line holding `pos` for 1.6 seconds, from the next frame on, replacing any flash. */
export function flashLine(view: EditorView, pos: number): void {
  clock.frame(() => {
    if (!view.dom.isConnected) return;
    clearFlash();
    send(view, [setFlash.of(pos)]);
    const entry = { view, timer: null as unknown };
    entry.timer = clock.scheduler.setTimeout(() => {
      if (flash === entry) clearFlash();
    }, FLASH_MS);
    flash = entry;
  });
}

function clearFlash(): void {
  const f = flash;
  if (!f) return;
  flash = null;
  clock.scheduler.clearTimeout(f.timer);
  clearIn(f.view, setFlash.of(null));
}

/** The lines (1-based) currently glowing and flashing in a view, for tests and checks. */
export function markedLines(view: EditorView): { glow: number[]; flash: number[] } {
  const marks = view.state.field(agentMarks, false);
  const out = { glow: [] as number[], flash: [] as number[] };
  if (!marks) return out;
  const collect = (set: DecorationSet, into: number[]) => {
    const it = set.iter();
    for (; it.value; it.next()) into.push(view.state.doc.lineAt(it.from).number);
  };
  collect(marks.glow, out.glow);
  collect(marks.flash, out.flash);
  return out;
}
