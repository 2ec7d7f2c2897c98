// The list tree used for indenting: the run of adjacent lists at the outermost list level inside
// the current quote, its items with their leads, markers and columns, and the rewrite that moves
// items between levels, renumbers ordered lists and re-indents every line of the tree.

import type { ChangeSpec, EditorState, Line, Text } from "@codemirror/state";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode } from "@lezer/common";
import { advance, columnAfter } from "./containers";

export interface ListItem {
  node: SyntaxNode;
  /** Line of the marker. */
  line: Line;
  /** Document offset where the lead starts (after the outer prefix) and where the marker ends. */
  leadFrom: number;
  markerTo: number;
  lead: string;
  marker: string;
  ordered: boolean;
  number: number;
  /** "." or ")" for an ordered item, else the bullet character. */
  delimiter: string;
  task: boolean;
  /** Columns from the marker's end to the content. */
  gap: number;
  contentColumn: number;
  empty: boolean;
  depth: number;
  step: number;
  parent: ListItem | null;
  children: ListItem[];
}

export interface ListTree {
  /** The lists of the run, in order. */
  lists: SyntaxNode[];
  from: number;
  to: number;
  roots: ListItem[];
  /** Every item, in document order. */
  items: ListItem[];
  /** The text of the quote containers before the list. */
  outerPrefix: string;
  /** Quote levels before the list: how many quote markers each line's outer prefix holds. */
  quoteDepth: number;
  style: "space" | "tab";
  /** Column of a lead written after the outer prefix. */
  column: (lead: string) => number;
}

const isList = (n: SyntaxNode | null): n is SyntaxNode => !!n && (n.name === "BulletList" || n.name === "OrderedList");

/** The outermost list inside the current quote that holds a node. */
function outermostList(node: SyntaxNode): SyntaxNode | null {
  let list: SyntaxNode | null = null;
  for (let n: SyntaxNode | null = node; n; n = n.parent) {
    if (n.name === "Blockquote") break;
    if (isList(n)) list = n;
  }
  return list;
}

/** Length of the quote markers (up to `depth` of them) at the start of a line's text. */
export function outerPrefixLength(text: string, depth: number): number {
  let i = 0;
  for (let d = 0; d < depth; d++) {
    let j = i;
    let blanks = 0;
    while (j < text.length && blanks < 3 && text[j] === " ") {
      j++;
      blanks++;
    }
    if (text[j] !== ">") break;
    j++;
    if (text[j] === " " || text[j] === "\t") j++;
    i = j;
  }
  return i;
}

function blankBetween(doc: Text, from: number, to: number): boolean {
  if (to <= from) return false;
  const a = doc.lineAt(from).number;
  const b = doc.lineAt(to).number;
  for (let n = a + 1; n < b; n++) if (/^[\s>]*$/.test(doc.line(n).text)) return true;
  return false;
}

/** The list tree around a list item, or null. */
export function listTreeOf(state: EditorState, itemNode: SyntaxNode): ListTree | null {
  const outer = outermostList(itemNode);
  if (!outer) return null;
  const doc = state.doc;
  const lists: SyntaxNode[] = [outer];
  for (let p = outer.prevSibling; isList(p) && !blankBetween(doc, p.to, lists[0].from); p = p.prevSibling) lists.unshift(p);
  for (let n = outer.nextSibling; isList(n) && !blankBetween(doc, lists[lists.length - 1].to, n.from); n = n.nextSibling) lists.push(n);
  let quoteDepth = 0;
  for (let n: SyntaxNode | null = outer.parent; n; n = n.parent) if (n.name === "Blockquote") quoteDepth++;
  const firstLine = doc.lineAt(lists[0].from);
  const outerPrefix = firstLine.text.slice(0, outerPrefixLength(firstLine.text, quoteDepth));
  const prefixCol = columnAfter(outerPrefix);
  const column = (lead: string) => columnAfter(lead, prefixCol);
  const items: ListItem[] = [];

  const build = (list: SyntaxNode, parent: ListItem | null, depth: number): ListItem[] => {
    const out: ListItem[] = [];
    for (let c = list.firstChild; c; c = c.nextSibling) {
      if (c.name !== "ListItem") continue;
      const mark = c.firstChild;
      if (!mark || mark.name !== "ListMark") continue;
      const line = doc.lineAt(mark.from);
      const leadFrom = line.from + Math.min(outerPrefixLength(line.text, quoteDepth), mark.from - line.from);
      const lead = doc.sliceString(leadFrom, mark.from);
      const marker = doc.sliceString(mark.from, mark.to);
      const ordered = list.name === "OrderedList";
      const after = line.text.slice(mark.to - line.from);
      const markEndCol = columnAfter(lead + marker, prefixCol);
      let col = markEndCol;
      let i = 0;
      while (i < after.length && (after[i] === " " || after[i] === "\t")) col = advance(col, after[i++]);
      const gap = i < after.length && col - markEndCol >= 1 && col - markEndCol <= 4 ? col - markEndCol : 1;
      const task = /^[ \t]+\[[ xX]\](?=[ \t]|$)/.test(after);
      const item: ListItem = {
        node: c,
        line,
        leadFrom,
        markerTo: mark.to,
        lead,
        marker,
        ordered,
        number: ordered ? parseInt(marker, 10) : 0,
        delimiter: ordered ? marker[marker.length - 1] : marker,
        task,
        gap,
        contentColumn: markEndCol + gap,
        empty: /^[ \t]*(\[.\][ \t]*)?$/.test(after) && (after.trim() === "" || /^[ \t]+\[.\]/.test(after)),
        depth,
        step: 0,
        parent,
        children: [],
      };
      items.push(item);
      for (let s = c.firstChild; s; s = s.nextSibling) if (isList(s)) item.children.push(...build(s, item, depth + 1));
      out.push(item);
    }
    return out;
  };
  const roots: ListItem[] = [];
  for (const l of lists) roots.push(...build(l, null, 0));
  items.sort((a, b) => a.leadFrom - b.leadFrom);
  for (const it of items) it.step = column(it.lead) - (it.parent ? column(it.parent.lead) : 0);
  const firstNested = items.find((it) => it.parent);
  return {
    lists,
    from: lists[0].from,
    to: lists[lists.length - 1].to,
    roots,
    items,
    outerPrefix,
    quoteDepth,
    style: firstNested && !firstNested.lead.includes("\t") ? "space" : "tab",
    column,
  };
}

/** The list item whose content a line belongs to (not inside a code block of it), or null. */
export function itemOfLine(state: EditorState, line: Line): SyntaxNode | null {
  const text = line.text;
  const first = text.search(/\S/);
  if (first < 0) return null;
  let last = text.length - 1;
  while (last > first && /\s/.test(text[last])) last--;
  const tree = syntaxTree(state);
  let best: SyntaxNode | null = null;
  for (const [pos, side] of [
    [line.from + last + 1, -1],
    [line.from + first, 1],
  ] as const) {
    let inCode = false;
    for (let n: SyntaxNode | null = tree.resolveInner(pos, side); n; n = n.parent) {
      if (n.name === "FencedCode" || n.name === "CodeBlock") inCode = true;
      if (n.name === "ListItem" && n.from <= line.to && n.to >= line.from) {
        if (inCode) return null;
        if (!best || n.from > best.from) best = n;
        break;
      }
    }
  }
  return best;
}

/** The list items that the selection's lines belong to, each once, in document order. */
export function selectedItems(state: EditorState): SyntaxNode[] {
  const seen = new Map<number, SyntaxNode>();
  for (const r of state.selection.ranges) {
    const a = state.doc.lineAt(r.from).number;
    let b = state.doc.lineAt(r.to).number;
    if (b > a && state.doc.line(b).from === r.to) b--;
    for (let n = a; n <= b; n++) {
      const item = itemOfLine(state, state.doc.line(n));
      if (item) seen.set(item.from, item);
    }
  }
  return [...seen.values()].sort((x, y) => x.from - y.from);
}

/** The markers of an ordered list after renumbering its runs. */
function renumber(list: ListItem[], nested: boolean, markers: Map<ListItem, string>): void {
  let prev: ListItem | null = null;
  let n = 0;
  for (const it of list) {
    if (!it.ordered) {
      prev = null;
      continue;
    }
    const delim = it.delimiter;
    n = prev && prev.delimiter === delim ? n + 1 : nested ? 1 : it.number;
    markers.set(it, `${n}${delim}`);
    prev = it;
  }
}

interface Placement {
  lead: string;
  marker: string;
}

/** Moves items between levels, or takes one away, and rewrites the tree's text. */
export function rewriteTree(
  state: EditorState,
  tree: ListTree,
  move: { dir: "more" | "less"; items: ListItem[] } | { remove: ListItem },
): { changes: ChangeSpec[]; moved: boolean } {
  const doc = state.doc;
  // The new shape: parent and children per item.
  const parentOf = new Map<ListItem, ListItem | null>();
  const kids = new Map<ListItem | null, ListItem[]>();
  kids.set(null, [...tree.roots]);
  for (const it of tree.items) {
    parentOf.set(it, it.parent);
    kids.set(it, [...it.children]);
  }
  const renum = new Set<ListItem | null>();
  const movedSet = new Set<ListItem>();
  const changes: ChangeSpec[] = [];
  let removed: ListItem | null = null;

  if ("remove" in move) {
    removed = move.remove;
    const siblings = kids.get(removed.parent)!;
    siblings.splice(siblings.indexOf(removed), 1);
    renum.add(removed.parent);
    changes.push({ from: removed.leadFrom, to: removed.line.to });
  } else {
    // An item inside another selected item moves with that ancestor only.
    const chosen = new Set(move.items);
    const top = move.items.filter((it) => {
      for (let p = it.parent; p; p = p.parent) if (chosen.has(p)) return false;
      return true;
    });
    for (const it of top) {
      const parent = parentOf.get(it)!;
      const siblings = kids.get(parent)!;
      const at = siblings.indexOf(it);
      if (move.dir === "more") {
        if (at <= 0) continue;
        const prev = siblings[at - 1];
        siblings.splice(at, 1);
        kids.get(prev)!.push(it);
        parentOf.set(it, prev);
        renum.add(parent);
        renum.add(prev);
      } else {
        if (!parent) continue;
        const adopted = siblings.splice(at + 1);
        siblings.splice(at, 1);
        const own = kids.get(it)!;
        own.push(...adopted);
        for (const a of adopted) parentOf.set(a, it);
        const grand = parentOf.get(parent)!;
        const outerSiblings = kids.get(grand)!;
        outerSiblings.splice(outerSiblings.indexOf(parent) + 1, 0, it);
        parentOf.set(it, grand);
        renum.add(parent);
        renum.add(grand);
        if (adopted.length > 0) renum.add(it);
      }
      movedSet.add(it);
    }
    if (movedSet.size === 0) return { changes: [], moved: false };
  }

  // Renumbering of the marked lists.
  const markers = new Map<ListItem, string>();
  for (const p of renum) renumber(kids.get(p)!, p !== null, markers);
  const markerOf = (it: ListItem) => markers.get(it) ?? it.marker;

  // New leads, from the top down.
  const place = new Map<ListItem, Placement>();
  const contentCol = (it: ListItem) => {
    const p = place.get(it)!;
    return tree.column(p.lead) + p.marker.length + it.gap;
  };
  const shift = (it: ListItem, text: string): string => {
    const p = place.get(it);
    if (!p) return text;
    if (text.startsWith(it.lead)) return p.lead + text.slice(it.lead.length);
    return shiftBlanks(text, tree.column(p.lead) - tree.column(it.lead), tree.column);
  };
  const firstNested = tree.items.find((it) => it.parent);
  const walk = (parent: ListItem | null) => {
    const list = kids.get(parent)!;
    const moved = new Set<ListItem>();
    const pCol = parent ? contentCol(parent) : 0;
    const fits = (lead: string) => !parent || (tree.column(lead) >= pCol && tree.column(lead) <= pCol + 3);
    for (const it of list) {
      if (movedSet.has(it)) {
        moved.add(it);
        continue;
      }
      const lead = parent ? shift(parent, it.lead) : it.lead;
      if (!fits(lead)) moved.add(it);
      else place.set(it, { lead, marker: markerOf(it) });
    }
    const model = list.find((it) => !moved.has(it));
    for (const it of list) {
      if (!moved.has(it)) continue;
      let lead: string;
      if (model) lead = place.get(model)!.lead;
      else if (!parent) lead = "";
      else {
        const pl = place.get(parent)!.lead;
        const plCol = tree.column(pl);
        if (tree.style === "tab") {
          lead = pl;
          while (tree.column(lead) < pCol) lead += "\t";
        } else {
          const step = parentOf.get(parent) ? parent.step : firstNested ? firstNested.step : 4;
          const target = Math.min(pCol + 3, Math.max(pCol, plCol + step));
          lead = pl;
          while (tree.column(lead) < target) lead += " ";
        }
      }
      place.set(it, { lead, marker: markerOf(it) });
    }
    for (const it of list) walk(it);
  };
  walk(null);

  // The changes: markers and leads of items, shifted leading blanks of every other line.
  const itemLines = new Set<number>();
  for (const it of tree.items) {
    itemLines.add(it.line.number);
    if (it === removed) continue;
    const p = place.get(it);
    if (!p) continue;
    if (p.lead !== it.lead || p.marker !== it.marker) changes.push({ from: it.leadFrom, to: it.markerTo, insert: p.lead + p.marker });
  }
  if (!removed) {
    const first = doc.lineAt(tree.from).number;
    const last = doc.lineAt(tree.to).number;
    for (let n = first; n <= last; n++) {
      if (itemLines.has(n)) continue;
      const line = doc.line(n);
      const pre = outerPrefixLength(line.text, tree.quoteDepth);
      const rest = line.text.slice(pre);
      if (rest.trim() === "") continue;
      // The innermost item holding this line.
      let owner: ListItem | null = null;
      for (const it of tree.items) if (it.node.from <= line.from && it.node.to >= line.from + pre && it.leadFrom < line.from) owner = it;
      if (!owner) continue;
      const blanks = /^[ \t]*/.exec(rest)![0];
      const next = shift(owner, blanks);
      if (next !== blanks) changes.push({ from: line.from + pre, to: line.from + pre + blanks.length, insert: next });
    }
  }
  return { changes, moved: true };
}

/** Leading blanks moved by a column difference. */
function shiftBlanks(text: string, delta: number, column: (lead: string) => number): string {
  const blanks = /^[ \t]*/.exec(text)![0];
  const rest = text.slice(blanks.length);
  const target = Math.max(0, column(blanks) - column("") + delta);
  if (delta >= 0) {
    let out = blanks;
    while (column(out) - column("") < target) out += " ";
    return out + rest;
  }
  let out = blanks;
  while (out.length > 0 && column(out) - column("") > target) out = out.slice(0, -1);
  while (column(out) - column("") < target) out += " ";
  return out + rest;
}
