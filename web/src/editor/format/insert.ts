// Writing Markdown at the cursor: a link around each selection range, a callout after the cursor's
// paragraph, and an @agent task at the main selection.

import { EditorSelection, type EditorState, type TransactionSpec } from "@codemirror/state";

/** Each range becomes "[" + its text + "]()" with the cursor between the parentheses. */
export function insertLink(state: EditorState): TransactionSpec | null {
  if (state.readOnly) return null;
  const change = state.changeByRange((r) => {
    const text = state.doc.sliceString(r.from, r.to);
    const insert = `[${text}]()`;
    return { changes: { from: r.from, to: r.to, insert }, range: EditorSelection.cursor(r.from + insert.length - 1) };
  });
  return { ...change, scrollIntoView: true, userEvent: "input" };
}

export const CALLOUT_TYPES = ["note", "tip", "important", "warning", "caution"] as const;
export type CalloutType = (typeof CALLOUT_TYPES)[number];

const blank = (text: string) => /^\s*$/.test(text);

/** Where a callout goes: the start of a blank cursor line, else the end of the cursor's paragraph. */
function calloutPoint(state: EditorState, head: number): number {
  const doc = state.doc;
  let line = doc.lineAt(head);
  if (blank(line.text)) return line.from;
  while (line.number < doc.lines) {
    const next = doc.line(line.number + 1);
    if (blank(next.text)) break;
    line = next;
  }
  return line.to;
}

/** How many line breaks directly precede (or follow) a position, up to two. */
function breaksBefore(state: EditorState, pos: number): number {
  const s = state.doc.sliceString(Math.max(0, pos - 2), pos);
  return s.endsWith("\n\n") ? 2 : s.endsWith("\n") ? 1 : 0;
}
function breaksAfter(state: EditorState, pos: number): number {
  const s = state.doc.sliceString(pos, pos + 2);
  return s.startsWith("\n\n") ? 2 : s.startsWith("\n") ? 1 : 0;
}

/**
 * A callout of the type with blank lines around it, the cursor on its second line; only with a
 * single selection range in a writable editor.
 */
export function insertCallout(state: EditorState, type: CalloutType): TransactionSpec | null {
  if (state.readOnly || state.selection.ranges.length !== 1) return null;
  const at = calloutPoint(state, state.selection.main.head);
  const body = `> [!${type.toUpperCase()}]\n> `;
  const before = at === 0 ? "" : "\n".repeat(2 - breaksBefore(state, at));
  const wantAfter = at === state.doc.length ? 1 : 2;
  const after = "\n".repeat(Math.max(0, wantAfter - breaksAfter(state, at)));
  const insert = before + body + after;
  return {
    changes: { from: at, insert },
    selection: EditorSelection.cursor(at + before.length + body.length),
    scrollIntoView: true,
    userEvent: "input",
  };
}

/** "- [ ] @agent " at the start of the main selection, on a line of its own start. */
export function insertAgentTask(state: EditorState): TransactionSpec | null {
  if (state.readOnly) return null;
  const at = state.selection.main.from;
  const lineStart = state.doc.lineAt(at).from === at;
  const insert = (lineStart ? "" : "\n") + "- [ ] @agent ";
  return {
    changes: { from: at, insert },
    selection: EditorSelection.cursor(at + insert.length),
    scrollIntoView: true,
    userEvent: "input",
  };
}
