// Counting the matches of a find query over a whole document, a slice at a time, so that a long
// document is counted between key presses instead of in one long stall; and bringing a count up to
// date after edits by scanning again only around the edited ranges.

import type { SearchQuery } from "@codemirror/search";
import { EditorState, type ChangeSet, type Text } from "@codemirror/state";
import { requestIdle } from "../../lib/idle";

/** Characters scanned per slice before the clock is looked at again. */
export const SLICE_CHARS = 32_768;

/** The matches found so far: parallel lists of start and end offsets, in document order. */
export interface MatchList {
  readonly starts: number[];
  readonly ends: number[];
}

const NON_ASCII = /[^\x00-\x7f]/;

/**
 * The matches of one query in one text as the search library's cursor finds them: a scan from a
 * position takes each match that completes first, then goes on after its end. Lines of plain ASCII
 * are searched with `indexOf` on their lower-cased text, which finds the same matches as the cursor
 * there (ASCII has no decompositions, and its case folds character by character); every other line,
 * and any query the plain search cannot stand in for, goes through the library's cursor.
 */
export class Scanner {
  /** How far past its start a match may reach (folding and decomposition can change lengths). */
  readonly reach: number;
  /** The query as the plain search looks for it, or null when only the cursor will do. */
  private readonly needle: string | null;
  private state: EditorState | null = null;

  constructor(
    readonly doc: Text,
    readonly query: SearchQuery,
  ) {
    const decomposed = query.search.normalize("NFKD");
    this.reach = Math.max(query.search.length, decomposed.length) * 2 + 16;
    let needle: string | null = null;
    if (query.literal && !query.regexp && !query.wholeWord && !query.test && !query.search.includes("\n")) {
      const folded = query.caseSensitive ? decomposed : decomposed.toLowerCase();
      if (folded.length > 0 && !NON_ASCII.test(folded)) needle = folded;
    }
    this.needle = needle;
  }

  /**
   * Scans from `from`, a position where the scan starts afresh, and pushes every match that starts
   * before `before` (text is read up to `before` + reach). Returns the end of the last match pushed,
   * or `from` when there was none.
   */
  scan(from: number, before: number, starts: number[], ends: number[]): number {
    const len = this.doc.length;
    const to = Math.min(len, before + this.reach);
    let last = from;
    if (from >= to) return last;
    const needle = this.needle;
    if (needle === null) return this.cursorScan(from, to, before, starts, ends, last);
    // No match crosses a line break (the needle has none), so each line is scanned on its own.
    const iter = this.doc.iterRange(from, to);
    let pos = from;
    for (iter.next(); !iter.done; iter.next()) {
      const chunk = iter.value;
      if (!iter.lineBreak) {
        if (pos >= before) break;
        if (NON_ASCII.test(chunk)) {
          last = this.cursorScan(pos, pos + chunk.length, before, starts, ends, last);
        } else {
          const hay = this.query.caseSensitive ? chunk : chunk.toLowerCase();
          for (let i = hay.indexOf(needle); i >= 0 && pos + i < before; i = hay.indexOf(needle, i + needle.length)) {
            starts.push(pos + i);
            ends.push((last = pos + i + needle.length));
          }
        }
      }
      pos += chunk.length;
    }
    return last;
  }

  private cursorScan(from: number, to: number, before: number, starts: number[], ends: number[], last: number): number {
    this.state ??= EditorState.create({ doc: this.doc });
    const cursor = this.query.getCursor(this.state, from, to);
    for (let r = cursor.next(); !r.done; r = cursor.next()) {
      const m = r.value;
      if (m.from >= before) break;
      starts.push(m.from);
      ends.push((last = m.to));
    }
    return last;
  }
}

/**
 * A count in progress over one text and one query. Each `step` scans slices until it is told to
 * yield; the matches equal those of one scan over the whole text (a slice reads a little past its
 * end, and only matches starting inside the slice are taken).
 */
export class SlicedCount implements MatchList {
  readonly starts: number[] = [];
  readonly ends: number[] = [];
  /** Where the next slice begins. */
  private pos = 0;
  private finished = false;
  private readonly scanner: Scanner;

  constructor(
    readonly doc: Text,
    readonly query: SearchQuery,
    private readonly sliceChars = SLICE_CHARS,
  ) {
    this.scanner = new Scanner(doc, query);
    if (query.search === "" || !query.valid) this.finished = true;
  }

  get done(): boolean {
    return this.finished;
  }

  get total(): number {
    return this.starts.length;
  }

  /** Scans at least one slice, then more until `shouldYield` says so; true once the whole text is counted. */
  step(shouldYield: () => boolean): boolean {
    while (!this.finished) {
      this.slice();
      if (shouldYield()) break;
    }
    return this.finished;
  }

  private slice(): void {
    const len = this.doc.length;
    const end = Math.min(len, this.pos + this.sliceChars);
    this.pos = Math.max(end, this.scanner.scan(this.pos, end, this.starts, this.ends));
    if (this.pos >= len) this.finished = true;
  }
}

/** Characters around an edited range that are scanned again (a whole-word test looks at neighbours). */
const EDGE = 2;

interface Zone {
  /** The edited range with its edges, in the old text. */
  fromA: number;
  toA: number;
  /** The same in the new text. */
  fromB: number;
  toB: number;
  /** New position minus old position for text after the range. */
  shift: number;
}

/** The edited ranges of `changes` with their edges, merged where they meet. */
function zonesOf(changes: ChangeSet): Zone[] {
  const zones: Zone[] = [];
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    const z = { fromA: Math.max(0, fromA - EDGE), toA: toA + EDGE, fromB: Math.max(0, fromB - EDGE), toB: Math.min(changes.newLength, toB + EDGE), shift: toB - toA };
    const prev = zones[zones.length - 1];
    if (prev && z.fromA <= prev.toA) {
      prev.toA = z.toA;
      prev.toB = z.toB;
      prev.shift = z.shift;
    } else zones.push(z);
  });
  return zones;
}

/** How many characters of the new text lie in the edited ranges of `changes`. */
export function changedLength(changes: ChangeSet): number {
  let n = 0;
  changes.iterChangedRanges((_fa, _ta, fromB, toB) => (n += toB - fromB));
  return n;
}

/**
 * The matches of `scanner`'s query in its text, from the matches of the same query in the text
 * before `changes`. Matches away from the edits are moved along; around each edit the text is
 * scanned again from a position where the old and the new scan agree, until they agree again
 * (a query that overlaps itself can shift the matches after an edit a long way).
 */
export function updateMatches(old: MatchList, changes: ChangeSet, scanner: Scanner): MatchList {
  const { starts: os, ends: oe } = old;
  const n = os.length;
  const starts: number[] = [];
  const ends: number[] = [];
  const zones = zonesOf(changes);
  let i = 0;
  /** A position of the new text where both scans start afresh; everything before it is settled. */
  let settled = 0;
  let shift = 0;
  let z = 0;
  while (z < zones.length) {
    // The old matches clear of the next edit are moved along.
    const zone = zones[z];
    for (; i < n && oe[i] <= zone.fromA; i++) {
      if (os[i] + shift < settled) continue;
      starts.push(os[i] + shift);
      ends.push(oe[i] + shift);
      settled = oe[i] + shift;
    }
    // Scan the new text from there until both scans are free at the same place past the edit.
    let toA = zone.toA;
    let target = zone.toB;
    shift = zone.shift;
    let pos = settled;
    z++;
    for (;;) {
      const q = Math.max(scanner.scan(pos, target, starts, ends), target);
      if (z < zones.length && q > zones[z].fromB) {
        // The next edit is reached before the scans agree: it is part of this scan.
        toA = zones[z].toA;
        target = zones[z].toB;
        shift = zones[z].shift;
        z++;
        pos = q;
        continue;
      }
      while (i < n && oe[i] + shift <= q) i++;
      if (i < n && (os[i] < toA || os[i] + shift < q)) {
        // The old scan is inside a match at q (one that starts in the edited range, or after it):
        // the scans can agree at its end at the earliest.
        pos = q;
        target = oe[i] + shift;
        i++;
        continue;
      }
      settled = q;
      break;
    }
  }
  for (; i < n; i++) {
    if (os[i] + shift < settled) continue;
    starts.push(os[i] + shift);
    ends.push(oe[i] + shift);
  }
  return { starts, ends };
}

/** The 1-based position of the match spanning exactly from..to, or 0 when that range is no match. */
export function matchIndex(list: MatchList, from: number, to: number): number {
  const { starts, ends } = list;
  let lo = 0;
  let hi = starts.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid] < from) lo = mid + 1;
    else hi = mid;
  }
  return lo < starts.length && starts[lo] === from && ends[lo] === to ? lo + 1 : 0;
}

/**
 * Runs a count to its end in turns, each in an idle period of the page (after a frame is drawn
 * where the page has no idle callbacks of its own). `onDone` is called once, unless the returned
 * cancel function ran first.
 */
export function countInTurns(count: SlicedCount, onDone: (count: SlicedCount) => void): () => void {
  let cancelled = false;
  let cancelTurn: (() => void) | null = null;

  const turn = (deadline: { timeRemaining(): number }) => {
    cancelTurn = null;
    if (cancelled) return;
    if (count.step(() => deadline.timeRemaining() <= 1)) {
      onDone(count);
      return;
    }
    schedule();
  };
  const schedule = () => {
    cancelTurn = requestIdle(turn, 200);
  };

  schedule();
  return () => {
    cancelled = true;
    cancelTurn?.();
    cancelTurn = null;
  };
}
