// The handlers of the structural keys, one per block kind and key.

import { EditorSelection, type ChangeSpec } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { foldedRanges, syntaxTree } from "@codemirror/language";
import { deleteMarkupBackward, insertNewlineContinueMarkup } from "@codemirror/lang-markdown";
import type { SyntaxNode } from "@lezer/common";
import { tableKeyHandler } from "../tables/editing";
import { listFold } from "../live/folding";
import { lineContainers } from "./containers";
import { itemOfLine, listTreeOf, rewriteTree, selectedItems, type ListTree } from "./listTree";

export type Kind = "list" | "quote" | "code" | "table";
export type StructuralKey = "Enter" | "Backspace" | "Tab" | "Shift-Tab" | "Mod-]" | "Mod-[";
/** "default": stop and use the fallback at once; true: done; false: try the next kind. */
export type Answer = boolean | "default";
type Handler = (view: EditorView) => Answer;

/** One empty cursor, or null. */
function soleCursor(view: EditorView): number | null {
  const sel = view.state.selection;
  return sel.ranges.length === 1 && sel.main.empty ? sel.main.head : null;
}

// ---- Lists ----

/** Indents ("more") or outdents ("less") the selected list items. */
export function moveItems(view: EditorView, dir: "more" | "less"): boolean {
  const state = view.state;
  const nodes = selectedItems(state);
  if (nodes.length === 0) return false;
  const trees: { tree: ListTree; items: SyntaxNode[] }[] = [];
  for (const n of nodes) {
    const known = trees.find((t) => t.tree.from <= n.from && t.tree.to >= n.to);
    if (known) known.items.push(n);
    else {
      const tree = listTreeOf(state, n);
      if (tree) trees.push({ tree, items: [n] });
    }
  }
  if (trees.length === 0) return false;
  const changes: ChangeSpec[] = [];
  for (const { tree, items } of trees) {
    const chosen = tree.items.filter((it) => items.some((n) => n.from === it.node.from && n.to === it.node.to));
    const r = rewriteTree(state, tree, { dir, items: chosen });
    changes.push(...r.changes);
  }
  if (changes.length === 0) return true;
  const set = state.changes(changes);
  view.dispatch({ changes: set, selection: state.selection.map(set), userEvent: "input", scrollIntoView: true });
  return true;
}

/** Enter at the end of a line whose list item is folded: a new sibling after the folded range. */
function newItemAfterFolded(view: EditorView): boolean {
  const state = view.state;
  const head = soleCursor(view);
  if (head === null) return false;
  const line = state.doc.lineAt(head);
  if (head !== line.to) return false;
  const range = listFold(state, line.from, line.to);
  if (!range) return false;
  let folded = false;
  foldedRanges(state).between(range.from, range.from, (from, to) => {
    if (from === range.from && to === range.to) folded = true;
  });
  if (!folded) return false;
  let node: SyntaxNode | null = null;
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(line.to, -1); n; n = n.parent) {
    if (n.name === "ListItem" && n.from >= line.from && n.from <= line.to) node = n;
  }
  if (!node) return false;
  const tree = listTreeOf(state, node);
  const item = tree?.items.find((it) => it.node.from === node!.from);
  if (!tree || !item) return false;
  const next = item.ordered ? `${item.number + 1}${item.delimiter}` : item.marker;
  const insert = `\n${tree.outerPrefix}${item.lead}${next}${item.task ? " [ ]" : ""} `;
  const changes: ChangeSpec[] = [{ from: range.to, insert }];
  if (item.ordered) {
    const siblings = item.parent ? item.parent.children : tree.roots;
    let n = item.number + 2;
    for (const s of siblings.slice(siblings.indexOf(item) + 1)) {
      if (!s.ordered || s.delimiter !== item.delimiter) break;
      const marker = `${n++}${s.delimiter}`;
      if (marker !== s.marker) changes.push({ from: s.leadFrom + s.lead.length, to: s.markerTo, insert: marker });
    }
  }
  view.dispatch({
    changes,
    selection: EditorSelection.cursor(range.to + insert.length),
    userEvent: "input",
    scrollIntoView: true,
  });
  return true;
}

/** Enter on an empty item: a nested one moves out a level, a top-level one is taken away. */
function endEmptyItem(view: EditorView): boolean {
  const state = view.state;
  const head = soleCursor(view);
  if (head === null) return false;
  const line = state.doc.lineAt(head);
  const node = itemOfLine(state, line);
  if (!node || node.from < line.from || node.from > line.to) return false;
  const tree = listTreeOf(state, node);
  const item = tree?.items.find((it) => it.node.from === node!.from);
  if (!tree || !item || !item.empty || item.children.length > 0) return false;
  if (head < item.markerTo || state.doc.lineAt(item.node.to).number !== line.number) return false;
  if (item.parent) {
    const r = rewriteTree(state, tree, { dir: "less", items: [item] });
    const set = state.changes(r.changes);
    view.dispatch({ changes: set, selection: state.selection.map(set), userEvent: "input", scrollIntoView: true });
    return true;
  }
  const r = rewriteTree(state, tree, { remove: item });
  const set = state.changes(r.changes);
  view.dispatch({ changes: set, selection: EditorSelection.cursor(set.mapPos(item.leadFrom, -1)), userEvent: "input", scrollIntoView: true });
  return true;
}

const listEnter: Handler = (view) => {
  const state = view.state;
  const head = state.selection.main.head;
  const { containers } = lineContainers(state, state.doc.lineAt(head));
  const innermost = containers[containers.length - 1];
  if (innermost && innermost.kind === "quote") return false;
  return newItemAfterFolded(view) || endEmptyItem(view) || insertNewlineContinueMarkup(view);
};

// ---- Quotes and code ----

/** Enter after the ">" of an otherwise empty quote line: the marker goes, the cursor stays. */
function leaveEmptyQuote(view: EditorView): boolean {
  const state = view.state;
  const head = soleCursor(view);
  if (head === null) return false;
  const line = state.doc.lineAt(head);
  const lc = lineContainers(state, line);
  if (line.text.slice(lc.end).trim() !== "") return false;
  const quote = [...lc.containers].reverse().find((c) => c.kind === "quote" && c.present);
  if (!quote || head - line.from <= quote.quoteMark) return false;
  const from = line.from + quote.from;
  view.dispatch({
    changes: { from, to: line.to },
    selection: EditorSelection.cursor(from),
    userEvent: "input",
    scrollIntoView: true,
  });
  return true;
}

/** Enter after the line's containers: a line break and the container prefix (plus, in code, the indentation). */
function continuePrefix(view: EditorView, code: boolean): boolean {
  const state = view.state;
  if (state.selection.ranges.length !== 1) return false;
  const r = state.selection.main;
  const line = state.doc.lineAt(r.from);
  if (r.to > line.to) return false;
  const lc = lineContainers(state, line);
  if (lc.containers.length === 0) return false;
  const end = line.from + lc.end;
  if (r.from < end) return false;
  let insert = "\n" + lc.prefix;
  if (code) {
    const blanks = /^[ \t]*/.exec(state.doc.sliceString(end, r.from))![0];
    insert += blanks;
  }
  view.dispatch({
    changes: { from: r.from, to: r.to, insert },
    selection: EditorSelection.cursor(r.from + insert.length),
    userEvent: "input",
    scrollIntoView: true,
  });
  return true;
}

const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;

/** Enter at the end of an opening fence without a closing one: the closing fence below. */
function closeFence(view: EditorView): boolean {
  const state = view.state;
  if (state.readOnly) return false;
  const head = soleCursor(view);
  if (head === null) return false;
  const line = state.doc.lineAt(head);
  if (head !== line.to) return false;
  const m = FENCE.exec(line.text);
  if (!m) return false;
  let block: SyntaxNode | null = null;
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(head, -1); n; n = n.parent) {
    if (n.name === "FencedCode" && !block) block = n;
    else if (block && (n.name === "Blockquote" || n.name === "ListItem")) return false;
  }
  if (!block || block.from < line.from || block.from > line.to) return false;
  const marks = block.getChildren("CodeMark");
  if (marks.length !== 1 || marks[0].from < line.from || marks[0].to > line.to) return false;
  const insert = `\n\n${m[1]}${m[2]}`;
  view.dispatch({
    changes: { from: head, insert },
    selection: EditorSelection.cursor(head + 1),
    userEvent: "input",
    scrollIntoView: true,
  });
  return true;
}

const quoteEnter: Handler = (view) => leaveEmptyQuote(view) || continuePrefix(view, false) || insertNewlineContinueMarkup(view);
const codeEnter: Handler = (view) => closeFence(view) || continuePrefix(view, true);

const markupBackward: Handler = (view) => deleteMarkupBackward(view);

/** The handler of each kind for each key (absent: false). */
export const handlers: Record<Kind, Partial<Record<StructuralKey, Handler>>> = {
  list: {
    Enter: listEnter,
    Backspace: markupBackward,
    Tab: (v) => moveItems(v, "more"),
    "Mod-]": (v) => moveItems(v, "more"),
    "Shift-Tab": (v) => moveItems(v, "less"),
    "Mod-[": (v) => moveItems(v, "less"),
  },
  quote: {
    Enter: quoteEnter,
    Backspace: markupBackward,
  },
  code: {
    Enter: codeEnter,
    Tab: () => "default",
    "Shift-Tab": () => "default",
    "Mod-]": () => "default",
    "Mod-[": () => "default",
  },
  table: {
    Tab: (v) => tableKeyHandler.tab(v),
    "Shift-Tab": (v) => tableKeyHandler.shiftTab(v),
  },
};
