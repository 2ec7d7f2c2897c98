// The outline's headings of an editor document, kept up to date by edits: after a change only the
// changed lines are read again (and the lines after them while a code fence opened or closed there
// changes what they are), and the headings before the change keep their objects. The lines are read
// by the heading index's own rules, so the outline lists exactly the index's headings.

import type { ChangeSet, Text } from "@codemirror/state";
import { frontMatterOf, opensFrontMatter, scanHeadingLine, type Fence } from "../lib/sections";

export interface OutlineItem {
  text: string;
  level: number;
  /** Offset of the heading line. */
  from: number;
}

/** A line that opens or closes a code fence: its start and the fence open after it. */
interface FenceMark {
  from: number;
  fence: Fence | null;
}

export interface OutlineScan {
  doc: Text;
  items: readonly OutlineItem[];
  fences: readonly FenceMark[];
  /**
   * Changes that start at or before this offset are read afresh: the end of the front matter, or
   * of the second line when there is none (the first two lines decide whether it could start).
   */
  guard: number;
}

/** Where the body starts (lines before it are front matter) and the guard offset. */
function frontOf(doc: Text): { body: number; guard: number } {
  const fm = frontMatterOf(doc.toString());
  if (fm) return { body: fm.to + 1, guard: fm.to };
  const second = doc.lines >= 2 ? doc.line(2) : null;
  // Lines that open front matter without a closing fence: any line below may still close it.
  if (opensFrontMatter(doc.line(1).text, second ? second.text : null)) return { body: 0, guard: doc.length };
  return { body: 0, guard: second ? second.to : doc.line(1).to };
}

/** Reads the whole document. */
export function scanOutline(doc: Text): OutlineScan {
  const items: OutlineItem[] = [];
  const fences: FenceMark[] = [];
  const front = frontOf(doc);
  let fence: Fence | null = null;
  let from = 0;
  for (const iter = doc.iterLines(); !iter.next().done; ) {
    const line = iter.value;
    if (from >= front.body) {
      const r = scanHeadingLine(line, fence);
      if (r) {
        if (r.level > 0) items.push({ text: r.text, level: r.level, from });
        else {
          fence = r.fence;
          fences.push({ from, fence });
        }
      }
    }
    from += line.length + 1;
  }
  return { doc, items, fences, guard: front.guard };
}

/** The fence open before the line starting at `lineFrom`. */
function fenceBefore(fences: readonly FenceMark[], lineFrom: number): Fence | null {
  let lo = 0;
  let hi = fences.length - 1;
  let found: Fence | null = null;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (fences[mid].from < lineFrom) {
      found = fences[mid].fence;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

function sameFence(a: Fence | null, b: Fence | null): boolean {
  return a === b || (a !== null && b !== null && a.char === b.char && a.length === b.length);
}

/**
 * The scan of `doc`, reached from `prev.doc` by `changes`: the lines the changes touched are read
 * again, the rest is carried over (moved by the change in length).
 */
export function updateOutline(prev: OutlineScan, doc: Text, changes: ChangeSet): OutlineScan {
  if (changes.length !== prev.doc.length || changes.newLength !== doc.length) return scanOutline(doc);
  if (changes.empty) return doc === prev.doc ? prev : { ...prev, doc };
  let fromA = Infinity;
  let toA = -1;
  let toB = -1;
  changes.iterChangedRanges((fA, tA, _fB, tB) => {
    if (fA < fromA) fromA = fA;
    if (tA > toA) toA = tA;
    if (tB > toB) toB = tB;
  });
  if (fromA <= prev.guard) return scanOutline(doc);

  const old = prev.doc;
  const delta = doc.length - old.length;
  const start = doc.lineAt(fromA).from;
  const oldEnd = old.lineAt(toA).to;
  const items: OutlineItem[] = [];
  const fences: FenceMark[] = [];
  let i = 0;
  while (i < prev.items.length && prev.items[i].from < start) items.push(prev.items[i++]);
  let j = 0;
  while (j < prev.fences.length && prev.fences[j].from < start) fences.push(prev.fences[j++]);

  // The changed lines, then the following ones until the fence open after a line is the one that
  // was open after it before the change.
  let fence = fenceBefore(prev.fences, start);
  let line = doc.lineAt(start);
  let resumeOld = -1;
  for (;;) {
    const r = scanHeadingLine(line.text, fence);
    if (r) {
      if (r.level > 0) {
        items.push({ text: r.text, level: r.level, from: line.from });
      } else {
        fence = r.fence;
        fences.push({ from: line.from, fence });
      }
    }
    const lineEndOld = line.to - delta;
    if (lineEndOld >= oldEnd && sameFence(fence, fenceBefore(prev.fences, lineEndOld + 1))) {
      resumeOld = lineEndOld;
      break;
    }
    if (line.number >= doc.lines) break;
    line = doc.line(line.number + 1);
  }
  if (resumeOld >= 0) {
    for (let k = i; k < prev.items.length; k++) {
      const it = prev.items[k];
      if (it.from <= resumeOld) continue;
      items.push(delta === 0 ? it : { text: it.text, level: it.level, from: it.from + delta });
    }
    for (let k = j; k < prev.fences.length; k++) {
      const f = prev.fences[k];
      if (f.from <= resumeOld) continue;
      fences.push(delta === 0 ? f : { from: f.from + delta, fence: f.fence });
    }
  }
  return { doc, items, fences, guard: prev.guard };
}
