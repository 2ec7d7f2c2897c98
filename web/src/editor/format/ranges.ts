// The text ranges that copying and cutting work on: the non-empty selection ranges, each widened so
// that neither end falls between the two halves of a surrogate pair.

import type { EditorState, Text } from "@codemirror/state";

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** Whether `pos` lies between a high and a low surrogate. */
function splitsPair(doc: Text, pos: number): boolean {
  if (pos <= 0 || pos >= doc.length) return false;
  const two = doc.sliceString(pos - 1, pos + 1);
  return two.length === 2 && isHigh(two.charCodeAt(0)) && isLow(two.charCodeAt(1));
}

/** A range widened to whole code points: a start inside a pair moves back, an end inside one forward. */
export function widenToCodePoints(doc: Text, from: number, to: number): { from: number; to: number } {
  return { from: splitsPair(doc, from) ? from - 1 : from, to: splitsPair(doc, to) ? to + 1 : to };
}

export interface CopyRange {
  from: number;
  to: number;
}

/** The non-empty selection ranges in document order, widened to whole code points. */
export function copyRanges(state: EditorState): CopyRange[] {
  const widened = state.selection.ranges
    .filter((r) => !r.empty)
    .map((r) => widenToCodePoints(state.doc, r.from, r.to))
    .sort((a, b) => a.from - b.from);
  // Two ranges ending and starting inside the same pair now overlap: they become one.
  const out: CopyRange[] = [];
  for (const r of widened) {
    const last = out[out.length - 1];
    if (last && r.from < last.to) last.to = Math.max(last.to, r.to);
    else out.push({ ...r });
  }
  return out;
}

export function hasSelection(state: EditorState): boolean {
  return state.selection.ranges.some((r) => !r.empty);
}

/** The Markdown source of the ranges, joined with "\n". */
export function markdownOf(state: EditorState, ranges: readonly CopyRange[]): string {
  return ranges.map((r) => state.doc.sliceString(r.from, r.to)).join("\n");
}
