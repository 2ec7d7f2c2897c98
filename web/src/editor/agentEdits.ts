// Changes that do not come from the user's typing (a reload or merge of the file on disk, an
// agent's write) enter the editor outside its undo history, marked as agent edits. Each run of
// agent edits between two user changes is one turn that "edit.undoAgentEdit" can revert.

import { Annotation, ChangeSet, StateField, Transaction, type Extension } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";

/** Marks a transaction as an agent edit. */
export const agentEdit = Annotation.define<boolean>();
/** Marks a transaction as the undo of an agent turn. */
const agentReversal = Annotation.define<boolean>();
/** Marks an agent edit that starts a turn of its own instead of joining the open one. */
const agentOwnTurn = Annotation.define<boolean>();

interface Turns {
  /** Change sets that undo each turn, newest last, each valid against the current document. */
  turns: readonly ChangeSet[];
  open: boolean;
}

export const agentTurns = StateField.define<Turns>({
  create: () => ({ turns: [], open: false }),
  update(value, tr) {
    if (!tr.docChanged) return value;
    if (tr.annotation(agentReversal)) {
      return { turns: value.turns.slice(0, -1).map((t) => t.map(tr.changes)), open: false };
    }
    if (tr.annotation(agentEdit)) {
      const inverse = tr.changes.invert(tr.startState.doc);
      if (value.open && value.turns.length > 0 && !tr.annotation(agentOwnTurn)) {
        // One undo removes every agent change since the last user change: first this change's
        // inverse, then the earlier ones of the turn.
        // The earlier turns move with the change like any other.
        const last = value.turns[value.turns.length - 1];
        const earlier = value.turns.slice(0, -1).map((t) => t.map(tr.changes));
        return { turns: [...earlier, inverse.compose(last)], open: true };
      }
      return { turns: [...value.turns.map((t) => t.map(tr.changes)), inverse], open: true };
    }
    return { turns: value.turns.map((t) => t.map(tr.changes)), open: false };
  },
});

export function agentEditExtension(): Extension {
  return agentTurns;
}

export interface SingleChange {
  from: number;
  to: number;
  insert: string;
}

export interface AgentChangeOptions {
  /**
   * Start a turn of its own, so that undoing it returns exactly the text before it even when
   * agent edits came just before (a reload of the file that replaces the buffer's text).
   */
  ownTurn?: boolean;
}

/** Applies one outside change: not in the undo history, marked as an agent edit, not scrolled. */
export function applyAgentChange(view: EditorView, change: SingleChange, options: AgentChangeOptions = {}): void {
  const annotations = [Transaction.addToHistory.of(false), agentEdit.of(true)];
  if (options.ownTurn) annotations.push(agentOwnTurn.of(true));
  view.dispatch({ changes: change, annotations });
}

/** The single replacement that turns one text into another, keeping their common start and end. */
export function middleChange(oldText: string, newText: string): SingleChange | null {
  if (oldText === newText) return null;
  const max = Math.min(oldText.length, newText.length);
  let start = 0;
  while (start < max && oldText.charCodeAt(start) === newText.charCodeAt(start)) start++;
  let end = 0;
  while (
    end < max - start &&
    oldText.charCodeAt(oldText.length - 1 - end) === newText.charCodeAt(newText.length - 1 - end)
  ) {
    end++;
  }
  return { from: start, to: oldText.length - end, insert: newText.slice(start, newText.length - end) };
}

/** Puts a text into the editor as an outside edit; nothing is dispatched when it is unchanged. */
export function putOutsideText(view: EditorView, text: string, options?: AgentChangeOptions): void {
  const change = middleChange(view.state.doc.toString(), text);
  if (change) applyAgentChange(view, change, options);
}

export function hasAgentTurn(view: EditorView): boolean {
  return (view.state.field(agentTurns, false)?.turns.length ?? 0) > 0;
}

/** Reverts the last agent turn; false when there is none. */
export function undoAgentEdit(view: EditorView): boolean {
  const turns = view.state.field(agentTurns, false)?.turns ?? [];
  const last = turns[turns.length - 1];
  if (!last) return false;
  view.dispatch({
    changes: last,
    annotations: [agentReversal.of(true), Transaction.userEvent.of("undo.agent"), Transaction.addToHistory.of(false)],
    scrollIntoView: true,
  });
  return true;
}
