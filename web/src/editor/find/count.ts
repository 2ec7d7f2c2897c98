// Counting the matches of a find query over a whole document, a slice at a time, so that a long
// document is counted between key presses instead of in one long stall.

import type { SearchQuery } from "@codemirror/search";
import type { Text } from "@codemirror/state";

/** Characters scanned per slice before the clock is looked at again. */
export const SLICE_CHARS = 32_768;

/** The matches found so far: parallel lists of start and end offsets, in document order. */
export interface MatchList {
  readonly starts: number[];
  readonly ends: number[];
}

/**
 * A count in progress over one text and one query. Each `step` scans slices until it is told to
 * yield; the matches equal those of one scan over the whole text (a slice's cursor reaches a little
 * past the slice's end, and only matches starting inside the slice are taken).
 */
export class SlicedCount implements MatchList {
  readonly starts: number[] = [];
  readonly ends: number[] = [];
  /** Where the next slice begins. */
  private pos = 0;
  private finished = false;
  private readonly reach: number;

  constructor(
    readonly doc: Text,
    readonly query: SearchQuery,
    private readonly sliceChars = SLICE_CHARS,
  ) {
    // A match may be longer than the query where case folding changes a character's length.
    this.reach = query.search.length * 2 + 16;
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
    const from = this.pos;
    const end = Math.min(len, from + this.sliceChars);
    const cursor = this.query.getCursor(this.doc, from, Math.min(len, end + this.reach));
    let next = end;
    for (let r = cursor.next(); !r.done; r = cursor.next()) {
      const m = r.value;
      if (m.from >= end) break;
      this.starts.push(m.from);
      this.ends.push(m.to);
      if (m.to > next) next = m.to;
    }
    this.pos = next;
    if (this.pos >= len) this.finished = true;
  }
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

/** Time spent per turn when the page gives no idle deadline. */
const TURN_MS = 8;

interface IdleDeadlineLike {
  timeRemaining(): number;
}

/**
 * Runs a count to its end in turns: in idle periods where the page offers them, else in short
 * timer turns. `onDone` is called once, unless the returned cancel function ran first.
 */
export function countInTurns(count: SlicedCount, onDone: (count: SlicedCount) => void): () => void {
  let cancelled = false;
  let handle: number | ReturnType<typeof setTimeout> | null = null;
  const idle = typeof requestIdleCallback === "function" ? requestIdleCallback : null;

  const turn = (deadline?: IdleDeadlineLike) => {
    handle = null;
    if (cancelled) return;
    const until = performance.now() + TURN_MS;
    const shouldYield = deadline
      ? () => deadline.timeRemaining() <= 1
      : () => performance.now() >= until;
    if (count.step(shouldYield)) {
      onDone(count);
      return;
    }
    schedule();
  };
  const schedule = () => {
    handle = idle ? idle(turn, { timeout: 200 }) : setTimeout(turn, 0);
  };

  schedule();
  return () => {
    cancelled = true;
    if (handle === null) return;
    if (idle && typeof handle === "number" && typeof cancelIdleCallback === "function") cancelIdleCallback(handle);
    else clearTimeout(handle as ReturnType<typeof setTimeout>);
  };
}
