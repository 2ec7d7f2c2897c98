// Copying the selection as Markdown source or as plain text, and cutting: the selection is deleted
// only after the clipboard took it, and exactly the text that was copied.

import type { EditorView } from "@codemirror/view";
import { report } from "../../lib/native";
import { showNotice } from "../../lib/notices";
import { translate } from "../../lib/i18n";
import { copyRanges, markdownOf } from "./ranges";
import { plainTextOf, PLAIN_PARSE_BUDGET_MS } from "./plainText";

/** Writes clipboard text; replaceable in tests. */
let writeClipboard: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text);
export function setCutClipboardWriter(fn: ((text: string) => Promise<void>) | null): void {
  writeClipboard = fn ?? ((text) => navigator.clipboard.writeText(text));
}

/** The Markdown source of the selection, or null when nothing is selected. */
export function copyMarkdown(view: EditorView): string | null {
  const ranges = copyRanges(view.state);
  return ranges.length === 0 ? null : markdownOf(view.state, ranges);
}

/**
 * The selection as plain text, or null when nothing is selected. The editor is focused first; when
 * the parse did not reach the end in time an information notice says so.
 */
export function copyPlain(view: EditorView, budgetMs = PLAIN_PARSE_BUDGET_MS): string | null {
  view.focus();
  const ranges = copyRanges(view.state);
  if (ranges.length === 0) return null;
  const { text, complete } = plainTextOf(view.state, ranges, budgetMs);
  if (!complete) showNotice({ kind: "info", msg: translate("copy.plainIncomplete"), key: "copy.plainIncomplete" });
  return text;
}

/**
 * Puts the selection's Markdown on the clipboard and, once the write succeeded, deletes exactly the
 * copied ranges (user event "delete.cut"). A failed write deletes nothing; so does a document that
 * changed meanwhile or became read-only, since the copied ranges no longer name the same text.
 */
export async function cutSelection(view: EditorView): Promise<boolean> {
  const state = view.state;
  if (state.readOnly) return false;
  const ranges = copyRanges(state);
  if (ranges.length === 0) return false;
  const text = markdownOf(state, ranges);
  try {
    await writeClipboard(text);
  } catch (e) {
    report(e, { key: "clipboard" }, "clipboard write");
    return false;
  }
  showNotice({ kind: "success", msg: translate("notice.copied"), key: "clipboard" });
  if (view.state.doc !== state.doc || view.state.readOnly) return false;
  view.dispatch({
    changes: ranges.map((r) => ({ from: r.from, to: r.to })),
    scrollIntoView: true,
    userEvent: "delete.cut",
  });
  return true;
}
