// Documents with a line too long for the Markdown parser. The parser reads a paragraph's inline
// content in one step that cannot be cut into slices, and its link matching scans back over the
// text before each closing bracket: a single line of megabytes holding many links keeps the page
// busy for minutes, in the background parse as much as before the first frame. Such a document is
// shown and edited as plain text, without the language (no styling, live rendering or folding),
// and says so in a bar over the text. The text itself is never touched. A long line with few links
// (an image embedded as a data URL, a long paragraph of prose) parses in time and keeps the language.

import type { Extension, Text } from "@codemirror/state";
import { EditorView, showPanel } from "@codemirror/view";
import { translate } from "../lib/i18n";

/**
 * Lines up to this length always get the language. Beyond it, a line's parse time grows with its
 * length times the links it holds: about 0.2 s for 256 KiB with a link every 75 characters, 25 s
 * for 1 MiB of nothing but bracketed words.
 */
export const LONG_LINE_LIMIT = 128 * 1024;
/** A line longer than this never gets the language, whatever it holds. */
export const HARD_LINE_LIMIT = 1024 * 1024;
/**
 * The most parse work (a line's length times its closing brackets) a line over `LONG_LINE_LIMIT`
 * may take: about a tenth of a second.
 */
export const LINK_WORK_LIMIT = 5e8;

/** The length of the text's longest line (LF ends a line), or of the first one found over `limit`. */
export function longestLine(doc: Text | string, limit = Infinity): number {
  let longest = 0;
  if (typeof doc === "string") {
    let start = 0;
    while (start <= doc.length) {
      let end = doc.indexOf("\n", start);
      if (end < 0) end = doc.length;
      longest = Math.max(longest, end - start);
      if (longest > limit) break;
      start = end + 1;
    }
    return longest;
  }
  // The document tree's own pieces of text, in order, without copying any out of it: a line is
  // the pieces between two line breaks.
  let run = 0;
  for (const cursor = doc.iter(); !cursor.next().done; ) {
    if (cursor.lineBreak) {
      run = 0;
      continue;
    }
    run += cursor.value.length;
    longest = Math.max(longest, run);
    if (longest > limit) break;
  }
  return longest;
}

/** The bar over a document shown as plain text because of a line of `length` characters. */
function plainBar(length: number): Extension {
  return [
    showPanel.of(() => {
      const dom = document.createElement("div");
      dom.className = "tw-long-line-bar";
      dom.setAttribute("role", "status");
      dom.textContent = translate("editor.longLine", { length: length.toLocaleString(), limit: LONG_LINE_LIMIT.toLocaleString() });
      return { dom, top: true };
    }),
    EditorView.baseTheme({
      ".tw-long-line-bar": { padding: "4px 12px", fontSize: "12px", background: "#fff7e0", color: "#6b4e00" },
      "&dark .tw-long-line-bar": { background: "#3a300f", color: "#f0d890" },
    }),
  ];
}

/** Calls `line` with the length and the closing brackets of each line longer than `LONG_LINE_LIMIT`. */
function eachLongLine(doc: Text | string, line: (length: number, brackets: number) => boolean): void {
  const brackets = (text: string, from: number, to: number) => {
    let n = 0;
    for (let i = text.indexOf("]", from); i >= 0 && i < to; i = text.indexOf("]", i + 1)) n++;
    return n;
  };
  if (typeof doc === "string") {
    for (let start = 0; start <= doc.length; ) {
      let end = doc.indexOf("\n", start);
      if (end < 0) end = doc.length;
      if (end - start > LONG_LINE_LIMIT && line(end - start, brackets(doc, start, end))) return;
      start = end + 1;
    }
    return;
  }
  let run = 0;
  let count = 0;
  for (const cursor = doc.iter(); ; ) {
    const done = cursor.next().done;
    if (done || cursor.lineBreak) {
      if (run > LONG_LINE_LIMIT && line(run, count)) return;
      if (done) return;
      run = count = 0;
      continue;
    }
    run += cursor.value.length;
    count += brackets(cursor.value, 0, cursor.value.length);
  }
}

/** The length of the first line too long for the language, or 0 when there is none. */
export function lineTooLong(doc: Text | string): number {
  if (longestLine(doc, LONG_LINE_LIMIT) <= LONG_LINE_LIMIT) return 0;
  let found = 0;
  eachLongLine(doc, (length, brackets) => {
    if (length > HARD_LINE_LIMIT || length * brackets > LINK_WORK_LIMIT) found = length;
    return found > 0;
  });
  return found;
}

/** The language for a text: `language` itself, or the plain-text bar when a line is too long for it. */
export function languageFor(doc: Text | string, language: Extension): Extension {
  const length = lineTooLong(doc);
  return length > 0 ? plainBar(length) : language;
}
