// The cell editor of a rendered table: a one-line editor inside the edited cell whose every change
// is written into the Markdown source at once (after a composition, when one is under way). Its
// state lives in the main editor's state; the table widget draws it. Keys move between cells, grow
// the table past its end and leave it; undo and redo act on the main editor's history, in which
// opening, moving and closing the editor are isolated steps.

import {
  Annotation,
  EditorSelection,
  EditorState,
  MapMode,
  type SelectionRange,
  StateEffect,
  StateField,
  Transaction,
  type Extension,
  type Text,
} from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { isolateHistory } from "@codemirror/commands";
import { commonmarkLanguage, markdown } from "@codemirror/lang-markdown";
import { Autolink } from "@lezer/markdown";
import { livePreviewConfig } from "../live/config";
import { strikethrough } from "../live/strikethrough";
import { inlineAtomic, inlinePreview } from "../live/inline";
import { cellAt, formattedSource, normalise, parseTable, type ParsedTable, type TableOp } from "./model";
import { tableOpChange } from "./editing";
import { cellSpelling } from "../spell";
import { caretSelection, createSmallEditor, type SmallKey } from "../smallEditor";

export type Caret = "start" | "end" | "all" | number;

export interface CellEditorState {
  /** The table's start offset. */
  tableFrom: number;
  /** 0 is the header. */
  row: number;
  col: number;
  caret: Caret;
  /** Grows with every document change the cell editor did not make. */
  epoch: number;
}

export const openCellEffect = StateEffect.define<{ tableFrom: number; row: number; col: number; caret: Caret }>();
export const closeCellEffect = StateEffect.define<null>();
/** Marks the main editor's transactions that carry the cell editor's own text. */
export const cellWrite = Annotation.define<boolean>();

const BLOCK_START = /^\s{0,3}(#{1,6}(\s|$)|>|[-*+](\s|$)|\d{1,9}[.)](\s|$)|```|~~~|<[a-zA-Z/!?])/;

/** The table whose first line holds `tableFrom` (its text from there), or null when none parses. */
export function tableAt(doc: Text, tableFrom: number): ParsedTable | null {
  if (tableFrom < 0 || tableFrom > doc.length) return null;
  const first = doc.lineAt(tableFrom);
  const prefix = tableFrom - first.from;
  // The table runs, as the Markdown parser reads it, until a blank line or a line that starts
  // another block (a plain line without bars is one more row).
  let last = first.number;
  while (last < doc.lines) {
    const next = doc.line(last + 1).text;
    const rest = next.slice(Math.min(prefix, next.length));
    // A line without the container's prefix (a new list item, say) ends it too.
    if (last > first.number && (rest.trim() === "" || BLOCK_START.test(rest) || !/^[\s>]*$/.test(next.slice(0, prefix)))) break;
    last++;
  }
  if (last === first.number) return null;
  return parseTable(doc.sliceString(first.from, doc.line(last).to), first.from, prefix);
}

export const cellEditorField = StateField.define<CellEditorState | null>({
  create: () => null,
  update(value, tr) {
    let v = value;
    if (v && tr.docChanged) {
      const own = tr.annotation(cellWrite) === true;
      // The editor's own text may grow at the table's very start (a first cell without a bar);
      // anything else inserted there comes before the table.
      const from = tr.changes.mapPos(v.tableFrom, own ? -1 : 1, MapMode.TrackDel);
      if (from === null) v = null;
      else {
        v = { ...v, tableFrom: from, epoch: own ? v.epoch : v.epoch + 1 };
        // A table that no longer parses cannot be edited as cells.
        if (!own && !tableAt(tr.state.doc, from)) v = null;
      }
    }
    for (const e of tr.effects) {
      if (e.is(openCellEffect)) v = { ...e.value, epoch: (v?.epoch ?? value?.epoch ?? 0) + 1 };
      else if (e.is(closeCellEffect)) v = null;
    }
    if (v && (tr.state.readOnly || !tr.state.facet(livePreviewConfig))) v = null;
    return v;
  },
});

export function cellEditorOf(state: EditorState): CellEditorState | null {
  return state.field(cellEditorField, false) ?? null;
}

/** The cell (clamped) of a table. */
function cellOf(t: ParsedTable, row: number, col: number) {
  const r = t.rows[Math.max(0, Math.min(row, t.rows.length - 1))];
  const ri = t.rows.indexOf(r);
  const ci = Math.max(0, Math.min(col, r.cells.length - 1));
  return { row: ri, col: ci, cell: r.cells[ci] };
}

/**
 * Opens (or moves) the cell editor on a cell: the main selection goes to the cell's start, the
 * step is isolated in the undo history. `changes` run in the same transaction (a grown table).
 */
export function openCell(view: EditorView, tableFrom: number, row: number, col: number, caret: Caret, extra: { changes?: { from: number; to: number; insert: string } } = {}): boolean {
  const state = view.state;
  if (state.readOnly || !state.facet(livePreviewConfig)) return false;
  let doc = state.doc;
  if (extra.changes) doc = state.changes(extra.changes).apply(doc);
  const t = tableAt(doc, tableFrom);
  if (!t) return false;
  const c = cellOf(t, row, col);
  const left = cellEditorOf(state);
  const tr = state.update({
    changes: extra.changes,
    selection: EditorSelection.cursor(c.cell.from),
    effects: openCellEffect.of({ tableFrom, row: c.row, col: c.col, caret }),
    annotations: isolateHistory.of("full"),
    userEvent: extra.changes ? "input" : "select",
    scrollIntoView: true,
  });
  view.dispatch(tr);
  // Moving to another table re-formats the one left.
  if (left && left.tableFrom !== tableFrom) formatTableAt(view, tr.changes.mapPos(left.tableFrom, 1));
  return true;
}

/**
 * Closes an open cell editor. Without an explicit selection, a cursor in the table moves to the
 * start of the line after it (or to the table's end on the last line).
 */
export function closeCellEditor(view: EditorView, selection?: EditorSelection | SelectionRange): boolean {
  const cur = cellEditorOf(view.state);
  if (!cur) return false;
  activeCells.get(view)?.flush();
  const now = cellEditorOf(view.state);
  if (!now) return true;
  let sel = selection;
  if (!sel) {
    const t = tableAt(view.state.doc, now.tableFrom);
    const head = view.state.selection.main.head;
    if (t && head >= t.rows[0].lineStart && head <= t.to) {
      const doc = view.state.doc;
      const last = doc.lineAt(t.to);
      sel = EditorSelection.cursor(last.number < doc.lines ? doc.line(last.number + 1).from : t.to);
    }
  }
  view.dispatch({ selection: sel, effects: closeCellEffect.of(null), annotations: isolateHistory.of("full"), userEvent: "select" });
  formatTableAt(view, now.tableFrom);
  return true;
}

/** Leaving a table re-formats it when formatting changes it (not in a read-only editor). */
function formatTableAt(view: EditorView, tableFrom: number): void {
  const state = view.state;
  if (state.readOnly) return;
  const t = tableAt(state.doc, tableFrom);
  if (!t) return;
  const insert = formattedSource(t);
  if (insert !== state.doc.sliceString(t.from, t.to)) view.dispatch({ changes: { from: t.from, to: t.to, insert }, userEvent: "input" });
}

/** The effects that close an open cell editor (for a transaction that does more). */
export function closeCellEffects(state: EditorState): StateEffect<null>[] {
  return cellEditorOf(state) ? [closeCellEffect.of(null)] : [];
}

/** The one cell editor of each main editor, while it is drawn. */
const activeCells = new WeakMap<EditorView, CellEditor>();

export function activeCellEditor(main: EditorView): CellEditor | null {
  return activeCells.get(main) ?? null;
}

/**
 * Keeps the cell's text one line and its bars escaped: inserted line breaks become blanks, a bare
 * "|" becomes "\\|" (it would split the cell and shift the row).
 */
const oneCellLine = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged) return tr;
  let touched = false;
  tr.changes.iterChanges((_a, _b, _c, _d, ins) => {
    if (ins.lines > 1 || ins.toString().includes("|")) touched = true;
  });
  if (!touched) return tr;
  const specs: { from: number; to: number; insert: string }[] = [];
  tr.changes.iterChanges((fromA, toA, _fb, _tb, ins) => {
    specs.push({ from: fromA, to: toA, insert: ins.toString().replace(/\n/g, " ") });
  });
  // Line breaks became blanks of the same length: the selection still fits.
  const first = { changes: specs, selection: tr.selection, userEvent: tr.annotation(Transaction.userEvent), scrollIntoView: tr.scrollIntoView };
  const text = tr.startState.changes(specs).apply(tr.startState.doc).toString();
  const escapes: { from: number; insert: string }[] = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "\\") i++;
    else if (text[i] === "|") escapes.push({ from: i, insert: "\\" });
  }
  return escapes.length === 0 ? first : [first, { changes: escapes, sequential: true }];
});

/** Where a cell's text starts in the document, found again from the table's start. */
function locate(state: EditorState, cur: CellEditorState) {
  const t = tableAt(state.doc, cur.tableFrom);
  if (!t) return null;
  const r = t.rows[cur.row];
  const c = r?.cells[cur.col];
  return c ? { table: t, cell: c } : null;
}

export class CellEditor {
  readonly inner: EditorView;
  /** The text last written into the document, which starts at `cellFrom` there. */
  private written: string;
  private cellFrom: number;
  private destroyed = false;

  constructor(
    readonly main: EditorView,
    readonly state: CellEditorState,
    parent: HTMLElement,
    caret: Caret,
    focus: boolean,
  ) {
    const found = locate(main.state, state);
    this.written = found ? found.cell.text : "";
    this.cellFrom = found ? found.cell.from : -1;
    const cfg = main.state.facet(livePreviewConfig);
    this.inner = createSmallEditor({
      parent,
      doc: this.written,
      caret,
      className: "tw-cell-editor",
      main,
      flush: () => this.flush(),
      keys: this.keys(),
      extensions: [
        markdown({ base: commonmarkLanguage, extensions: [strikethrough, Autolink], addKeymap: false }),
        cfg ? [livePreviewConfig.of({ ...cfg, revealOnSelection: true }), inlinePreview, inlineAtomic] : [],
        oneCellLine,
        cellSpelling(main),
      ],
    });
    activeCells.set(main, this);
    if (focus) {
      setTimeout(() => {
        if (!this.destroyed) this.inner.focus();
      }, 0);
    }
  }

  /** The same table cell as another editor state's. */
  sameCell(s: CellEditorState): boolean {
    return s.tableFrom === this.state.tableFrom && s.row === this.state.row && s.col === this.state.col;
  }

  get text(): string {
    return this.inner.state.doc.toString();
  }

  get caretOffset(): number {
    return this.inner.state.selection.main.head;
  }

  get focused(): boolean {
    return this.inner.hasFocus;
  }

  placeCaret(caret: Caret): void {
    this.inner.dispatch({ selection: caretSelection(caret, this.inner.state.doc.length) });
  }

  /** Writes the editor's text into its cell (the part that changed), once. */
  flush(): void {
    if (this.destroyed || this.inner.composing) return;
    const text = this.text;
    if (text === this.written) return;
    const main = this.main;
    const doc = main.state.doc;
    const cur = cellEditorOf(main.state);
    if (!cur || !this.sameCell(cur) || this.cellFrom < 0 || doc.sliceString(this.cellFrom, this.cellFrom + this.written.length) !== this.written) {
      // The cell is gone: the editor closes.
      if (cur && this.sameCell(cur)) queueMicrotask(() => closeCellEditor(main));
      return;
    }
    const old = this.written;
    let a = 0;
    const min = Math.min(old.length, text.length);
    while (a < min && old[a] === text[a]) a++;
    let b = 0;
    while (b < min - a && old[old.length - 1 - b] === text[text.length - 1 - b]) b++;
    this.written = text;
    let insert = text.slice(a, text.length - b);
    // A backslash at the cell's end would escape the bar after it and join two cells: a blank
    // keeps them apart (the cell's text stays the same, blanks around it are not part of it).
    const end = this.cellFrom + old.length;
    if (b === 0 && /(^|[^\\])(\\\\)*\\$/.test(text) && doc.sliceString(end, end + 1) === "|") insert += " ";
    main.dispatch({
      changes: { from: this.cellFrom + a, to: this.cellFrom + old.length - b, insert },
      annotations: cellWrite.of(true),
      userEvent: "input.type",
    });
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    if (activeCells.get(this.main) === this) activeCells.delete(this.main);
    const hadFocus = this.inner.hasFocus;
    this.inner.destroy();
    // Focus must not fall to the page when the editor goes away under the user's hands.
    if (hadFocus && !cellEditorOf(this.main.state)) this.main.focus();
  }

  private keys(): SmallKey[] {
    const edge = (dir: "left" | "right" | "up" | "down") => () => this.arrow(dir);
    return [
      {
        key: "Escape",
        run: () => {
          this.flush();
          const t = locate(this.main.state, this.state)?.table;
          const doc = this.main.state.doc;
          let sel: SelectionRange | undefined;
          if (t) {
            const last = doc.lineAt(t.to);
            sel = EditorSelection.cursor(last.number < doc.lines ? doc.line(last.number + 1).from : t.to);
          }
          closeCellEditor(this.main, sel);
          this.main.focus();
          return true;
        },
      },
      { key: "ArrowLeft", run: edge("left") },
      { key: "ArrowRight", run: edge("right") },
      { key: "ArrowUp", run: edge("up") },
      { key: "ArrowDown", run: edge("down") },
      { key: "Tab", run: () => this.step("next"), preventDefault: true },
      { key: "Shift-Tab", run: () => this.step("prev"), preventDefault: true },
      { key: "Enter", run: () => this.step("down"), preventDefault: true },
    ];
  }

  private atVisualEdge(top: boolean): boolean {
    const head = this.inner.state.selection.main.head;
    const here = this.inner.coordsAtPos(head);
    const end = this.inner.coordsAtPos(top ? 0 : this.inner.state.doc.length);
    if (!here || !end) return true;
    return Math.abs(here.top - end.top) < 2;
  }

  private arrow(dir: "left" | "right" | "up" | "down"): boolean {
    const sel = this.inner.state.selection.main;
    if (!sel.empty) return false;
    const len = this.inner.state.doc.length;
    if (dir === "left" && sel.head !== 0) return false;
    if (dir === "right" && sel.head !== len) return false;
    if (dir === "up" && !this.atVisualEdge(true)) return false;
    if (dir === "down" && !this.atVisualEdge(false)) return false;
    this.flush();
    const found = locate(this.main.state, this.state);
    if (!found) return true;
    const t = found.table;
    const { row, col } = this.state;
    if (dir === "up" || dir === "down") {
      const r = dir === "up" ? row - 1 : row + 1;
      if (r >= 0 && r < t.rows.length) {
        openCell(this.main, this.state.tableFrom, r, Math.min(col, t.rows[r].cells.length - 1), "end");
        return true;
      }
      // Out of the table, to the line above or below it.
      const doc = this.main.state.doc;
      const first = doc.lineAt(t.rows[0].lineStart);
      const last = doc.lineAt(t.to);
      const pos = dir === "up" ? (first.number > 1 ? doc.line(first.number - 1).to : first.from) : last.number < doc.lines ? doc.line(last.number + 1).from : t.to;
      closeCellEditor(this.main, EditorSelection.cursor(pos));
      this.main.focus();
      return true;
    }
    if (dir === "left") {
      if (col > 0) openCell(this.main, this.state.tableFrom, row, col - 1, "end");
      else if (row > 0) openCell(this.main, this.state.tableFrom, row - 1, t.rows[row - 1].cells.length - 1, "end");
      return true;
    }
    if (col + 1 < t.rows[row].cells.length) openCell(this.main, this.state.tableFrom, row, col + 1, "start");
    else if (row + 1 < t.rows.length) openCell(this.main, this.state.tableFrom, row + 1, 0, "start");
    return true;
  }

  /** Tab, Shift-Tab and Enter. */
  private step(dir: "next" | "prev" | "down"): boolean {
    this.flush();
    const found = locate(this.main.state, this.state);
    if (!found) return true;
    const t = found.table;
    const { row, col } = this.state;
    const from = this.state.tableFrom;
    if (dir === "prev") {
      if (col > 0) openCell(this.main, from, row, col - 1, "end");
      else if (row > 0) openCell(this.main, from, row - 1, t.rows[row - 1].cells.length - 1, "end");
      return true;
    }
    if (dir === "next" && col + 1 < t.rows[row].cells.length) return openCell(this.main, from, row, col + 1, "end"), true;
    if (dir === "next" && row + 1 < t.rows.length) return openCell(this.main, from, row + 1, 0, "end"), true;
    if (dir === "down" && row + 1 < t.rows.length) return openCell(this.main, from, row + 1, Math.min(col, t.rows[row + 1].cells.length - 1), "end"), true;
    // Past the last row: a new empty row on the formatted table.
    const n = normalise(t);
    n.body.push(Array<string>(n.header.length).fill(""));
    const insert = formattedSource(t, n);
    openCell(this.main, from, t.rows.length, dir === "next" ? 0 : Math.min(col, n.header.length - 1), "end", { changes: { from: t.from, to: t.to, insert } });
    return true;
  }
}

/**
 * Runs a table operation on the table of the open cell editor, at the edited cell's start: the
 * editor moves to the target cell, or closes when the whole table went. False when no cell editor
 * is open.
 */
export function runTableOpInCell(view: EditorView, op: TableOp): boolean {
  const cur = cellEditorOf(view.state);
  if (!cur) return false;
  activeCells.get(view)?.flush();
  const now = cellEditorOf(view.state);
  const found = now && locate(view.state, now);
  if (!now || !found) return true;
  const ch = tableOpChange(view.state, found.table, op, found.cell.from);
  if (!ch) return true;
  if (ch.deleted) {
    view.dispatch({ changes: ch.changes, selection: ch.selection, effects: closeCellEffect.of(null), userEvent: "input", annotations: isolateHistory.of("full") });
    view.focus();
    return true;
  }
  const changes = Array.isArray(ch.changes) ? ch.changes[0] : ch.changes;
  openCell(view, now.tableFrom, ch.row, ch.col, "all", changes ? { changes } : {});
  return true;
}

/** The cell of a table that holds a document position, with the caret offset there. */
export function cellAtPos(t: ParsedTable, pos: number): { row: number; col: number; offset: number } {
  const { row, col } = cellAt(t, pos);
  const c = t.rows[row].cells[col];
  return { row, col, offset: Math.max(0, Math.min(c.to - c.from, pos - c.from)) };
}

/** Enters a table at a position: the cell holding it, the caret at the matching offset. */
export function enterTableAt(view: EditorView, tableFrom: number, pos: number): boolean {
  const t = tableAt(view.state.doc, tableFrom);
  if (!t) return false;
  const { row, col, offset } = cellAtPos(t, pos);
  const cur = cellEditorOf(view.state);
  const active = activeCells.get(view);
  if (cur && cur.tableFrom === tableFrom && cur.row === row && cur.col === col && active && active.sameCell(cur)) {
    active.placeCaret(offset);
    active.inner.focus();
    return true;
  }
  return openCell(view, tableFrom, row, col, offset);
}

/**
 * Closes the cell editor on a press in the main editor outside it and outside the table widget;
 * stack piece of table cell editing.
 */
export function cellEditing(): Extension {
  return [
    cellEditorField,
    EditorView.domEventHandlers({
      mousedown(e, view) {
        if (!cellEditorOf(view.state)) return false;
        const target = e.target as HTMLElement | null;
        if (target?.closest?.(".tw-table-wrap")) return false;
        closeCellEditor(view);
        return false;
      },
    }),
  ];
}
