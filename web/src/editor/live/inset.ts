// The inset layout of lines inside quotes, callouts, list items and fenced code: which containers a
// line belongs to, the indentation that is hidden because the layout draws it, and the CSS
// variables that place the content, the bars, the fills, the list marker and the fold toggle.

import type { EditorState, Line } from "@codemirror/state";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode } from "@lezer/common";

const CALLOUT = /^\s{0,3}>[ \t]?\[!(note|tip|important|warning|caution)\][-+]?\s*$/i;

/** Callout colours, as the theme draws their bars and fills. */
export const CALLOUT_COLOURS: Record<string, string> = {
  note: "#2563eb",
  tip: "#15803d",
  important: "#7c3aed",
  warning: "#b45309",
  caution: "#b91c1c",
};

export type Layer =
  | { kind: "quote" }
  | { kind: "callout"; type: string }
  | { kind: "list"; markerChars: number; markerLine: boolean; task: boolean }
  | { kind: "code" };

/** A length as a sum of em, ch and px. */
export interface Len {
  em: number;
  ch: number;
  px: number;
}

const round = (n: number) => Math.round(n * 10000) / 10000;

/** One CSS length, or a calc() of the non-zero parts. */
export function cssLen(l: Len): string {
  const parts: string[] = [];
  if (round(l.em) !== 0) parts.push(`${round(l.em)}em`);
  if (round(l.ch) !== 0) parts.push(`${round(l.ch)}ch`);
  if (round(l.px) !== 0) parts.push(`${round(l.px)}px`);
  if (parts.length === 0) return "0px";
  if (parts.length === 1) return parts[0];
  return `calc(${parts.join(" + ").replace(/\+ -/g, "- ")})`;
}

const add = (a: Len, b: Partial<Len>): Len => ({ em: a.em + (b.em ?? 0), ch: a.ch + (b.ch ?? 0), px: a.px + (b.px ?? 0) });

export interface Inset {
  layers: Layer[];
  /** Document ranges of indentation the layout replaces. */
  hidden: [number, number][];
  /** The line shows a list marker. */
  markerLine: boolean;
  inList: boolean;
  /** The line's style: the CSS variables. */
  style: string;
}

/** Columns with tabs to the next multiple of 4. */
export function advance(col: number, ch: string): number {
  return ch === "\t" ? col + 4 - (col % 4) : col + 1;
}

/** The `Blockquote` and `ListItem` nodes around a line, outermost first. */
export function containerNodes(state: EditorState, line: Line): SyntaxNode[] {
  const text = line.text;
  const first = text.search(/\S/);
  if (first < 0) return [];
  let last = text.length - 1;
  while (last > first && /\s/.test(text[last])) last--;
  const lastPos = line.from + last;
  const found = new Map<number, SyntaxNode>();
  const tree = syntaxTree(state);
  for (const pos of [line.from + first, lastPos]) {
    for (let n: SyntaxNode | null = tree.resolveInner(pos, 1); n; n = n.parent) {
      if ((n.name === "Blockquote" || n.name === "ListItem") && n.from < line.to && n.to >= lastPos) found.set(n.from * 2 + (n.name === "Blockquote" ? 0 : 1), n);
    }
  }
  return [...found.values()].sort((a, b) => a.from - b.from || b.to - a.to);
}

/** The widest marker of an ordered list in characters, else 1. */
function markerWidth(item: SyntaxNode): number {
  const list = item.parent;
  if (!list || list.name !== "OrderedList") return 1;
  let w = 1;
  for (let c = list.firstChild; c; c = c.nextSibling) {
    const m = c.firstChild;
    if (c.name === "ListItem" && m && m.name === "ListMark") w = Math.max(w, m.to - m.from);
  }
  return w;
}

/** The column where a list item's content starts, from its marker line. */
export function itemContentColumn(state: EditorState, item: SyntaxNode): number {
  const mark = item.firstChild;
  if (!mark || mark.name !== "ListMark") return 0;
  const line = state.doc.lineAt(mark.from);
  let col = 0;
  for (let i = 0; i < mark.to - line.from; i++) col = advance(col, line.text[i]);
  const afterMark = col;
  let i = mark.to - line.from;
  while (i < line.text.length && (line.text[i] === " " || line.text[i] === "\t")) col = advance(col, line.text[i++]);
  const hasText = i < line.text.length;
  return hasText && col - afterMark >= 1 && col - afterMark <= 4 ? col : afterMark + 1;
}

function fencedAround(state: EditorState, pos: number, within: SyntaxNode | null): SyntaxNode | null {
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(pos, 1); n; n = n.parent) {
    if (within && n.from <= within.from && n.to >= within.to && n !== within) return null;
    if (n.name === "FencedCode") return n;
    if (n === within) return null;
  }
  return null;
}

/** The inset layout of a line, or null when it has none. */
export function insetOf(state: EditorState, line: Line): Inset | null {
  const text = line.text;
  const containers = containerNodes(state, line);
  const hidden: [number, number][] = [];
  const layers: Layer[] = [];
  let markerLine = false;
  let i = 0;
  let col = 0;
  let absent = false;
  let innermost: SyntaxNode | null = null;
  for (const c of containers) {
    if (absent) break;
    if (c.name === "Blockquote") {
      let j = i;
      let k = col;
      let blanks = 0;
      while (j < text.length && blanks < 3 && text[j] === " ") {
        k = advance(k, text[j++]);
        blanks++;
      }
      if (text[j] !== ">") {
        absent = true;
        break;
      }
      k = advance(k, text[j++]);
      if (text[j] === " " || text[j] === "\t") k = advance(k, text[j++]);
      i = j;
      col = k;
      const first = state.doc.lineAt(c.from);
      const m = CALLOUT.exec(first.text);
      layers.push(m ? { kind: "callout", type: m[1].toLowerCase() } : { kind: "quote" });
      innermost = c;
      continue;
    }
    // A list item.
    const mark = c.firstChild;
    if (!mark || mark.name !== "ListMark") {
      absent = true;
      break;
    }
    const content = itemContentColumn(state, c);
    const chars = markerWidth(c);
    const task = /^\s*\[[ xX]\]/.test(state.doc.sliceString(mark.to, Math.min(mark.to + 6, c.to)));
    if (mark.from >= line.from && mark.from <= line.to) {
      // Its marker line: blanks, the marker, blanks up to the content column.
      const at = mark.from - line.from;
      if (text.slice(i, at).trim() !== "") {
        absent = true;
        break;
      }
      for (let j = i; j < at; j++) col = advance(col, text[j]);
      if (at > i) hidden.push([line.from + i, line.from + at]);
      i = mark.to - line.from;
      for (let j = at; j < i; j++) col = advance(col, text[j]);
      const start = i;
      while (i < text.length && col < content && (text[i] === " " || text[i] === "\t")) col = advance(col, text[i++]);
      if (i > start) hidden.push([line.from + start, line.from + i]);
      markerLine = true;
      layers.push({ kind: "list", markerChars: chars, markerLine: true, task });
    } else {
      const start = i;
      while (i < text.length && col < content && (text[i] === " " || text[i] === "\t")) col = advance(col, text[i++]);
      if (col < content && i < text.length) {
        // Indented less than the item's content: a lazy line, outside from here on.
        absent = true;
        if (i > start) hidden.push([line.from + start, line.from + i]);
        break;
      }
      if (i > start) hidden.push([line.from + start, line.from + i]);
      layers.push({ kind: "list", markerChars: chars, markerLine: false, task });
    }
    innermost = c;
  }
  if (layers.length === 0) {
    // A line outside containers is laid out only inside fenced code.
    const firstNonBlank = text.search(/\S/);
    const code = fencedAround(state, line.from + Math.max(0, firstNonBlank), null);
    if (!code || containerNodes(state, state.doc.lineAt(code.from)).length > 0) return null;
    layers.push({ kind: "code" });
  } else {
    const at = line.from + Math.min(i, text.length);
    if (innermost && fencedAround(state, at, innermost)) layers.push({ kind: "code" });
  }
  return { layers, hidden, markerLine, inList: layers.some((l) => l.kind === "list"), style: styleOf(layers) };
}

/** The CSS variables of a line's layers. */
export function styleOf(layers: Layer[]): string {
  let pos: Len = { em: 0, ch: 0, px: 0 };
  let lastBar: Len | null = null;
  let mark: { x: Len; w: Len } | null = null;
  const bars: { img: string; x: Len }[] = [];
  const fills: { img: string; x: Len }[] = [];
  const solid = (c: string) => `linear-gradient(${c}, ${c})`;
  for (const l of layers) {
    if (l.kind === "quote" || l.kind === "callout") {
      const colour = l.kind === "callout" ? CALLOUT_COLOURS[l.type] : "var(--tw-quote-bar, color-mix(in srgb, currentColor 25%, transparent))";
      bars.push({ img: solid(colour), x: pos });
      if (l.kind === "callout") fills.push({ img: solid(`color-mix(in srgb, ${colour} 7%, transparent)`), x: pos });
      lastBar = pos;
      pos = add(pos, { px: 3, em: 1 });
    } else if (l.kind === "list") {
      const w: Len = { em: 0, ch: l.markerChars + 1, px: 0 };
      if (l.markerLine && !mark) mark = { x: pos, w };
      pos = add(pos, w);
      if (l.task) pos = add(pos, { em: 0.8125, ch: 1 });
    } else {
      fills.push({ img: solid("var(--tw-code-bg, color-mix(in srgb, currentColor 6%, transparent))"), x: pos });
      pos = add(pos, { em: 0.75 });
    }
  }
  const vars: string[] = [`--tw-inset: ${cssLen(pos)}`];
  const imgs: string[] = [];
  const poss: string[] = [];
  const sizes: string[] = [];
  bars.forEach((b, n) => {
    vars.push(`--tw-bar-${n + 1}: ${b.img}`);
    imgs.push(`var(--tw-bar-${n + 1})`);
    poss.push(`${cssLen(b.x)} 0`);
    sizes.push("3px 100%");
  });
  // Fills are painted in reverse order: the innermost lies on top.
  [...fills].reverse().forEach((f, n) => {
    vars.push(`--tw-fill-${n + 1}: ${f.img}`);
    imgs.push(`var(--tw-fill-${n + 1})`);
    poss.push(`${cssLen(f.x)} 0`);
    const neg = { em: -f.x.em, ch: -f.x.ch, px: -f.x.px };
    sizes.push(`${cssLen(neg) === "0px" ? "100%" : `calc(100% - ${cssLen(f.x)})`} 100%`);
  });
  if (imgs.length > 0) vars.push(`--tw-inset-img: ${imgs.join(", ")}`, `--tw-inset-pos: ${poss.join(", ")}`, `--tw-inset-size: ${sizes.join(", ")}`);
  if (mark) vars.push(`--tw-mark-x: ${cssLen(mark.x)}`, `--tw-mark-w: ${cssLen(mark.w)}`);
  // The fold toggle, placed from the content's start (the line's padding edge): before the marker
  // (or the content), never left of the last bar.
  const back = { em: -pos.em, ch: -pos.ch, px: -pos.px };
  const base = mark ? mark.x : pos;
  const fold = add(add(base, back), { em: -1.4 });
  const floor = lastBar ? add(add(lastBar, back), { px: 3 }) : null;
  vars.push(`--tw-fold-x: ${floor ? `max(${cssLen(fold)}, ${cssLen(floor)})` : cssLen(fold)}`);
  return vars.join("; ");
}
