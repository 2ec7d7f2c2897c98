// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { undo } from "@codemirror/commands";
import { createEditorState } from "../extensions";
import type { EditorMode } from "../handle";
import { activeCellEditor, cellEditorOf, closeCellEditor, runTableOpInCell } from "./cellEditor";
import { blockSet, enterAt, editable } from "../live/blocks";

// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(text: string, mode: EditorMode = "live", cursor = text.length): EditorView {
  const state = createEditorState(text, cursor, cursor, { config: { docPath: "/d/doc.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

const cellEl = (view: EditorView, row: number, col: number) =>
  view.contentDOM.querySelector(`.tw-table-cell[data-row="${row}"][data-col="${col}"]`) as HTMLElement;

/** A primary press on a rendered cell. */
function pressCell(view: EditorView, row: number, col: number): void {
  cellEl(view, row, col).dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true }));
}

function inner(view: EditorView): EditorView {
  const ed = activeCellEditor(view);
  if (!ed) throw new Error("no cell editor");
  return ed.inner;
}

/** Types text at the cell editor's caret, as the input handling would. */
function type(view: EditorView, text: string): void {
  const ed = inner(view);
  ed.dispatch(ed.state.replaceSelection(text), { userEvent: "input.type" });
}

function key(view: EditorView, name: string, mods: { shift?: boolean; ctrl?: boolean } = {}): void {
  const target = inner(view).contentDOM;
  const codes: Record<string, number> = { Tab: 9, Enter: 13, Escape: 27, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, z: 90, y: 89 };
  target.dispatchEvent(new KeyboardEvent("keydown", { key: name, keyCode: codes[name] ?? 0, shiftKey: !!mods.shift, ctrlKey: !!mods.ctrl, bubbles: true, cancelable: true }));
}

const where = (view: EditorView) => {
  const c = cellEditorOf(view.state);
  return c ? [c.row, c.col] : null;
};

const table = "| a   | b   |\n| --- | --- |\n| c   | d   |";

describe("the cell editor", () => {
  it("opens on a pressed cell, in place, with the main selection at the cell's start", () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 1);
    expect(where(view)).toEqual([1, 1]);
    expect(cellEl(view, 1, 1).classList.contains("tw-table-cell-editing")).toBe(true);
    expect(inner(view).state.doc.toString()).toBe("d");
    expect(view.state.selection.main.head).toBe(table.indexOf("d   |"));
    // The grid stays: the table's source never comes back while its cells are edited.
    expect(view.contentDOM.querySelector(".tw-table")).not.toBeNull();
  });

  it("writes every change into the document once, keeping the grid and its editor", () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 0);
    const wrap = view.contentDOM.querySelector(".tw-table-wrap");
    const ed = inner(view);
    type(view, "X");
    type(view, "yz");
    ed.dispatch({ selection: EditorSelection.cursor(0) });
    type(view, "<");
    expect(view.state.doc.toString()).toBe("| a   | b   |\n| --- | --- |\n| <cXyz   | d   |\n\nx");
    expect(view.contentDOM.querySelector(".tw-table-wrap")).toBe(wrap);
    expect(inner(view)).toBe(ed);
    // Deleting it all leaves an empty cell, not a merged one.
    ed.dispatch({ changes: { from: 0, to: ed.state.doc.length }, userEvent: "delete" });
    expect(view.state.doc.toString()).toBe("| a   | b   |\n| --- | --- |\n|    | d   |\n\nx");
  });

  it("writes nothing back during a composition and the composed text once it ends", async () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 0);
    const ed = inner(view);
    const before = view.state.doc.toString();
    Object.defineProperty(ed, "composing", { get: () => true, configurable: true });
    type(view, "か");
    type(view, "な");
    expect(ed.state.doc.toString()).toBe("cかな");
    expect(view.state.doc.toString()).toBe(before);
    // Nor when something else asks it to write (a table command, closing).
    activeCellEditor(view)!.flush();
    expect(view.state.doc.toString()).toBe(before);
    Object.defineProperty(ed, "composing", { get: () => false, configurable: true });
    ed.contentDOM.dispatchEvent(new CompositionEvent("compositionend", { data: "かな", bubbles: true }));
    await vi.waitFor(() => expect(view.state.doc.line(3).text).toBe("| cかな   | d   |"), { timeout: 5000 });
    expect(inner(view)).toBe(ed);
  });

  it.each([
    ["a bar is written escaped", "a|b", "a\\|b"],
    ["a line break becomes a blank", "one\ntwo", "one two"],
    ["an escaped bar stays as typed", "p\\|q", "p\\|q"],
  ])("%s", (_n, typed, cell) => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 1);
    const ed = inner(view);
    ed.dispatch({ changes: { from: 0, to: ed.state.doc.length, insert: typed }, userEvent: "input.paste" });
    expect(ed.state.doc.toString()).toBe(cell);
    const row = view.state.doc.line(3).text;
    expect(row).toBe(`| c   | ${cell}   |`);
    // Still two cells in the row.
    expect(view.contentDOM.querySelectorAll('.tw-table-cell[data-row="1"]')).toHaveLength(2);
  });

  it("a backslash typed at the end of an unpadded cell does not join it to the next", () => {
    const view = makeView("|a|b|\n|-|-|\n\nx");
    pressCell(view, 0, 0);
    type(view, "\\");
    expect(view.state.doc.line(1).text).toBe("|a\\ |b|");
    expect(inner(view).state.doc.toString()).toBe("a\\");
    type(view, "z");
    expect(view.state.doc.line(1).text).toBe("|a\\z |b|");
  });

  // [keys from cell (row, col) of a 2×2 table, where the editor ends (null: closed), lines of the text]
  const moves: [string, [number, number], [string, { shift?: boolean }?][], [number, number] | null, number][] = [
    ["Tab to the next cell", [0, 0], [["Tab"]], [0, 1], 5],
    ["Tab wraps to the next row", [0, 1], [["Tab"]], [1, 0], 5],
    ["Tab past the last cell appends a row", [1, 1], [["Tab"]], [2, 0], 6],
    ["Shift-Tab in the first cell does nothing", [0, 0], [["Tab", { shift: true }]], [0, 0], 5],
    ["Shift-Tab wraps to the previous row's last cell", [1, 0], [["Tab", { shift: true }]], [0, 1], 5],
    ["Enter goes down the same column", [0, 1], [["Enter"]], [1, 1], 5],
    ["Enter past the last row appends a row, same column", [1, 1], [["Enter"]], [2, 1], 6],
    ["Right at the end goes to the next cell", [0, 0], [["ArrowRight"]], [0, 1], 5],
    ["Left at the start goes to the previous row's last cell", [1, 0], [["ArrowLeft"], ["ArrowLeft"]], [0, 1], 5],
    ["Right in the last cell does nothing", [1, 1], [["ArrowRight"]], [1, 1], 5],
    ["Down goes to the row below", [0, 0], [["ArrowDown"]], [1, 0], 5],
    ["Up from the header leaves the table", [0, 1], [["ArrowUp"]], null, 5],
    ["Down from the last row leaves the table", [1, 0], [["ArrowDown"]], null, 5],
    ["Escape closes", [1, 0], [["Escape"]], null, 5],
  ];
  it.each(moves)("%s", { timeout: 30000 }, (_n, [r, c], keys, want, lines) => {
    const view = makeView(`top\n${table}\n\nx`, "live", 0);
    pressCell(view, r, c);
    for (const [k, mods] of keys) key(view, k, mods);
    expect(where(view)).toEqual(want);
    expect(view.state.doc.lines).toBe(lines + 1);
  });

  it("leaving the table puts the cursor beside it; Escape after the table", () => {
    const doc = `top\n${table}\n\nx`;
    const up = makeView(doc, "live", 0);
    pressCell(up, 0, 0);
    key(up, "ArrowUp");
    expect(up.state.selection.main.head).toBe(3);
    const esc = makeView(doc, "live", 0);
    pressCell(esc, 1, 1);
    key(esc, "Escape");
    expect(esc.state.selection.main.head).toBe(doc.indexOf("\n\nx") + 1);
  });

  it("leaving an unaligned table re-formats it once; moving between its cells does not", async () => {
    const view = makeView("|a|b|\n|-|-|\n|c|d|\n\nx");
    pressCell(view, 0, 0);
    key(view, "Tab");
    key(view, "Tab");
    await Promise.resolve();
    expect(view.state.doc.toString()).toBe("|a|b|\n|-|-|\n|c|d|\n\nx");
    key(view, "Escape");
    await Promise.resolve();
    expect(view.state.doc.toString()).toBe("| a   | b   |\n| --- | --- |\n| c   | d   |\n\nx");
    const after = view.state.doc;
    pressCell(view, 1, 1);
    key(view, "Escape");
    await Promise.resolve();
    expect(view.state.doc).toBe(after);
  });

  it("undo in the cell undoes the typing in the main history, cell by cell", async () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 0, 0);
    type(view, "1");
    key(view, "Tab");
    type(view, "2");
    expect(view.state.doc.line(1).text).toBe("| a1   | b2   |");
    key(view, "z", { ctrl: true });
    await Promise.resolve();
    expect(view.state.doc.line(1).text).toBe("| a1   | b   |");
    // The editor is still there, on the cell the undo changed, holding its text again.
    expect(where(view)).toEqual([0, 1]);
    expect(inner(view).state.doc.toString()).toBe("b");
    expect(undo(view)).toBe(true);
    await Promise.resolve();
    expect(view.state.doc.line(1).text).toBe("| a   | b   |");
    expect(where(view)).toEqual([0, 0]);
    expect(inner(view).state.doc.toString()).toBe("a");
  });

  it("an outside change redraws the editor with the cell's new text; typing then lands once", () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 1);
    type(view, "!");
    // An agent edits the same cell and the text above the table.
    const at = view.state.doc.toString().indexOf("d!");
    view.dispatch({ changes: [{ from: 0, insert: "new\n\n" }, { from: at, to: at + 2, insert: "agent" }] });
    expect(inner(view).state.doc.toString()).toBe("agent");
    const ed = inner(view);
    ed.dispatch({ selection: EditorSelection.cursor(ed.state.doc.length) });
    type(view, "+");
    expect(view.state.doc.toString()).toBe("new\n\n| a   | b   |\n| --- | --- |\n| c   | agent+   |\n\nx");
  });

  it("closes when its table stops being a table", () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 0);
    const delim = view.state.doc.line(2);
    view.dispatch({ changes: { from: delim.from, to: delim.to, insert: "plain" } });
    expect(cellEditorOf(view.state)).toBeNull();
    expect(activeCellEditor(view)).toBeNull();
  });

  it("table commands with the editor open edit its table and move it to the target", () => {
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 0);
    expect(runTableOpInCell(view, "insertRowAbove")).toBe(true);
    expect(view.state.doc.toString()).toBe("| a   | b   |\n| --- | --- |\n|     |     |\n| c   | d   |\n\nx");
    expect(where(view)).toEqual([1, 0]);
    const one = makeView("| a |\n|---|\n| b |\n\nx");
    pressCell(one, 1, 0);
    runTableOpInCell(one, "deleteColumn");
    expect(one.state.doc.toString()).toBe("\nx");
    expect(cellEditorOf(one.state)).toBeNull();
  });

  it("edits a table inside a quote with every line keeping its prefix", () => {
    const view = makeView("> | a | b |\n> |---|---|\n> | c | d |\n\nx");
    pressCell(view, 1, 1);
    type(view, "|e");
    key(view, "Escape");
    return Promise.resolve().then(() => {
      expect(view.state.doc.toString()).toBe("> | a   | b    |\n> | --- | ---- |\n> | c   | d\\|e |\n\nx");
    });
  });

  it("never opens in reading mode; the host closes it before showing another text", () => {
    const reading = makeView(`${table}\n\nx`, "reading");
    pressCell(reading, 1, 0);
    expect(cellEditorOf(reading.state)).toBeNull();
    const view = makeView(`${table}\n\nx`);
    pressCell(view, 1, 0);
    type(view, "z");
    expect(closeCellEditor(view)).toBe(true);
    expect(cellEditorOf(view.state)).toBeNull();
    expect(view.state.doc.toString()).toContain("| cz ");
  });

  it("entering at a position opens the cell holding it with the caret at the same offset", () => {
    const view = makeView(`${table}\n\nx`);
    const block = editable(view.state)[0];
    enterAt(view, block, table.indexOf("b   |") + 1);
    expect(where(view)).toEqual([0, 1]);
    expect(view.state.field(blockSet).blocks).toHaveLength(1);
  });

  it("Down from the line above and Up from the line below enter the header and the last row", () => {
    const view = makeView(`top\n${table}\n\nbelow`, "live", 0);
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", keyCode: 40, bubbles: true, cancelable: true }));
    expect(where(view)).toEqual([0, 0]);
    closeCellEditor(view, EditorSelection.cursor(view.state.doc.length - "\nbelow".length));
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", keyCode: 38, bubbles: true, cancelable: true }));
    expect(where(view)?.[0]).toBe(1);
  });

  it("the table's wrapper is marked while the selection covers it", () => {
    const view = makeView(`x\n\n${table}\n\ny`);
    const wrap = () => view.contentDOM.querySelector(".tw-table-wrap") as HTMLElement;
    expect(wrap().hasAttribute("data-tw-covered")).toBe(false);
    view.dispatch({ selection: EditorSelection.range(0, view.state.doc.length) });
    expect(wrap().hasAttribute("data-tw-covered")).toBe(true);
    view.dispatch({ selection: EditorSelection.range(0, 5) });
    expect(wrap().hasAttribute("data-tw-covered")).toBe(false);
  });

  it.each([
    ["a plain line after a table is one more row", "| a | b |\n|---|---|\n| c | d |\nplain\n\nx", 2, "plain"],
    ["in a list, the next item ends the table", "- item\n\n  | a | b |\n  |---|---|\n  | c | d |\n- next", 1, "c"],
  ])("%s", (_n, text, row, want) => {
    const view = makeView(text);
    pressCell(view, row, 0);
    expect(where(view)).toEqual([row, 0]);
    expect(inner(view).state.doc.toString()).toBe(want);
  });
});
