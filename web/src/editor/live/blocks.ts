// The block widget manager: blocks that replace whole lines with a widget (tables here), scanned
// over the whole syntax tree, rebuilt on the text, the selection, the tree or the configuration.
// Tables always show their grid and are edited through the cell editor; Down and Up enter the
// nearest block the cursor would otherwise jump over. Leaving a table re-formats it once.

import { EditorSelection, Facet, StateField, type EditorState, type Extension, type StateEffect, type Transaction } from "@codemirror/state";
import { Decoration, EditorView, keymap, type DecorationSet } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import { Prec } from "@codemirror/state";
import { livePreviewConfig } from "./config";
import { insetOf } from "./inset";
import { nodeScanner } from "./treeScan";
import { TableWidget } from "../tables/widget";
import { parseTableNode, tableAround } from "../tables/editing";
import { formattedSource } from "../tables/model";
import { cellEditorOf, cellWrite, closeCellEffects, enterTableAt, openCell } from "../tables/cellEditor";
import { mathLoaded } from "../math/converter";

export type BlockMode = "A" | "B" | "C";

export interface Block {
  id: "block-math" | "frontmatter" | "table";
  mode: BlockMode;
  /** The block's lines. */
  from: number;
  to: number;
  /** Where the element itself starts (after a container prefix on its first line). */
  start: number;
}

/**
 * A kind of block widget kept by its own feature (the front matter, display math): its blocks and
 * decorations are its own; the manager lists them with the tables and enters or leaves them.
 */
export interface BlockSource {
  kind: Block["id"];
  /** Its blocks in a state, in document order. */
  blocks(state: EditorState): Block[];
  /** Enters one of its mode "B" blocks at a position. */
  enterAt?(view: EditorView, block: Block, position: number): boolean;
  /** Enters one of its mode "B" blocks from above or below, at a horizontal screen position. */
  enterEdge?(view: EditorView, block: Block, fromAbove: boolean, x: number): boolean;
  /** The effects that close its open block editor. */
  leave?(state: EditorState): StateEffect<unknown>[];
}

export const blockSources = Facet.define<BlockSource>();

function sourceOf(state: EditorState, block: Block): BlockSource | null {
  return state.facet(blockSources).find((s) => s.kind === block.id) ?? null;
}

/** Every block present: the other kinds' and the tables, in document order. */
function allBlocks(state: EditorState): Block[] {
  const tables = state.field(blockSet, false)?.blocks ?? [];
  const sources = state.facet(blockSources);
  if (sources.length === 0) return tables;
  return [...sources.flatMap((s) => s.blocks(state)), ...tables].sort((a, b) => a.from - b.from);
}

/** Nodes the scan descends into: tables may sit inside quotes and list items. */
const CONTAINERS = new Set(["Document", "Blockquote", "BulletList", "OrderedList", "ListItem"]);

/** Tables are looked for again after each structural change: only new parts of the tree are walked. */
const scanTables = nodeScanner(["Table"], CONTAINERS);

/** The blocks present in a state (the scan over the parsed part of the tree). */
export function scanBlocks(state: EditorState): Block[] {
  return scanTables(syntaxTree(state)).map((n) => {
    const first = state.doc.lineAt(n.from);
    const last = state.doc.lineAt(n.to > n.from && state.doc.sliceString(n.to - 1, n.to) === "\n" ? n.to - 1 : n.to);
    return { id: "table", mode: "B", from: first.from, to: last.to, start: n.from };
  });
}

interface BlockSet {
  blocks: Block[];
  decorations: DecorationSet;
  /** How far the syntax tree reached when the blocks were scanned. */
  scanned: number;
}

/** The selection covers the whole block. */
function covered(state: EditorState, b: Block): boolean {
  return state.selection.ranges.some((r) => !r.empty && r.from <= b.from && r.to >= b.to);
}

function decorate(state: EditorState, blocks: Block[], scanned: number): BlockSet {
  const cfg = state.facet(livePreviewConfig);
  if (!cfg) return { blocks: [], decorations: Decoration.none, scanned };
  const cell = cellEditorOf(state);
  const decos = [];
  for (const b of blocks) {
    // Tables are mode "B": always the grid, edited through the cell editor.
    const editing = cell && cell.tableFrom === b.start ? cell : null;
    // Inside a quote or a list the grid is inset like the lines around it.
    const inset = b.start > b.from ? (insetOf(state, state.doc.lineAt(b.from))?.style ?? "") : "";
    const widget = new TableWidget(state.doc.sliceString(b.from, b.to), b.start - b.from, cfg.resolveImage, editing, covered(state, b), inset);
    decos.push(Decoration.replace({ widget, block: true }).range(b.from, b.to));
  }
  return { blocks, decorations: Decoration.set(decos, true), scanned };
}

function build(state: EditorState): BlockSet {
  return decorate(state, state.facet(livePreviewConfig) ? scanBlocks(state) : [], syntaxTree(state).length);
}

/**
 * Lines whose editing can move a block into or out of a container, code or display math: a line
 * starting (after blanks and quote markers) with a fence, HTML, "$" or a list marker.
 */
const STRUCTURAL_START = /^[\s>]*([`~<*+$-]|\d)/;

/**
 * Whether a change may alter which blocks of a kind there are: it touches one of `blocks`, or it
 * adds or removes a line break, or the lines around it (before or after the change) hold `marker`
 * (a character that can make or end such a block) or start like a container or code. A change
 * that is none of these only moves the blocks.
 */
export function mayAlterBlocks(tr: Transaction, blocks: readonly { from: number; to: number }[], marker: RegExp): boolean {
  let risky = false;
  const oldDoc = tr.startState.doc;
  const newDoc = tr.state.doc;
  const test = (t: string) => marker.test(t) || STRUCTURAL_START.test(t);
  tr.changes.iterChanges((fromA, toA, fromB, toB, inserted) => {
    if (risky) return;
    if (blocks.some((b) => b.from <= toA && b.to >= fromA)) risky = true;
    else if (inserted.lines > 1 || oldDoc.lineAt(fromA).number !== oldDoc.lineAt(toA).number) risky = true;
    else {
      const a = oldDoc.lineAt(fromA);
      const b = newDoc.lineAt(fromB);
      const prev = a.number > 1 ? oldDoc.line(a.number - 1).text : "";
      const next = a.number < oldDoc.lines ? oldDoc.line(a.number + 1).text : "";
      risky = [a.text, newDoc.sliceString(b.from, Math.max(b.to, toB)), prev, next].some(test);
    }
  });
  return risky;
}

/** A bar anywhere on a line can make a table. */
const TABLE_MARKER = /\|/;

export const blockSet = StateField.define<BlockSet>({
  create: build,
  update(value, tr: Transaction) {
    const cfgChanged = tr.startState.facet(livePreviewConfig) !== tr.state.facet(livePreviewConfig);
    if (cfgChanged) return build(tr.state);
    const tree = syntaxTree(tr.state);
    const cellChanged = cellEditorOf(tr.startState) !== cellEditorOf(tr.state);
    if (tr.docChanged) {
      const own = tr.annotation(cellWrite) === true;
      if (!own && mayAlterBlocks(tr, value.blocks, TABLE_MARKER)) return build(tr.state);
      // Text that cannot make or move a table, or the cell editor's own text inside one: the
      // blocks only move with it (a cell may grow at the table's very end).
      const blocks = value.blocks.map((b) => ({ ...b, from: tr.changes.mapPos(b.from, 1), to: tr.changes.mapPos(b.to, own ? 1 : -1), start: tr.changes.mapPos(b.start, own ? -1 : 1) }));
      const scanned = Math.min(tr.changes.mapPos(value.scanned, -1), tree.length);
      if (own || cellChanged) return decorate(tr.state, blocks, scanned);
      return { blocks, decorations: value.decorations.map(tr.changes), scanned };
    }
    // The parser reached further than the last scan: scan again.
    if (tree !== syntaxTree(tr.startState) && tree.length > value.scanned) return build(tr.state);
    // Cells holding math are drawn again once the converter has loaded.
    if (cellChanged || tr.effects.some((e) => e.is(mathLoaded))) return decorate(tr.state, value.blocks, value.scanned);
    if (tr.selection) {
      // Only a change of which blocks the selection covers decorates them again.
      if (value.blocks.some((b) => covered(tr.state, b) !== covered(tr.startState, b))) return decorate(tr.state, value.blocks, value.scanned);
    }
    return value;
  },
  provide: (f) => [EditorView.decorations.from(f, (v) => v.decorations), EditorView.atomicRanges.of((view) => view.state.field(f).decorations)],
});

/** The revealable blocks present (mode "A" and "B"). */
export function editable(state: EditorState): Block[] {
  return allBlocks(state).filter((b) => b.mode !== "C");
}

/** The block of mode "A" that a node's range reveals, or null (none are built yet). */
export function revealRange(state: EditorState, node: { from: number; to: number }): { from: number; to: number } | null {
  const b = allBlocks(state).find((x) => x.mode === "A" && x.from <= node.from && x.to >= node.to);
  return b ? { from: b.from, to: b.to } : null;
}

/**
 * Enters a block at a position: a table opens its cell editor on the cell holding it (the caret at
 * the matching offset); a block shown as source gets the cursor there.
 */
export function enterAt(view: EditorView, block: Block, position: number): void {
  const pos = Math.max(block.from, Math.min(block.to, position));
  if (block.id === "table" && enterTableAt(view, block.start, pos)) return;
  if (sourceOf(view.state, block)?.enterAt?.(view, block, pos)) return;
  view.dispatch({ selection: EditorSelection.cursor(pos), scrollIntoView: true });
}

/** The effects that close any open block editor. */
export function leave(state: EditorState): StateEffect<unknown>[] {
  return [...closeCellEffects(state), ...state.facet(blockSources).flatMap((s) => s.leave?.(state) ?? [])];
}

function tableOf(state: EditorState, block: Block) {
  let found: { from: number; to: number } | null = null;
  syntaxTree(state).iterate({
    from: block.from,
    to: block.to,
    enter(n) {
      if (found) return false;
      if (n.name === "Table") {
        found = { from: n.from, to: n.to };
        return false;
      }
    },
  });
  const f = found as { from: number; to: number } | null;
  return f ? parseTableNode(state.doc, f.from, f.to) : null;
}

/** The header (from above) or last row (from below) cell whose rendered centre is nearest `x`. */
function entryCell(view: EditorView, block: Block, fromAbove: boolean, x: number): { row: number; col: number } | null {
  const t = tableOf(view.state, block);
  if (!t) return null;
  const ri = fromAbove ? 0 : t.rows.length - 1;
  let col = 0;
  const wrap = [...view.contentDOM.querySelectorAll<HTMLElement>(".tw-table-wrap")].find((w) => {
    try {
      return view.posAtDOM(w) === block.from;
    } catch {
      return false;
    }
  });
  const cells = wrap ? [...wrap.querySelectorAll<HTMLElement>(`.tw-table-cell[data-row="${ri}"]`)] : [];
  let best = Infinity;
  cells.forEach((c, i) => {
    const r = c.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return;
    const d = Math.abs(r.left + r.width / 2 - x);
    if (d < best) {
      best = d;
      col = i;
    }
  });
  return { row: ri, col: Math.min(col, Math.max(0, t.rows[ri].cells.length - 1)) };
}

function arrow(dir: "down" | "up") {
  return (view: EditorView): boolean => {
    const state = view.state;
    if (state.readOnly || state.selection.ranges.length !== 1 || !state.selection.main.empty) return false;
    const head = state.selection.main.head;
    const target = view.moveVertically(state.selection.main, dir === "down").head;
    const blocks = editable(state);
    const candidates = blocks.filter((b) => (dir === "down" ? b.from > head && b.from <= Math.max(target, head + 1) : b.to < head && b.to >= Math.min(target, head - 1)));
    if (candidates.length === 0) return false;
    const block = dir === "down" ? candidates[0] : candidates[candidates.length - 1];
    if (block.id === "table") {
      const coords = view.coordsAtPos(head);
      const cell = entryCell(view, block, dir === "down", coords ? coords.left : 0);
      if (cell && openCell(view, block.start, cell.row, cell.col, "end")) return true;
      return false;
    }
    if (block.mode === "B") {
      const coords = view.coordsAtPos(head);
      return sourceOf(state, block)?.enterEdge?.(view, block, dir === "down", coords ? coords.left : 0) ?? false;
    }
    enterAt(view, block, dir === "down" ? block.from : view.state.doc.lineAt(block.to).from);
    return true;
  };
}

/** Leaving a table whose source is not aligned formats it, once. */
const formatOnLeave = EditorView.updateListener.of((u) => {
  if (!u.selectionSet || u.state.readOnly || u.view.composing) return;
  const before = u.startState.selection.main.head;
  const was = tableAround(u.startState, before);
  if (!was) return;
  const mapped = u.changes.mapPos(was.from, 1);
  const now = tableAround(u.state, u.state.selection.main.head);
  if (now && now.from === mapped) return;
  const doc = u.state.doc;
  queueMicrotask(() => {
    // A selection moved again meanwhile (a press after the cell editor closed) changes nothing here.
    const state = u.view.state;
    if (state.doc !== doc || state.readOnly) return;
    const node = syntaxTree(state).resolveInner(mapped, 1);
    let n: typeof node | null = node;
    while (n && n.name !== "Table") n = n.parent;
    if (!n) return;
    const t = parseTableNode(state.doc, n.from, n.to);
    if (!t) return;
    const insert = formattedSource(t);
    if (insert === state.doc.sliceString(t.from, t.to)) return;
    u.view.dispatch({ changes: { from: t.from, to: t.to, insert }, userEvent: "input" });
  });
});

/** The block widgets, the arrow keys into them and the re-format on leaving a table. */
export function blockWidgets(): Extension {
  return [blockSet, formatOnLeave];
}

export function blockArrowKeys(): Extension {
  return Prec.high(keymap.of([
    { key: "ArrowDown", run: arrow("down") },
    { key: "ArrowUp", run: arrow("up") },
  ]));
}
