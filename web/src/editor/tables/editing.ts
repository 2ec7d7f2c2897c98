// Tables in the editor's source: finding the table around a position, running an operation on it,
// Tab and Shift-Tab between cells, and inserting a new table.

import { EditorSelection, type EditorState, type Text } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode } from "@lezer/common";
import { cellAt, formatTable, formattedSource, normalise, parseTable, tableOp, type ParsedTable, type TableOp } from "./model";

/** Parses the table of a `Table` syntax node, with its container prefix. */
export function parseTableNode(doc: Text, from: number, to: number): ParsedTable | null {
  const first = doc.lineAt(from);
  const end = to > from && doc.sliceString(to - 1, to) === "\n" ? to - 1 : to;
  const last = doc.lineAt(end);
  return parseTable(doc.sliceString(first.from, last.to), first.from, from - first.from);
}

function tableNodeNear(state: EditorState, pos: number): SyntaxNode | null {
  const tree = syntaxTree(state);
  for (const side of [-1, 1] as const) {
    for (let n: SyntaxNode | null = tree.resolveInner(pos, side); n; n = n.parent) {
      if (n.name === "Table") return n;
    }
  }
  return null;
}

/** The table whose source holds a position (found just before or just after it). */
export function tableAround(state: EditorState, pos: number): ParsedTable | null {
  const node = tableNodeNear(state, pos);
  if (!node) return null;
  const t = parseTableNode(state.doc, node.from, node.to);
  return t && pos >= t.rows[0].lineStart && pos <= t.to ? t : null;
}

/** The document range of a cell of a table parsed from a text placed at `from`. */
function cellRange(text: string, at: number, firstPrefix: number, row: number, col: number): { from: number; to: number } | null {
  const t = parseTable(text, at, firstPrefix);
  const r = t?.rows[Math.min(row, t.rows.length - 1)];
  const c = r?.cells[Math.min(col, r.cells.length - 1)];
  return c ? { from: c.from, to: c.to } : null;
}

/**
 * The change that runs an operation on a table at a position, selecting the target cell; nothing
 * when the operation does not apply.
 */
export function tableOpChange(state: EditorState, t: ParsedTable, op: TableOp, pos: number) {
  const { row, col } = cellAt(t, pos);
  const res = tableOp(normalise(t), op, row, col);
  if (!res) return null;
  const lineStart = t.rows[0].lineStart;
  const firstPrefix = t.from - lineStart;
  if (!res.table) {
    // The whole table goes, with the line break after it.
    const end = t.to < state.doc.length ? t.to + 1 : t.to;
    const from = t.from;
    return { changes: { from, to: end, insert: "" }, selection: EditorSelection.cursor(from), deleted: true, row: 0, col: 0 };
  }
  const insert = formattedSource(t, res.table);
  const whole = state.doc.sliceString(lineStart, t.from) + insert;
  const cell = cellRange(whole, lineStart, firstPrefix, res.target.row, res.target.col);
  const selection = cell ? EditorSelection.range(cell.from, cell.to) : EditorSelection.cursor(t.from);
  const unchanged = insert === state.doc.sliceString(t.from, t.to);
  return {
    changes: unchanged ? [] : [{ from: t.from, to: t.to, insert }],
    selection,
    deleted: false,
    row: res.target.row,
    col: res.target.col,
  };
}

/** Runs a table operation at the single selection head; false when there is no table there. */
export function runTableOpInSource(view: EditorView, op: TableOp): boolean {
  const state = view.state;
  if (state.readOnly || state.selection.ranges.length !== 1) return false;
  const head = state.selection.main.head;
  const t = tableAround(state, head);
  if (!t) return false;
  const ch = tableOpChange(state, t, op, head);
  if (!ch) return true;
  view.dispatch({ changes: ch.changes, selection: ch.selection, userEvent: "input", scrollIntoView: true });
  return true;
}

/**
 * Tab ("next") and Shift-Tab ("prev") in a table's source: the next or previous cell, appending an
 * empty row past the last cell. False when the head is not in a table.
 */
export function tableTab(view: EditorView, dir: "next" | "prev"): boolean {
  const state = view.state;
  if (state.readOnly || state.selection.ranges.length !== 1) return false;
  const head = state.selection.main.head;
  const t = tableAround(state, head);
  if (!t) return false;
  const { row, col } = cellAt(t, head);
  const cells = t.rows[row].cells;
  let target: { row: number; col: number } | null = null;
  if (dir === "next") {
    if (col + 1 < cells.length) target = { row, col: col + 1 };
    else if (row + 1 < t.rows.length) target = { row: row + 1, col: 0 };
  } else {
    if (col > 0) target = { row, col: col - 1 };
    else if (row > 0) target = { row: row - 1, col: t.rows[row - 1].cells.length - 1 };
    else return true;
  }
  if (target) {
    const c = t.rows[target.row].cells[target.col];
    view.dispatch({ selection: EditorSelection.range(c.from, c.to), scrollIntoView: true });
    return true;
  }
  // Past the last cell: a new empty row on the formatted table.
  const n = normalise(t);
  n.body.push(Array<string>(n.header.length).fill(""));
  const insert = formattedSource(t, n);
  const lineStart = t.rows[0].lineStart;
  const whole = state.doc.sliceString(lineStart, t.from) + insert;
  const cell = cellRange(whole, lineStart, t.from - lineStart, t.rows.length, 0);
  view.dispatch({
    changes: { from: t.from, to: t.to, insert },
    selection: cell ? EditorSelection.range(cell.from, cell.to) : undefined,
    userEvent: "input",
    scrollIntoView: true,
  });
  return true;
}

/** The structural-key handler of tables: Tab and Shift-Tab in the source. */
export const tableKeyHandler = {
  kind: "table" as const,
  tab: (view: EditorView) => tableTab(view, "next"),
  shiftTab: (view: EditorView) => tableTab(view, "prev"),
};

/** The empty two-column table `table.insert` writes. */
export function emptyTable(): string {
  return formatTable({ header: ["", ""], aligns: ["none", "none"], body: [["", ""]] });
}

/** Inserts an empty table after the table or paragraph around the cursor (or on a blank line). */
export function insertTable(view: EditorView): boolean {
  const state = view.state;
  if (state.readOnly || state.selection.ranges.length !== 1) return false;
  const doc = state.doc;
  const head = state.selection.main.head;
  const around = tableAround(state, head);
  const line = doc.lineAt(head);
  let at: number;
  if (around) at = around.to;
  else if (line.text.trim() === "") at = line.from;
  else {
    let l = line.number;
    while (l < doc.lines && doc.line(l + 1).text.trim() !== "") l++;
    at = doc.line(l).to;
  }
  let before = 0;
  for (let i = at - 1; i >= 0 && before < 2 && doc.sliceString(i, i + 1) === "\n"; i--) before++;
  let after = 0;
  for (let i = at; i < doc.length && after < 2 && doc.sliceString(i, i + 1) === "\n"; i++) after++;
  const lead = at === 0 ? "" : "\n".repeat(2 - before);
  const trail = at === doc.length ? "\n" : "\n".repeat(2 - after);
  const table = emptyTable();
  const insert = lead + table + trail;
  const firstCell = at + lead.length + 2;
  view.dispatch({
    changes: { from: at, to: at, insert },
    selection: EditorSelection.cursor(firstCell),
    userEvent: "input",
    scrollIntoView: true,
  });
  view.focus();
  return true;
}
