// The rules of the margin outline: when it shows, and which heading is current.

import type { OutlineItem } from "../editor/outlineFeed";

export const MARGIN_SHOW_PX = 192;
export const MARGIN_KEEP_PX = 168;
export const MARGIN_ROW_PX = 22;
export const MARGIN_ROWS = 7;
export const MARGIN_TOP_SLACK_PX = 8;

/** Whether the margin outline shows, given the text's distance from the editor's edge and whether it shows now. */
export function marginShown(enabled: boolean, items: number, distance: number, shownNow: boolean): boolean {
  if (!enabled || items === 0) return false;
  return distance >= (shownNow ? MARGIN_KEEP_PX : MARGIN_SHOW_PX);
}

/**
 * The current heading: the last whose top lies above the scroll area's top or at most 8 px below
 * it (`tops` are relative to the scroll area's top); the first when none does.
 */
export function currentHeading(tops: number[]): number {
  return currentHeadingBy(tops.length, (i) => tops[i]);
}

/** The same over headings in document order, reading only the tops a binary search needs. */
export function currentHeadingBy(count: number, topOf: (i: number) => number): number {
  let lo = 0;
  let hi = count - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (topOf(mid) <= MARGIN_TOP_SLACK_PX) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** The rows of a list of items that the current row's centring scrolls to (top offset in px). */
export function centredOffset(current: number, count: number, rows = MARGIN_ROWS): number {
  const max = Math.max(0, count - rows) * MARGIN_ROW_PX;
  const want = (current - Math.floor(rows / 2)) * MARGIN_ROW_PX;
  return Math.max(0, Math.min(max, want));
}

export type { OutlineItem };
