// Where the cursor goes after undo and redo: the selection is kept when it overlaps the last
// changed range, otherwise a cursor is put at that range's end, so that the user sees what the
// undo changed instead of a selection left somewhere else. A change inside a table opens the cell
// editor there; elsewhere any open block editor closes.

import { EditorSelection, type EditorState, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode } from "@lezer/common";
import { livePreviewConfig } from "./live/config";
import { editable, enterAt, leave } from "./live/blocks";

/** Elements that show their source while the cursor touches them. */
const REVEALING = new Set(["Image", "InlineMath"]);

/**
 * In live mode, the first place at or after `pos` where no image or inline math would open up under
 * the cursor (at most 16 steps forward, never backwards).
 */
export function pastRevealing(state: EditorState, pos: number): number {
  if (!state.facet(livePreviewConfig)?.revealOnSelection) return pos;
  let at = pos;
  for (let step = 0; step < 16; step++) {
    let hit: SyntaxNode | null = null;
    for (const side of [-1, 1] as const) {
      for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(at, side); n && !hit; n = n.parent) {
        if (REVEALING.has(n.name) && n.from <= at && n.to >= at) hit = n;
      }
    }
    if (!hit) break;
    const next = Math.min(state.doc.length, hit.to + 1);
    if (next <= at) break;
    at = next;
  }
  return at;
}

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
      const blockAt = (pos: number) => editable(state).find((b) => b.mode === "B" && b.from <= pos && b.to >= pos) ?? null;
      if (sel.from <= range.to && sel.to >= range.from && !(sel.empty && blockAt(range.to))) return;
      const pos = pastRevealing(state, range.to);
      const block = blockAt(pos);
      if (block) {
        // The undo changed an editable block (a table's cell): its editor opens there.
        enterAt(view, block, pos);
        return;
      }
      view.dispatch({ selection: EditorSelection.cursor(pos), effects: leave(state) });
    });
  });
}
