// Documents with a line too long for the Markdown parser. The parser reads a paragraph's inline
// content in one step that cannot be cut into slices, and its link and emphasis matching scans back
// over everything before each closing mark: a single line of megabytes holding many links keeps the
// page busy for minutes, in the background parse as much as before the first frame. Such a document
// is shown and edited as plain text, without the language (no styling, live rendering or folding),
// and says so in a bar over the text. The text itself is never touched.

import type { Extension, Text } from "@codemirror/state";
import { EditorView, showPanel } from "@codemirror/view";
import { translate } from "../lib/i18n";

/**
 * The longest line the language is given. The parser's time on a line dense with links grows with
 * the square of its length: about 0.1 s for 128 KiB in this engine, seconds for 1 MiB.
 */
export const LONG_LINE_LIMIT = 128 * 1024;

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

/** The language for a text: `language` itself, or the plain-text bar when a line is too long for it. */
export function languageFor(doc: Text | string, language: Extension): Extension {
  const longest = longestLine(doc, LONG_LINE_LIMIT);
  return longest > LONG_LINE_LIMIT ? plainBar(longest) : language;
}
