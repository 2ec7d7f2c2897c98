// Where the cursor goes after undo and redo: the selection is kept when it overlaps the last
// changed range, otherwise a cursor is put at that range's end, so that the user sees what the
// undo changed instead of a selection left somewhere else.

import { EditorSelection, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

export function cursorAfterUndo(): Extension {
  return EditorView.updateListener.of((u) => {
    if (!u.docChanged) return;
    const undoing = u.transactions.some((tr) => tr.isUserEvent("undo") || tr.isUserEvent("redo"));
    if (!undoing || u.transactions.some((tr) => tr.isUserEvent("undo.agent"))) return;
    let last: { from: number; to: number } | null = null;
    u.changes.iterChangedRanges((_fa, _ta, fromB, toB) => {
      last = { from: fromB, to: toB };
    });
    if (last === null) return;
    const range: { from: number; to: number } = last;
    const state = u.state;
    queueMicrotask(() => {
      const view = u.view;
      if (view.state !== state) return;
      const sel = state.selection.main;
      if (sel.from <= range.to && sel.to >= range.from) return;
      view.dispatch({ selection: EditorSelection.cursor(range.to) });
    });
  });
}
