// Three-way merge of the buffer with the file on disk. Both sides are compared with the text they
// started from (the text last read or saved): each comparison gives the ranges of that text the side
// replaced, and ranges that do not overlap are all applied. Positions are exact offsets into the
// common text, so changes merge whatever their size or distance from each other; only two sides
// changing the same range, or inserting different texts at the same point, is a conflict.

type DiffMatchPatch = import("diff-match-patch");

/** One side's replacement of `base[from, to)` by `text`; `from === to` is an insertion. */
export interface Hunk {
  from: number;
  to: number;
  text: string;
}

type Diff = [number, string];

const DIFF_EQUAL = 0;
const DIFF_DELETE = -1;
const DIFF_INSERT = 1;

/*
 * Comparing two long texts character by character can take the engine seconds; past its deadline
 * it stays exact but reports the rest as one replaced stretch, which can make changes of the two
 * sides seem to overlap. So long texts are compared line by line first (one unit per line, a far
 * smaller problem), and only the runs of changed lines are then compared character by character.
 */
/**
 * Texts up to this many UTF-16 units (both together) are compared character by character at once,
 * and a run of changed lines up to this size is refined to characters. Two entirely different
 * texts of this size still compare in a few tens of milliseconds.
 */
const CHAR_COMPARE_UNITS = 4_000;
/** Time for one character comparison of short texts, for the line comparison, and for all refining. */
const CHAR_COMPARE_MS = 100;
const LINE_COMPARE_MS = 300;
const REFINE_MS = 100;
/**
 * How much longer the comparisons may take when a merge is tried again after a conflict: on a busy
 * machine a comparison cut short can make two changes that do not overlap seem to, and a conflict
 * costs the buffer its place in the editor, so it is only declared after a patient look.
 */
const PATIENT_SCALE = 20;
let budgetScale = 1;
/** Line numbers are single UTF-16 units; unit 0 is not used. */
const MAX_LINES = 0xffff;

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** Whether offset `at` falls between the two halves of a surrogate pair of `text`. */
function splitsPair(text: string, at: number): boolean {
  return at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1)) && isLow(text.charCodeAt(at));
}

/** Appends diffs one by one (a long list spread into one call can pass the engine's argument limit). */
function append(out: Diff[], diffs: Diff[]): void {
  for (const d of diffs) out.push(d);
}

/**
 * The texts as strings of line numbers, one unit per line (the last line may lack its "\n"), and
 * the lines by number; null when there are more different lines than units to number them.
 */
function numberLines(a: string, b: string): { a: string; b: string; lines: string[] } | null {
  const lines: string[] = [""];
  const ids = new Map<string, number>();
  const encode = (text: string): string | null => {
    const out: string[] = [];
    let units: number[] = [];
    for (let start = 0; start < text.length; ) {
      const nl = text.indexOf("\n", start);
      const end = nl === -1 ? text.length : nl + 1;
      const line = text.slice(start, end);
      let id = ids.get(line);
      if (id === undefined) {
        if (lines.length > MAX_LINES) return null;
        id = lines.length;
        ids.set(line, id);
        lines.push(line);
      }
      units.push(id);
      if (units.length === 4096) {
        out.push(String.fromCharCode(...units));
        units = [];
      }
      start = end;
    }
    out.push(String.fromCharCode(...units));
    return out.join("");
  };
  const ea = encode(a);
  const eb = ea === null ? null : encode(b);
  return ea === null || eb === null ? null : { a: ea, b: eb, lines };
}

/**
 * Compares two strings of line numbers. Lines found exactly once in each are anchors: the longest
 * run of anchors in the same order on both sides is kept as unchanged, and only the stretches
 * between anchors are searched (each a small problem). Without anchors the whole is searched.
 */
function compareLines(dmp: DiffMatchPatch, a: string, b: string, deadline: number): Diff[] {
  const countA = new Int32Array(MAX_LINES + 1);
  const countB = new Int32Array(MAX_LINES + 1);
  const atB = new Int32Array(MAX_LINES + 1);
  for (let i = 0; i < a.length; i++) countA[a.charCodeAt(i)]++;
  for (let j = 0; j < b.length; j++) {
    const id = b.charCodeAt(j);
    countB[id]++;
    atB[id] = j;
  }
  // Unique lines in the order of `a`, with their place in `b`.
  const pairs: [number, number][] = [];
  for (let i = 0; i < a.length; i++) {
    const id = a.charCodeAt(i);
    if (countA[id] === 1 && countB[id] === 1) pairs.push([i, atB[id]]);
  }
  if (pairs.length === 0) return dmp.diff_main(a, b, false, deadline);

  // The longest chain of pairs increasing in `b` (patience sorting): tails[k] is the pair ending
  // the best chain of length k + 1 found so far, back[] links each pair to its predecessor.
  const tails: number[] = [];
  const back = new Int32Array(pairs.length);
  for (let p = 0; p < pairs.length; p++) {
    const j = pairs[p][1];
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (pairs[tails[mid]][1] < j) lo = mid + 1;
      else hi = mid;
    }
    back[p] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = p;
  }
  const anchors: [number, number][] = [];
  for (let p = tails[tails.length - 1]; p !== -1; p = back[p]) anchors.push(pairs[p]);
  anchors.reverse();

  const out: Diff[] = [];
  let i0 = 0;
  let j0 = 0;
  const between = (i1: number, j1: number) => {
    const sa = a.slice(i0, i1);
    const sb = b.slice(j0, j1);
    if (sa === "" && sb !== "") out.push([DIFF_INSERT, sb]);
    else if (sb === "" && sa !== "") out.push([DIFF_DELETE, sa]);
    else if (sa !== "") append(out, dmp.diff_main(sa, sb, false, deadline));
  };
  for (const [i, j] of anchors) {
    between(i, j);
    out.push([DIFF_EQUAL, a[i]]);
    i0 = i + 1;
    j0 = j + 1;
  }
  between(a.length, b.length);
  return out;
}

/** The comparison of two texts that share no first and no last unit. */
function compareMiddles(dmp: DiffMatchPatch, a: string, b: string): Diff[] {
  if (a === "") return [[DIFF_INSERT, b]];
  if (b === "") return [[DIFF_DELETE, a]];
  if (a.length + b.length <= CHAR_COMPARE_UNITS) return dmp.diff_main(a, b, false, Date.now() + CHAR_COMPARE_MS * budgetScale);
  const numbered = numberLines(a, b);
  if (numbered === null) return dmp.diff_main(a, b, false, Date.now() + LINE_COMPARE_MS * budgetScale);
  const byLine = compareLines(dmp, numbered.a, numbered.b, Date.now() + LINE_COMPARE_MS * budgetScale);
  const textOf = (ids: string) => {
    const parts: string[] = [];
    for (let i = 0; i < ids.length; i++) parts.push(numbered.lines[ids.charCodeAt(i)]);
    return parts.join("");
  };
  // Each run of changed lines is compared again by character while time allows; a run left as
  // it is stays an exact (if coarser) replacement.
  const refineUntil = Date.now() + REFINE_MS * budgetScale;
  const out: Diff[] = [];
  let deleted: string[] = [];
  let inserted: string[] = [];
  const flush = () => {
    const del = deleted.join("");
    const ins = inserted.join("");
    deleted = [];
    inserted = [];
    if (del !== "" && ins !== "" && del.length + ins.length <= CHAR_COMPARE_UNITS && Date.now() < refineUntil) {
      append(out, dmp.diff_main(del, ins, false, refineUntil));
      return;
    }
    if (del !== "") out.push([DIFF_DELETE, del]);
    if (ins !== "") out.push([DIFF_INSERT, ins]);
  };
  for (const [op, ids] of byLine) {
    if (op === DIFF_DELETE) deleted.push(textOf(ids));
    else if (op === DIFF_INSERT) inserted.push(textOf(ids));
    else {
      flush();
      out.push([DIFF_EQUAL, textOf(ids)]);
    }
  }
  flush();
  return out;
}

/**
 * The ranges of `base` that `other` replaced, in order, none overlapping. The comparison works in
 * UTF-16 units and may cut a surrogate pair; such a range is widened by the unchanged half, so
 * that no range ends inside a character. A comparison that ran out of time is coarser (larger
 * ranges) but still exact.
 */
export function hunksOf(dmp: DiffMatchPatch, base: string, other: string): Hunk[] {
  const raw: Hunk[] = [];
  if (base !== other) {
    const prefix = dmp.diff_commonPrefix(base, other);
    const suffix = dmp.diff_commonSuffix(base.slice(prefix), other.slice(prefix));
    const diffs = compareMiddles(dmp, base.slice(prefix, base.length - suffix), other.slice(prefix, other.length - suffix));
    let at = prefix;
    let open: { from: number; to: number; parts: string[] } | null = null;
    const close = () => {
      if (open) raw.push({ from: open.from, to: open.to, text: open.parts.join("") });
      open = null;
    };
    for (const [op, text] of diffs) {
      if (op === DIFF_EQUAL) {
        close();
        at += text.length;
        continue;
      }
      open ??= { from: at, to: at, parts: [] };
      if (op === DIFF_DELETE) {
        at += text.length;
        open.to = at;
      } else {
        open.parts.push(text);
      }
    }
    close();
  }

  const hunks: Hunk[] = [];
  for (const h of raw) {
    let { from, to, text } = h;
    if (splitsPair(base, from)) {
      text = base[from - 1] + text;
      from--;
    }
    if (splitsPair(base, to)) {
      text = text + base[to];
      to++;
    }
    const prev = hunks[hunks.length - 1];
    if (prev && from < prev.to) {
      // Two widened ranges of one side would overlap. Between two ranges lies at least one
      // unchanged unit, which cannot be both the low half widening the first range and the high
      // half widening the second, so this does not happen; should it, the units they share are
      // unchanged and both texts carry them, and one range covering both says the same.
      prev.text = prev.text + text.slice(prev.to - from);
      prev.to = to;
      continue;
    }
    hunks.push({ from, to, text });
  }
  return hunks;
}

const isInsertion = (h: Hunk) => h.from === h.to;

/** Whether two hunks of different sides touch the same text (or the same insertion point). */
function overlap(a: Hunk, b: Hunk): boolean {
  // Two insertions at one point replace nothing of the common text: both are kept, ours first
  // (an agent's append and an outside append both land at the end of the file).
  if (isInsertion(a) && isInsertion(b)) return false;
  if (isInsertion(a)) return b.from < a.from && a.from < b.to;
  if (isInsertion(b)) return a.from < b.from && b.from < a.to;
  return a.from < b.to && b.from < a.to;
}

const sameHunk = (a: Hunk, b: Hunk) => a.from === b.from && a.to === b.to && a.text === b.text;

/**
 * Applies two sides' hunks to `base`; null when they conflict. The same change made by both sides
 * is applied once. At a shared boundary an insertion goes before the other side's range and after
 * a range that ends there; of two different insertions at one point, ours goes first.
 */
export function combineHunks(base: string, ours: readonly Hunk[], theirs: readonly Hunk[]): string | null {
  const out: string[] = [];
  let at = 0;
  const take = (h: Hunk) => {
    out.push(base.slice(at, h.from), h.text);
    at = h.to;
  };
  let i = 0;
  let j = 0;
  while (i < ours.length || j < theirs.length) {
    const a = ours[i];
    const b = theirs[j];
    if (a === undefined) {
      take(b);
      j++;
    } else if (b === undefined) {
      take(a);
      i++;
    } else if (sameHunk(a, b)) {
      take(a);
      i++;
      j++;
    } else if (overlap(a, b)) {
      return null;
    } else if (a.to <= b.from) {
      take(a);
      i++;
    } else {
      take(b);
      j++;
    }
  }
  out.push(base.slice(at));
  return out.join("");
}

/**
 * Merges `ours` and `theirs`, both edited from `base`: the merged text, or null when the two
 * sides changed the same part of `base` differently.
 */
export function mergeTexts(dmp: DiffMatchPatch, base: string, ours: string, theirs: string): string | null {
  if (ours === theirs || theirs === base) return ours;
  if (ours === base) return theirs;
  const quick = combineHunks(base, hunksOf(dmp, base, ours), hunksOf(dmp, base, theirs));
  if (quick !== null) return quick;
  budgetScale = PATIENT_SCALE;
  try {
    return combineHunks(base, hunksOf(dmp, base, ours), hunksOf(dmp, base, theirs));
  } finally {
    budgetScale = 1;
  }
}
