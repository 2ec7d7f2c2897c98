// A local parse of the text around the view, for styling it while the document's own syntax tree
// does not reach it yet (a long document shown far from its start: the whole text before the view
// would have to be parsed first). The window starts at a point where a block begins whatever came
// before it, as far as a scan of a bounded stretch of text above can tell, and is parsed with the
// state's own language parser, so that its nodes carry the same highlighting as the real tree's.
// Rare constructs that reach into the window from above (a code block opened before the scanned
// stretch, an HTML comment over blank lines) are styled wrongly until the real tree takes over.

import type { EditorState, Text } from "@codemirror/state";
import { language } from "@codemirror/language";
import type { Tree } from "@lezer/common";

/** How far above the range the scan for a restart point goes. */
export const RESTART_BACK = 32 * 1024;
/** Text parsed beyond the range's end, so that a block crossing its end is seen whole. */
export const WINDOW_AFTER = 2048;
/** How far beyond that the window's end looks for a blank line to stop at. */
const BLANK_AFTER = 4096;
/**
 * The most text a window takes in on either side of the range. A line longer than that around the
 * view (a document that is one long line) is not parsed whole for each frame: the range stays
 * unstyled until the real tree reaches it, and a window ending inside a long line is cut.
 */
export const WINDOW_LIMIT = 2 * RESTART_BACK;

/** A tree of the text from `from` to `to`, its positions relative to `from`. */
export interface LocalTree {
  doc: Text;
  from: number;
  to: number;
  tree: Tree;
}

/** A fence line's run ("```", "~~~~", "$$") and whether the line opens and closes on its own. */
function fenceOf(text: string): { mark: string; rest: string } | null {
  const m = /^[ \t]*(`{3,}|~{3,}|\${2})(.*)$/.exec(text);
  if (!m) return null;
  // An info string holding a backtick makes no backtick fence.
  if (m[1][0] === "`" && m[2].includes("`")) return null;
  return { mark: m[1], rest: m[2] };
}

/**
 * A position at or before `pos` where a local parse may begin: the start of a line at the left
 * margin after a blank line, outside fenced code and display math as a scan from at most
 * `back` (default `RESTART_BACK`) above sees them (assuming none is open where the scan starts). A line opening
 * with "---" is passed over: at the start of a parse it would read as front matter. Without such a
 * line in the stretch, the start of the stretch's first line.
 */
export function restartPoint(doc: Text, pos: number, back = RESTART_BACK): number {
  const first = doc.lineAt(Math.max(0, pos - back));
  if (first.from === 0) return 0;
  const end = doc.lineAt(pos).number;
  let best = first.from;
  let open: string | null = null;
  let prevBlank = false;
  for (let n = first.number; n <= end; n++) {
    const line = doc.line(n);
    const text = line.text;
    const blank = !/\S/.test(text);
    if (!open && prevBlank && !blank && !/^\s/.test(text) && !text.startsWith("---")) best = line.from;
    const fence = fenceOf(text);
    if (fence) {
      if (open === null) {
        const closesHere = fence.mark === "$$" && fence.rest.trimEnd().length >= 3 && fence.rest.trimEnd().endsWith("$$");
        if (!closesHere) open = fence.mark;
      } else if (fence.mark[0] === open[0] && fence.mark.length >= open.length && !/\S/.test(fence.rest)) {
        open = null;
      }
    }
    prevBlank = blank;
  }
  return best;
}

/** The end of a window covering `to`: a line end some way beyond it, at a blank line where one is near. */
function windowEnd(doc: Text, to: number): number {
  const len = doc.length;
  let line = doc.lineAt(Math.min(len, to + WINDOW_AFTER));
  const limit = Math.min(len, line.to + BLANK_AFTER);
  while (line.to < limit && /\S/.test(line.text)) line = doc.line(line.number + 1);
  return line.to;
}

/**
 * Parses a window around `from`..`to` with the state's language parser; `cached` is kept when it
 * is of the same text, covers the range and starts at most `RESTART_BACK` before it. Null when the state has no language,
 * or when no restart point lies within `WINDOW_LIMIT` before the range.
 */
export function localTree(state: EditorState, from: number, to: number, cached: LocalTree | null = null): LocalTree | null {
  const doc = state.doc;
  if (cached && cached.doc === doc && cached.from <= from && from - cached.from <= RESTART_BACK && to <= cached.to) return cached;
  const lang = state.facet(language);
  if (!lang) return null;
  const start = restartPoint(doc, from);
  if (from - start > WINDOW_LIMIT) return null;
  const end = Math.min(windowEnd(doc, to), to + WINDOW_LIMIT);
  return { doc, from: start, to: end, tree: lang.parser.parse(doc.sliceString(start, end)) };
}
