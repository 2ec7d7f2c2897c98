// The layout of a panel's tab strip (the viewer's images, the terminal panel's sessions): given
// the width, each tab's label width and the active tab, which tabs are drawn, how wide, and which
// keep their close buttons.

export const TAB_MAX = 160;
export const TAB_MIN = 56;
/** The narrowest a tab with a close button may get. */
export const TAB_CLOSE_MIN = 88;
export const TAB_PAD = 12;
export const TAB_GAP = 4;
export const TAB_CLOSE = 20;
export const OVERFLOW_BUTTON = 28;

export interface StripLayout {
  /** The first drawn tab's index. */
  start: number;
  /** Width of each drawn tab, from `start` on. */
  widths: number[];
  /** Whether each drawn tab shows its close button. */
  closes: boolean[];
  /** Whether each drawn tab's label is cut short. */
  fading: boolean[];
  /** Whether the overflow button is drawn. */
  overflow: boolean;
}

const withClose = (label: number) => Math.min(TAB_MAX, TAB_PAD + label + TAB_GAP + TAB_CLOSE);
const withoutClose = (label: number) => Math.min(TAB_MAX, TAB_PAD + label);

/**
 * The cap x in [lo, hi] at which the piecewise linear, rising sum f(x) reaches `avail`: hi when
 * f(hi) fits, else found between the breakpoints by linear interpolation.
 */
export function findCap(f: (x: number) => number, lo: number, hi: number, avail: number, breaks: number[]): number {
  if (f(hi) <= avail) return hi;
  const points = [...new Set([lo, hi, ...breaks.filter((b) => b > lo && b < hi)])].sort((a, b) => a - b);
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    const fa = f(a);
    const fb = f(b);
    if (fb >= avail) {
      if (fb === fa) return a;
      return a + ((avail - fa) * (b - a)) / (fb - fa);
    }
  }
  return lo;
}

/** Widths under the "only the active tab keeps its close button" rule with cap x. */
function activeOnly(labels: number[], active: number, x: number): number[] {
  return labels.map((l, i) => (i === active ? Math.min(withClose(l), Math.max(x, TAB_CLOSE_MIN)) : Math.min(withoutClose(l), x)));
}

const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);

/** Step 4's rule for a run of tabs: the widths when it fits at the smallest cap, else null. */
function fitActiveOnly(labels: number[], active: number, avail: number): number[] | null {
  const f = (x: number) => sum(activeOnly(labels, active, x));
  if (f(TAB_MIN) > avail) return null;
  const breaks = [...labels.map((l, i) => (i === active ? withClose(l) : withoutClose(l))), TAB_CLOSE_MIN];
  return activeOnly(labels, active, findCap(f, TAB_MIN, TAB_MAX, avail, breaks));
}

function finish(labels: number[], start: number, widths: number[], closes: boolean[], overflow: boolean): StripLayout {
  const fading = widths.map((w, k) => {
    const l = labels[start + k];
    return w < l + TAB_PAD + (closes[k] ? TAB_GAP + TAB_CLOSE : 0);
  });
  return { start, widths, closes, fading, overflow };
}

export function layoutStrip(avail: number, labels: number[], activeArg: number): StripLayout {
  const n = labels.length;
  if (n === 0) return { start: 0, widths: [], closes: [], fading: [], overflow: false };
  const active = Math.max(0, Math.min(n - 1, activeArg));
  const natural = labels.map(withClose);
  const all = (v: boolean) => labels.map(() => v);
  if (sum(natural) <= avail) return finish(labels, 0, natural, all(true), false);
  if (sum(natural.map((w) => Math.min(w, TAB_CLOSE_MIN))) <= avail) {
    const f = (x: number) => sum(natural.map((w) => Math.min(w, x)));
    const x = findCap(f, TAB_CLOSE_MIN, TAB_MAX, avail, natural);
    return finish(labels, 0, natural.map((w) => Math.min(w, x)), all(true), false);
  }
  const one = fitActiveOnly(labels, active, avail);
  if (one) return finish(labels, 0, one, labels.map((_l, i) => i === active), false);
  if (n === 1) return finish(labels, 0, [Math.min(avail, withoutClose(labels[0]))], [false], false);
  const room = avail - OVERFLOW_BUTTON;
  for (let count = n; count >= 1; count--) {
    const start = active >= count ? active - count + 1 : 0;
    const run = labels.slice(start, start + count);
    const widths = fitActiveOnly(run, active - start, room);
    if (widths) return finish(labels, start, widths, run.map((_l, i) => i === active - start), true);
  }
  return finish(labels, active, [Math.max(0, Math.min(room, withoutClose(labels[active])))], [false], true);
}
